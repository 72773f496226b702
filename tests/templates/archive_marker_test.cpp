// The workspace archive marker in a server workspace and in "default": set,
// get (confirmed, queued or neither), clear, and the payload it keeps.
#include <gtest/gtest.h>

#include "features/templates/archive_marker.h"
#include "support/sqlite_helpers.h"
#include "util/time.h"
#include "workspace_access/archive_payload.h"
#include "workspace_access/workspace_fixture.h"

namespace tovemar::templates {
namespace {

using testing::exec_sql;
using testing::kWsA;
using testing::query_int;
using testing::query_rows;
using testing::query_value;

// The set and get helpers pass no workspace: the functions under test find it through the
// active_workspace_id setting, which SetUp points at kWsA and a test may change with activate().
// Markers are rows in tags, and outbox rows stand for changes on their way to the server.
class TemplatesArchiveMarker : public testing::BoundWorkspaceTest {
 protected:
  void SetUp() override {
    BoundWorkspaceTest::SetUp();
    catalog(kWsA, "accessible");
    activate(kWsA);
  }
  // INSERT OR REPLACE lets a test override the workspace that SetUp has already stored.
  void activate(const std::string& workspace) {
    exec_sql(conn, "INSERT OR REPLACE INTO settings(key, value) VALUES ('active_workspace_id', '" + workspace + "')");
  }
  // A failure is recorded and a default result returned, so the test runs on. Tests that expect a
  // refusal call the function directly.
  WorkspaceArchiveWriteResult set(const std::string& at, std::optional<std::string> by = std::nullopt) {
    auto r = workspace_archive_state_set(runtime, state, at, by);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(WorkspaceArchiveWriteResult{});
  }
  // An empty return can mean "not archived" or a failed read; only the EXPECT tells them apart.
  std::optional<WorkspaceArchiveState> get() {
    auto r = workspace_archive_state_get(runtime, state);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(std::nullopt);
  }
  // The default entity has spaces and capitals, so a match on it must trim and ignore case.
  // mutation_id is built from the status, so two rows of one status in a test would share an id.
  void queue(const std::string& tag_id, const std::string& status, const std::string& entity = " TAG ") {
    exec_sql(conn, "INSERT INTO outbox(mutation_id, device_id, workspace_id, entity, op, entity_id, payload_json, "
                   "client_ts, status, created_at, updated_at) VALUES ('m-" + status + "', 'd', '" + kWsA + "', '" +
                       entity + "', 'create', '" + tag_id + "', '{}', 1, '" + status + "', 1, 1)");
  }
};

TEST_F(TemplatesArchiveMarker, DefaultWorkspaceIsNeverArchived) {
  activate("default");
  EXPECT_FALSE(get());
  EXPECT_EQ(workspace_archive_state_set(runtime, state, "2025-01-01", std::nullopt).error(),
            "Default workspace cannot be archived.");
  // The star opens the Result, so this checks for success with nothing cleared, unlike set, which
  // returns an error.
  EXPECT_FALSE(*workspace_archive_state_clear(runtime, state));
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM tags"), 0);
}

TEST_F(TemplatesArchiveMarker, SetUpdatesTheLiveMarkerAndGetWaitsForTheQueue) {
  EXPECT_EQ(workspace_archive_state_set(runtime, state, " \t ", "u").error(), "archivedAt is required");
  // The byte 0xff never occurs in valid UTF-8, so the payload cannot be encoded as JSON. The count
  // below shows that neither refusal leaves a tag behind.
  const auto unencodable = workspace_archive_state_set(runtime, state, "2025\xff", std::nullopt);
  ASSERT_FALSE(unencodable);
  EXPECT_TRUE(unencodable.error().starts_with("Workspace archive payload encode failed: ")) << unencodable.error();
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM tags"), 0);

  const auto first = set(" 2025-03-07T10:00:00Z ", " u1 ");
  EXPECT_TRUE(first.created);
  EXPECT_EQ(first.server_version, 0);
  // Two empty values would also compare equal, hence the ASSERT that follows before the value is
  // dereferenced.
  EXPECT_EQ(first.created_at, first.updated_at);
  ASSERT_TRUE(first.updated_at);
  EXPECT_TRUE(time::parse_rfc3339(*first.updated_at)) << *first.updated_at;
  // 2025-03-07T10:00:00.123Z, for example: 10 for the date, 1 for T, 8 for the time, 4 for the
  // fraction and 1 for Z.
  EXPECT_EQ(first.updated_at->size(), 24u) << "milliseconds and Z";
  // The payload is kept in the tag's color column, with the outer spaces of both arguments
  // removed.
  EXPECT_EQ(query_value(conn, "SELECT name || '|' || color FROM tags WHERE id = '" + first.tag_id + "'"),
            R"(__TOVEMAR_WORKSPACE_ARCHIVE__|{"archivedAt":"2025-03-07T10:00:00Z","archivedByUserId":"u1"})");

  // Not confirmed and not queued: not archived yet.
  EXPECT_FALSE(get());
  queue(first.tag_id, "rejected");
  EXPECT_FALSE(get());
  // The rejected row is still there, so one row with an accepted status is enough.
  queue(first.tag_id, "sent");
  EXPECT_EQ(get(), (WorkspaceArchiveState{first.tag_id, "2025-03-07T10:00:00Z", "u1", 0}));

  // archivedAt need not be a date, and a blank user is stored as null. The live row is updated
  // under its old id, and created_at stays empty in the result because nothing was created.
  const auto second = set("later", "  ");
  EXPECT_FALSE(second.created);
  EXPECT_EQ(second.tag_id, first.tag_id);
  EXPECT_FALSE(second.created_at);
  EXPECT_TRUE(second.updated_at);
  EXPECT_EQ(query_value(conn, "SELECT color FROM tags WHERE id = '" + first.tag_id + "'"),
            R"({"archivedAt":"later","archivedByUserId":null})");

  // Confirmed by the server: counts without the queue.
  exec_sql(conn, "DELETE FROM outbox; UPDATE tags SET server_version = 3");
  EXPECT_EQ(get(), (WorkspaceArchiveState{first.tag_id, "later", std::nullopt, 3}));
  // A local change keeps the version the server last confirmed instead of going back to 0.
  EXPECT_EQ(set("again").server_version, 3);
}

TEST_F(TemplatesArchiveMarker, ClearTombstonesAndTheNextSetStartsAnew) {
  const auto first = set("2025-01-01");
  const auto cleared = workspace_archive_state_clear(runtime, state);
  // Checks both the Result and the optional inside it, since the lines below dereference both.
  ASSERT_TRUE(cleared && *cleared);
  EXPECT_EQ((*cleared)->tag_id, first.tag_id);
  EXPECT_FALSE((*cleared)->created);
  EXPECT_FALSE((*cleared)->created_at);
  // The comparison yields 1, which is joined to the color: the tombstone carries one time in both
  // columns and keeps its payload.
  EXPECT_EQ(query_value(conn, "SELECT (deleted_at = updated_at) || color FROM tags WHERE id = '" + first.tag_id + "'"),
            R"(1{"archivedAt":"2025-01-01","archivedByUserId":null})");
  EXPECT_FALSE(get());
  EXPECT_FALSE(*workspace_archive_state_clear(runtime, state));

  const auto again = set("2025-02-02");
  EXPECT_TRUE(again.created);
  EXPECT_NE(again.tag_id, first.tag_id);
  // The tombstone stays beside the new marker; it is not revived.
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM tags"), 2);
}

TEST_F(TemplatesArchiveMarker, UnreadablePayloadsFallBackToTheUpdateTime) {
  // server_version 1 makes the marker count without an outbox row. The update time is in
  // milliseconds: 1741341600123 is 2025-03-07T10:00:00.123Z, the value expected below.
  exec_sql(conn, std::string("INSERT INTO tags(id, workspace_id, name, color, server_version, created_at, "
                             "updated_at) VALUES ('m', '") + kWsA + "', '  __tovemar_workspace_archive__ ', NULL, 1, "
                 "1, 1741341600123)");
  // The entries are complete SQL expressions, which is how NULL can stand beside quoted text. A
  // blank or numeric archivedAt, a one-element array and a repeated key all count as unreadable,
  // and the user "u" is then dropped too.
  const char* colors[] = {"NULL", "''", "'  '", "'not json'", R"('{"archivedAt":"  ","archivedByUserId":"u"}')",
                          R"('{"archivedAt":5}')", R"('["a"]')", R"('{"archivedAt":"x","archivedAt":"y"}')"};
  for (const char* color : colors) {
    exec_sql(conn, std::string("UPDATE tags SET color = ") + color + " WHERE id = 'm'");
    EXPECT_EQ(get(), (WorkspaceArchiveState{"m", "2025-03-07T10:00:00.123Z", std::nullopt, 1})) << color;
  }
  // The readable forms: extra keys skipped, the two-element array.
  const std::pair<const char*, WorkspaceArchiveState> readable[] = {
      {R"(' {"x":[1,{}],"archivedAt":" a ","archivedByUserId":" b "} ')", {"m", "a", "b", 1}},
      {R"('{"archivedAt":"a"}')", {"m", "a", std::nullopt, 1}},
      {R"('["a",null]')", {"m", "a", std::nullopt, 1}},
  };
  for (const auto& [color, want] : readable) {
    exec_sql(conn, std::string("UPDATE tags SET color = ") + color + " WHERE id = 'm'");
    EXPECT_EQ(get(), want) << color;
  }

  // A lower-case spelling counts as the marker; setting renames it.
  const auto renamed = set("now");
  // The seeded row itself is reused, so no second marker appears beside it.
  EXPECT_EQ(renamed.tag_id, "m");
  EXPECT_EQ(query_value(conn, "SELECT name FROM tags WHERE id = 'm'"), "__TOVEMAR_WORKSPACE_ARCHIVE__");
}

TEST(TemplatesArchivePayload, EncodeAndDecode) {
  namespace wa = workspace_access;
  EXPECT_EQ(wa::encode_workspace_archive_payload({"a", std::nullopt}), R"({"archivedAt":"a","archivedByUserId":null})");
  // Decoding keeps the inner spaces, so the trimming seen through get() above takes place outside
  // the decoder.
  EXPECT_EQ(wa::decode_workspace_archive_payload(R"( [" a ", " b "] )"),
            (wa::WorkspaceArchivePayload{" a ", " b "}));
  // An array must have exactly two elements, an object needs archivedAt, and text after the value
  // is refused.
  for (const char* bad : {"", "[\"a\"]", "[\"a\",null,1]", "{\"archivedByUserId\":\"b\"}", "{} x", "\"a\""}) {
    EXPECT_FALSE(wa::decode_workspace_archive_payload(bad)) << bad;
  }
}

}  // namespace
}  // namespace tovemar::templates
