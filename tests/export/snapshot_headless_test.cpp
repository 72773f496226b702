// The export snapshot through tovemar-headless: which rows of each table it
// carries, in which order, and how it fails.
#include <gtest/gtest.h>

#include "support/answers.h"
#include "support/headless.h"
#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"

namespace tovemar::exports {
namespace {

using nlohmann::json;
using testing::HeadlessProcess;
using testing::TempDir;

// Keeps the order of the list, so the comparisons below check at once which rows came and in what
// sequence.
std::vector<std::string> ids(const json& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r["id"]);
  return out;
}

// Each test gets its own home and so its own database. The host and the connections a test opens
// through db_path() work on the same file, which is how rows are planted for the next snapshot.
class ExportSnapshotHeadless : public ::testing::Test {
 protected:
  std::filesystem::path db_path() const { return home.path() / ".local/share/cloud.oderin.tovemar/tovemar.sqlite3"; }
  json snapshot(const json& workspace) {
    const auto answer = host.call("export_snapshot_get", {{"workspaceId", workspace}});
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer.value("result", json());
  }
  std::string error(const json& args) { return tovemar::testing::error(host, "export_snapshot_get", args); }

  // Declared before the host, which is given its path and is destroyed first.
  TempDir home;
  HeadlessProcess host{home.path().string(), {{"TZ", "UTC"}}};
};

TEST_F(ExportSnapshotHeadless, AnEmptyWorkspaceGivesNineEmptyListsInOrder) {
  // The first command names its workspace, so no first-run sample has been
  // moved into "default" yet.
  host.send_line(R"({"id":"s","cmd":"export_snapshot_get","args":{"workspaceId":"default"}})");
  // The reply is searched as raw text, because a parsed json object sorts its keys and the order
  // of the nine lists would be lost.
  std::optional<std::string> line;
  // Skips other protocol lines until the reply with this id, and also ends when there are no more
  // lines, which the assertion then reports.
  while ((line = host.read_protocol_line()) && line->find(R"("id":"s")") == std::string::npos) {
  }
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(R"("result":{"tasks":[],"notes":[],"tags":[],"noteSections":[],"milestones":[],)"
                       R"("planningDepartments":[],"planningResources":[],"planningRows":[],"planningCells":[]})"),
            std::string::npos)
      << *line;
}

