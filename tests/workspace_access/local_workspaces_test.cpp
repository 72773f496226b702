// The local workspace list and its two replaces.
#include "workspace_access/local_workspaces.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/active_database.h"
#include "db/db_test_support.h"
#include "json/json.h"
#include "util/time.h"
#include "workspace_access/workspace_fixture.h"

namespace tovemar::workspace_access {
namespace {

using testing::exec_sql;
using testing::kWsA;
using testing::kWsB;
using testing::query_int;
using testing::query_rows;
using Rows = std::vector<std::string>;

// Exercises the local workspace list against a bound test database: how it is read, how a
// signed-out and a signed-in replace rewrite it, and how a record is parsed from JSON. Records
// built here get the role MEMBER and the time 5, so a test can tell a stored record from a row
// stamped with the current time. The fixture wraps the signed-in replace and turns lists and cache
// rows into plain strings for comparison. Several tests take a snapshot of the rows first, because
// a refused replace has to leave the database as it was.
WorkspaceLocalRecord record(std::string id, std::string name, std::optional<std::string> shortcut = std::nullopt) {
  return {std::move(id), std::move(name), std::move(shortcut), "MEMBER", 5};
}

class WorkspaceAccessLocalList : public testing::BoundWorkspaceTest {
 protected:
  // The stored sign-in the replace compares with.
  static inline std::optional<std::string> stored_user;
  // The stored user is static and outlives a single test, so it is set back to u1 each time;
  // otherwise a case that cleared it would leak into the next test.
  void SetUp() override {
    BoundWorkspaceTest::SetUp();
    stored_user = "u1";
  }

