// Notes written by the sync application (pulled changes and bootstrap
// snapshots) skip the link extraction: the write itself leaves the note
// waiting, so the next start rebuilds the links and they match the bodies.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "db_setup/schema.h"
#include "support/sqlite_helpers.h"
#include "sync/apply_hooks.h"
#include "sync_apply/apply_steps.h"
#include "sync_apply/bootstrap_apply.h"
#include "json/value.h"
#include "sync/sync_records.h"

namespace tovemar::sync {
namespace {

using nlohmann::json;
using testing::exec_sql;
using testing::query_int;
using testing::query_rows;

constexpr const char* kWs = "ws-b";

// The helpers are public because the lambdas in the case table reach them through a reference to
// the fixture.
class SyncPulledNoteLinks : public testing::PreparedDatabaseTest {
 public:
  void SetUp() override {
    PreparedDatabaseTest::SetUp();
    sync_apply::install_sync_apply_steps();
    exec_sql(conn_, "INSERT INTO notes (id, workspace_id, title, body_md, created_at, updated_at) VALUES "
                    "('target', 'ws-b', 'Target', '', 1, 1), ('other', 'ws-b', 'Other', '', 1, 1)");
    // Inserting the two notes leaves them waiting as well. This restart clears that first, so the
    // link planted next survives until a test's own write asks for a rebuild.
    restart();
    // A link row no body holds: only a rebuild removes it.
    exec_sql(conn_, "INSERT INTO note_links VALUES ('planted', 'nowhere', 'x', 1)");
  }
  // The steps are installed outside the fixture, so they are replaced by empty ones here and do
  // not carry over into later tests.
  void TearDown() override { install_pulled_change_steps({}); }

  db::Connection& connection() { return conn_; }

  // Closes the connection before the migration works on the file by path, then opens a new one. It
  // returns void because ASSERT_TRUE needs that.
  void restart() {
    conn_.close();
    const auto r = db_setup::migrate_schema(path_, false);
    ASSERT_TRUE(r) << r.error();
    conn_ = testing::open_test_db(path_);
  }

  // Opens no transaction itself, which lets a test wrap the call in its own and roll it back.
  Status pull(const std::string& id, const std::string& op, const json& data) {
    SyncChangeResponseV1 change;
    change.change_id = 9;
    change.entity_type = "note";
    change.entity_id = id;
    change.op = op;
    change.data = data;
    return apply_pulled_change(conn_, kWs, "u1", change);
  }

  // Gives each link as source id, title of the target and link text, such as "p1>Target|target",
  // with "?" for a target that does not exist. The query sets no order, so the rows are sorted for
  // comparison.
  std::vector<std::string> links() {
    auto rows = query_rows(conn_,
                           "SELECT l.from_note_id || '>' || IFNULL(t.title, '?') || '|' || l.link_text "
                           "FROM note_links l LEFT JOIN notes t ON t.id = l.to_note_id");
    std::sort(rows.begin(), rows.end());
    return rows;
  }
};

TEST_F(SyncPulledNoteLinks, APulledOrBootstrappedBodyIsLinkedAtTheNextStart) {
  struct Case {
    const char* name;
    std::function<Status(SyncPulledNoteLinks&)> write;
    std::vector<std::string> links;
  };
  // The cases run in turn on one database. Targets match whatever their case, and "[[Fresh]]"
  // names no note beforehand, yet the expected title shows that one exists after the rebuild.
  const Case cases[] = {
      {"pulled new note",
       [](SyncPulledNoteLinks& t) {
         return t.pull("p1", "create", {{"set", {{"title", "P1"}, {"bodyMd", "see [[target]]"}}}});
       },
       {"p1>Target|target"}},
      {"pulled body patch",
       [](SyncPulledNoteLinks& t) { return t.pull("other", "patch", {{"set", {{"bodyMd", "to [[Target]] [[Fresh]]"}}}}); },
       {"other>Fresh|Fresh", "other>Target|Target"}},
      {"bootstrapped note",
       [](SyncPulledNoteLinks& t) -> Status {
         SyncBootstrapNoteDto note;
         note.id = "b1";
         note.workspace_id = kWs;
         note.title = "B1";
         note.body_md = "back to [[TARGET]]";
         note.created_at = json(5);
         note.updated_at = json(5);
         return sync_apply::insert_bootstrap_notes(t.connection(), kWs, 5, {note}, {}, {});
       },
       {"b1>Target|TARGET"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = links();
    const auto r = c.write(*this);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(links(), before) << "the sync application does not extract";
    // Exactly the one written note waits, since the restart of the case before has cleared its own
    // mark.
    EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM note_links_pending"), 1);
    restart();
    const auto after = links();
    // Looks for the expected links one by one, because links from the other cases may be in the
    // table too.
    for (const auto& link : c.links) EXPECT_EQ(std::count(after.begin(), after.end(), link), 1) << link;
    EXPECT_EQ(std::count_if(after.begin(), after.end(), [](const std::string& l) { return l.starts_with("planted"); }),
              0);
    EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM note_links_pending"), 0);
    // The rebuild has just removed the planted link, so it is put back for the next case to detect
    // its own rebuild.
    exec_sql(conn_, "INSERT INTO note_links VALUES ('planted', 'nowhere', 'x', 1)");
  }
}

// The mark is part of the write: a pulled change rolled back leaves nothing
// waiting, and the start after it rebuilds nothing.
TEST_F(SyncPulledNoteLinks, TheMarkIsWrittenInTheWritesTransaction) {
  ASSERT_TRUE(conn_.exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(pull("p2", "create", {{"set", {{"title", "P2"}, {"bodyMd", "[[Target]]"}}}}));
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM note_links_pending WHERE note_id = 'p2'"), 1);
  ASSERT_TRUE(conn_.exec("ROLLBACK"));
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM note_links_pending"), 0);
  restart();
  // The planted link would be gone after any rebuild, so finding it shows that none ran.
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM note_links WHERE from_note_id = 'planted'"), 1);
}

}  // namespace
}  // namespace tovemar::sync