TEST_F(ExportSnapshotHeadless, CarriesTheLiveRowsOfTheWorkspaceInOrder) {
  snapshot("default");  // the database exists from here on
  {
    // The connection lives only in this block, so it is closed before the host reads again.
    auto conn = testing::open_test_db(db_path());
    // Beside the expected rows stand some that must stay out: another user's, another workspace's,
    // deleted ones. Several go in out of order, so that insertion order cannot pass for sorting.
    testing::exec_sql(conn, R"sql(
INSERT INTO tasks (id, user_id, workspace_id, title, is_done, created_at, updated_at) VALUES
  ('t-late', 'local', 'default', 'Late', 0, 30, 30),
  ('t-done', 'local', 'default', 'Done', 1, 10, 10),
  ('t-b', 'local', 'default', 'Same time b', 0, 20, 20),
  ('t-a', 'local', 'default', 'Same time a', 0, 20, 20),
  ('t-other-user', 'someone', 'default', 'Not mine', 0, 1, 1),
  ('t-other-ws', 'local', 'ws2', 'Elsewhere', 0, 1, 1);
INSERT INTO tasks (id, user_id, workspace_id, title, created_at, updated_at, archived_at) VALUES
  ('t-archived', 'local', 'default', 'Archived', 40, 40, 41);
INSERT INTO tasks (id, user_id, workspace_id, title, created_at, updated_at, deleted_at) VALUES
  ('t-deleted', 'local', 'default', 'Gone', 5, 5, 6);
INSERT INTO notes (id, user_id, workspace_id, title, created_at, updated_at, archived_at, is_private) VALUES
  ('n-2', 'local', 'default', 'Second', 2, 2, NULL, 1),
  ('n-1', 'local', 'default', 'First', 1, 1, 7, 0),
  ('n-other', 'someone', 'default', 'Not mine', 1, 1, NULL, 0);
INSERT INTO notes (id, user_id, workspace_id, title, created_at, updated_at, deleted_at) VALUES
  ('n-deleted', 'local', 'default', 'Gone', 3, 3, 4);
INSERT INTO tags (id, workspace_id, name, color, created_at, updated_at, deleted_at) VALUES
  ('tag-hidden', 'default', '__TOVEMAR_WORKSPACE_ARCHIVE__', 'x', 1, 1, NULL),
  ('tag-variant', 'default', '__tovemar_workspace_archive__', 'y', 1, 1, NULL),
  ('tag-z', 'default', 'beta', NULL, 1, 1, NULL),
  ('tag-y', 'default', 'Beta', 'blue', 1, 1, NULL),
  ('tag-alpha', 'default', 'alpha', 'red', 1, 1, NULL),
  ('tag-deleted', 'default', 'aaa', NULL, 1, 1, 9),
  ('tag-ws2', 'ws2', 'aaa', NULL, 1, 1, NULL);
INSERT INTO note_sections (id, workspace_id, name, created_at, updated_at, deleted_at) VALUES
  ('sec-b', 'default', 'b', 1, 1, NULL), ('sec-a', 'default', 'A', 2, 2, NULL),
  ('sec-gone', 'default', 'c', 1, 1, 5);
INSERT INTO planning_departments VALUES ('dep-1', 'local', 'default', 'Dev', 'local', 1, 1),
  ('dep-x', 'local', 'ws2', 'Ops', 'local', 1, 1);
INSERT INTO planning_resources VALUES ('res-1', 'local', 'default', 'person', 'Ana', 'dep-1', 80, 'local', 1, 1);
INSERT INTO planning_rows VALUES ('row-1', 'local', 'default', 'resource', NULL, 'res-1', 0, 1, 1);
INSERT INTO planning_cells VALUES
  ('cell-2', 'local', 'default', 'row-1', 'week', '2024-01-08', '2024-01-14', 50, 40, 1, 1),
  ('cell-1', 'local', 'default', 'row-1', 'month', '2024-01-01', '2024-01-31', 60, 70, 1, 1);
INSERT INTO planning_milestones VALUES ('ms-1', 'local', 'default', 'Launch', '2024-02-01', 'green', 0, 'local', 1, 1);
)sql");
  }
  // Spaces only: the "default" workspace.
  const auto s = snapshot("   ");
  // Ordered by time: 10, the pair at 20 settled by id although t-b went in first, 30, then 40. An
  // archived task is still carried, a deleted one is not.
  EXPECT_EQ(ids(s["tasks"]), (std::vector<std::string>{"t-done", "t-a", "t-b", "t-late", "t-archived"}));
  EXPECT_EQ(s["tasks"][0]["isDone"], true);
  EXPECT_EQ(s["tasks"][4]["archivedAt"], 41);
  // n-1 is archived and still listed, and it comes first although it was inserted second.
  EXPECT_EQ(ids(s["notes"]), (std::vector<std::string>{"n-1", "n-2"}));
  EXPECT_EQ(s["notes"][1]["isPrivate"], true);
  // Only the exact upper-case name is hidden; its lower-case twin is an ordinary tag. Names are
  // sorted without regard to case: by bytes, Beta would come before the underscores, since B is
  // 0x42 and the underscore 0x5F.
  EXPECT_EQ(s["tags"], (json::parse(R"([
    {"id":"tag-variant","workspaceId":"default","label":"__tovemar_workspace_archive__","colorToken":"y"},
    {"id":"tag-alpha","workspaceId":"default","label":"alpha","colorToken":"red"},
    {"id":"tag-y","workspaceId":"default","label":"Beta","colorToken":"blue"},
    {"id":"tag-z","workspaceId":"default","label":"beta","colorToken":null}])")));
  // Sections go by name: sec-a was created later, at 2 against 1, but A comes before b.
  EXPECT_EQ(ids(s["noteSections"]), (std::vector<std::string>{"sec-a", "sec-b"}));
  EXPECT_EQ(ids(s["milestones"]), (std::vector<std::string>{"ms-1"}));
  EXPECT_EQ(ids(s["planningDepartments"]), (std::vector<std::string>{"dep-1"}));
  EXPECT_EQ(ids(s["planningResources"]), (std::vector<std::string>{"res-1"}));
  EXPECT_EQ(ids(s["planningRows"]), (std::vector<std::string>{"row-1"}));
  EXPECT_EQ(ids(s["planningCells"]), (std::vector<std::string>{"cell-1", "cell-2"}));

  // A workspace the account may not use reads nothing.
  EXPECT_EQ(error({{"workspaceId", "ws2"}}), "workspace_access_denied");
  EXPECT_EQ(error(json::object()),
            "invalid args `workspaceId` for command `export_snapshot_get`: command export_snapshot_get missing "
            "required key workspaceId");

  // A tag row that cannot be read fails the whole snapshot.
  {
    // SQLite keeps a blob as it is even in a text column, so the id comes back as bytes rather
    // than text.
    auto conn = testing::open_test_db(db_path());
    testing::exec_sql(conn, "INSERT INTO tags (id, workspace_id, name, created_at, updated_at) "
                            "VALUES (X'0102', 'default', 'blob', 1, 1)");
  }
  // The same workspace was read without trouble above, so this one row is what turns the answer
  // into an error. Only the start of the message is compared.
  EXPECT_TRUE(error({{"workspaceId", "default"}}).starts_with("DB export tag parse failed: ")) << error(
      {{"workspaceId", "default"}});
}

}  // namespace
}  // namespace tovemar::exports