  // The last argument stands in for reading the stored session. The lambda has no captures and can
  // read stored_user only because that is static, and tests change the variable to simulate
  // another sign-in.
  Result<bool> replace_for_user(const state::NativeWorkspaceScopeToken& token, std::string_view user,
                                const std::vector<WorkspaceLocalRecord>& records) {
    return workspaces_local_replace_for_user(
        runtime, state, token, user, records,
        [](db::DatabaseState&) -> Result<std::optional<std::string>> { return stored_user; });
  }
  // Leaves out updatedAt, since the default row's time varies between runs. A missing shortcut is
  // written as <null> to keep it apart from an empty one, and a failed read is recorded and then
  // yields an empty list.
  Rows listed() {
    const auto list = workspaces_local_list(state, db::open_active_database);
    EXPECT_TRUE(list) << list.error();
    Rows out;
    for (const auto& r : list.value_or(std::vector<WorkspaceLocalRecord>{})) {
      out.push_back(r.id + "|" + r.name + "|" + r.shortcut.value_or("<null>") + "|" + r.role);
    }
    return out;
  }
  // UNION ALL keeps duplicates, so a workspace with rows in both caches shows up twice and a purge
  // that cleans just one of them is noticed.
  Rows chat_cache() {
    return query_rows(conn, "SELECT workspace_id FROM workspace_chat_messages_cache UNION ALL "
                            "SELECT workspace_id FROM workspace_chat_read_state_cache ORDER BY 1");
  }
};

TEST_F(WorkspaceAccessLocalList, ListsTheDefaultRowFirstThenByNameIgnoringCase) {
  EXPECT_EQ(listed(), (Rows{"default|Default|<null>|LOCAL"}));
  // The ids come out as a, c, b, so the order follows the names. The default row is changed to
  // Home, H and OWNER, yet it is still listed with its fixed name, no shortcut and the role LOCAL.
  exec_sql(conn, "INSERT INTO workspaces_local(id, name, role, updated_at) VALUES "
                 "('b', 'beta', 'R', 1), ('a', 'Alpha', 'R', 1), ('c', 'alpha2', 'R', 1);"
                 "UPDATE workspaces_local SET name = 'Home', shortcut = 'H', role = 'OWNER' WHERE id = 'default'");
  EXPECT_EQ(listed(), (Rows{"default|Default|<null>|LOCAL", "a|Alpha|<null>|R", "c|alpha2|<null>|R", "b|beta|<null>|R"}));
}

TEST_F(WorkspaceAccessLocalList, SignedOutReplaceRewritesTheWholeList) {
  // Unbinds the account but stays on the same file, since the signed-out replace is refused while
  // a user is bound.
  bind(std::nullopt, user_file);
  // The stored id has spaces around it while the cache rows and the new record say keep. Ids are
  // compared trimmed here, or the replace would take the workspace for one that left and purge its
  // messages. The workspace drop has rows in both caches, and both must go.
  exec_sql(conn, "INSERT INTO workspaces_local(id, name, role, updated_at) VALUES (' keep ', 'K', 'R', 1), "
                 "('drop', 'D', 'R', 1);"
                 "INSERT INTO workspace_chat_messages_cache(user_scope_key, workspace_id, message_id, created_at_ms, "
                 "updated_at_ms, message_json, cached_at_ms) VALUES ('s', 'keep', 'm', 1, 1, '{}', 1), "
                 "('s', 'drop', 'm', 1, 1, '{}', 1);"
                 "INSERT INTO workspace_chat_read_state_cache(user_scope_key, workspace_id, read_state_json, cached_at_ms) "
                 "VALUES ('s', 'drop', '{}', 1);");
  const std::int64_t before = time::now_millis();
  // Of five records two are stored. Blank ids are skipped, and so is the exact id default, because
  // that row is written by the replace itself. The last id has a leading space, does not equal
  // default, and is kept unchanged as a row of its own.
  const std::vector<WorkspaceLocalRecord> records = {record("keep", "Keep", "K"), record("", "blank"),
                                                     record("  ", "spaces"), record("default", "not me"),
                                                     record(" default", "own row")};
  ASSERT_TRUE(workspaces_local_replace(state, records, db::open_active_database));
  EXPECT_EQ(listed(), (Rows{"default|Default|<null>|LOCAL", "keep|Keep|K|MEMBER", " default|own row|<null>|MEMBER"}));
  EXPECT_EQ(chat_cache(), (Rows{"keep"})) << "only the workspace that left the list loses its cache";
  // The default row is stamped with the time of the replace, while other rows keep the time their
  // record brought, 5 here.
  EXPECT_GE(query_int(conn, "SELECT updated_at FROM workspaces_local WHERE id = 'default'"), before);
  EXPECT_EQ(query_int(conn, "SELECT updated_at FROM workspaces_local WHERE id = 'keep'"), 5);

  // The second x hits the primary key after the old rows have been replaced in the same
  // transaction, so the whole replace is undone and the three earlier rows remain.
  const auto duplicate = workspaces_local_replace(state, {record("x", "1"), record("x", "2")}, db::open_active_database);
  EXPECT_EQ(duplicate.error(), "DB workspace insert failed: UNIQUE constraint failed: workspaces_local.id");
  EXPECT_EQ(listed().size(), 3u) << "the old list stays";

  bind("u1", user_file);
  EXPECT_EQ(workspaces_local_replace(state, {}, db::open_active_database).error(), "workspace_access_denied");
  // User u1 is still bound, yet the answer is the poisoned text and not the denial, so the
  // lifecycle is checked before the account. This comes last because the state stays poisoned.
  testing::poison(*state.lifecycle);
  EXPECT_EQ(workspaces_local_replace(state, {}, db::open_active_database).error(),
            "Workspace access lifecycle poisoned");
}

TEST_F(WorkspaceAccessLocalList, SignedInReplaceIsFalseAndChangesNothingUnlessEverythingStillMatches) {
  const auto token = scope();
  const std::vector<WorkspaceLocalRecord> records = {record(kWsA, "A")};
  struct Case {
    const char* why;
    std::function<void()> arrange;
    std::string user;
  };
  // Each case breaks one condition and leaves the others intact. The generation bump has to stay
  // last: the loop resets stored_user but cannot undo the bump, which would make the token
  // outdated for any case after it.
  const Case cases[] = {
      {"blank user", [] {}, "  "},
      {"another user than the bound one", [] {}, "u2"},
      {"no stored session", [this] { stored_user.reset(); }, "u1"},
      {"stored session of someone else", [this] { stored_user = "u9"; }, "u1"},
      {"signed in again since the capture", [this] { bump_auth_session_generation(runtime); }, "u1"},
  };
  const auto before = testing::rows_snapshot(conn);
  for (const auto& c : cases) {
    stored_user = "u1";
    c.arrange();
    // A mismatch is an ordinary false, not an error, so an error result would fail this comparison
    // too.
    EXPECT_EQ(replace_for_user(token, c.user, records), false) << c.why;
    EXPECT_EQ(testing::rows_snapshot(conn), before) << c.why;
  }
}

TEST_F(WorkspaceAccessLocalList, SignedInReplaceEntersServerWorkspacesIntoTheCatalogue) {
  catalog(kWsB, "unknown");
  const std::string retired = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  catalog(retired, "retired");
  // The first id is in capitals and ends up in the catalogue under the lowercase kWsA. The others
  // cover an unknown workspace, which becomes accessible, a retired one, which stays retired
  // without taking the new name, and an id of another form, which gets no catalogue row.
  const std::vector<WorkspaceLocalRecord> records = {
      record("0B7F5C2E-1D2A-4F3E-9A8B-7C6D5E4F3A2B", "Upper", "U"), record(kWsB, "Promoted"),
      record(retired, "Back"), record("team-x", "Not a server id")};
  EXPECT_EQ(replace_for_user(scope(), " u1 ", records), true);
  EXPECT_EQ(query_rows(conn, "SELECT workspace_id, last_name, last_shortcut, access_state FROM "
                             "workspace_server_catalog WHERE account_user_id = 'u1' ORDER BY workspace_id"),
            (Rows{std::string(kWsA) + "|Upper|U|accessible", std::string(kWsB) + "|Promoted|<null>|accessible",
                  retired + "|<null>|<null>|retired"}));
  // The catalogue's rules do not filter the list: all four records are stored beside the default
  // row, including the retired workspace and team-x.
  EXPECT_EQ(listed().size(), 5u);
}

TEST(WorkspaceAccessLocalRecord, ReadingRules) {
  // Returns either the record written back as JSON or the error text, so accepted and rejected
  // inputs fit in one table.
  auto read = [](const char* text) {
    const auto r = json::from_value<WorkspaceLocalRecord>(nlohmann::json::parse(text));
    return r ? json::to_text(*r).value() : r.error();
  };
  const std::string plain = R"({"id":"default","name":"Default","shortcut":null,"role":"LOCAL","updatedAt":0})";
  // An object may omit the shortcut and carry unknown keys, whereas the array form needs all five
  // positions. A time of 1.0 is refused although its value is whole, and -1 is accepted.
  const std::pair<const char*, std::string> cases[] = {
      {R"({"id":"default","name":"Default","role":"LOCAL","updatedAt":0,"extra":[1]})", plain},
      {R"(["default","Default",null,"LOCAL",0])", plain},
      {R"({"id":"x","name":"n","role":"r","updatedAt":-1})",
       R"({"id":"x","name":"n","shortcut":null,"role":"r","updatedAt":-1})"},
      {R"({"id":"x","name":"n","role":"r","updatedAt":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"id":"x","name":"n","updatedAt":1})", "missing field `role`"},
      {R"(["default","Default",null,"LOCAL"])", "invalid length 4, expected struct WorkspaceLocalRecord with 5 elements"},
      {R"({"id":null,"name":"n","role":"r","updatedAt":1})", "invalid type: null, expected a string"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(read(input), expected) << input;
}

// A manifest whose chat-cache stores are not exactly the two caches stops a
// replace that would purge a workspace's cache; the list stays as it was.
TEST_F(WorkspaceAccessLocalList, ReplaceChecksTheChatCacheStoresAgainstTheManifest) {
  exec_sql(conn, "INSERT INTO workspaces_local(id, name, role, updated_at) VALUES ('drop', 'D', 'R', 1);"
                 "INSERT INTO workspace_chat_messages_cache(user_scope_key, workspace_id, message_id, created_at_ms, "
                 "updated_at_ms, message_json, cached_at_ms) VALUES ('s', 'drop', 'm', 1, 1, '{}', 1)");
  // Each copy alters one entry: the first makes a third store count as a chat cache, the second
  // leaves one of the two real caches out.
  std::array<StoreManifestEntry, kStoreCount> extra = kStoreManifest;
  extra[store::kTranscriptionSessions].purge_handler = 0;
  std::array<StoreManifestEntry, kStoreCount> missing = kStoreManifest;
  missing[store::kChatReadStateCache].purge_handler = 5;
  const auto before = testing::rows_snapshot(conn);
  for (const auto* manifest : {&extra, &missing}) {
    EXPECT_EQ(purge_workspace_chat_cache(conn, "drop", "workspace replace", *manifest).error(),
              "workspace_manifest_chat_cache_handlers_mismatch");
    // The replace runs here directly on the connection, so the test supplies the transaction. The
    // rollback is needed in each round, because SQLite refuses a BEGIN inside an open transaction.
    // The empty record list makes drop leave the list, which is what triggers the purge.
    exec_sql(conn, "BEGIN");
    EXPECT_EQ(replace_local_workspaces(conn, std::nullopt, {}, *manifest).error(),
              "workspace_manifest_chat_cache_handlers_mismatch");
    exec_sql(conn, "ROLLBACK");
  }
  EXPECT_EQ(testing::rows_snapshot(conn), before);
  // Uses the altered manifest and still succeeds, so a blank id returns before the manifest is
  // looked at. The next call trims its id and falls back to the regular manifest.
  ASSERT_TRUE(purge_workspace_chat_cache(conn, "  ", "workspace replace", extra)) << "a blank id checks nothing";
  ASSERT_TRUE(purge_workspace_chat_cache(conn, " drop ", "workspace replace"));
  EXPECT_EQ(chat_cache(), Rows{});
}

}  // namespace
}  // namespace tovemar::workspace_access
