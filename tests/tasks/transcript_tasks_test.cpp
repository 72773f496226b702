// Tasks made from transcript action points: created once and linked back to
// the session, handed back while they exist, refused once stale.
#include <gtest/gtest.h>

#include "db/database_state.h"
#include "features/tasks/task_create.h"
#include "features/tasks/transcript_tasks.h"
#include "support/sqlite_helpers.h"

namespace tovemar::tasks {
namespace {

using testing::exec_sql;
using testing::query_int;
using testing::query_value;
using transcription::TranscriptionActionPointRecord;
using transcription::TranscriptTaskSource;

// Each test seeds sessions through raw SQL, calls the linking function through link(), then reads
// the tables back, so what was stored is checked as well as what was returned.
class TasksTranscript : public testing::PreparedDatabaseTest {
 protected:
  // The arguments are pasted between single quotes, so none may contain one. The row starts with
  // updated_at and suggestions_verified_at both at 100, which is the revision link() expects by
  // default.
  void add_session(const std::string& id, const std::string& workspace, const std::string& state,
                   const std::string& points, const std::string& task_ids = "[]") {
    exec_sql(conn_, "INSERT INTO transcription_sessions(id, workspace_id, source_kind, source_filename, status, "
                    "action_points_state, action_points_json, created_task_ids_json, created_at, updated_at, "
                    "suggestions_verified_at) VALUES ('" + id + "', '" + workspace + "', 'uploaded_file', 'a.wav', "
                    "'completed', '" + state + "', '" + points + "', '" + task_ids + "', 1, 100, 100)");
  }
  // The workspace is fixed to "default", so a session stored under another one can be seeded but
  // not reached from here.
  Result<TaskRecord> link(const std::string& session, TranscriptionActionPointRecord point,
                          std::int64_t expected = 100, const std::string& title = "Call Bob") {
    TaskCreateInput input;
    input.title = title;
    return transcription_link_action_point_task(conn_, state_, "default", input,
                                                TranscriptTaskSource{session, std::move(point), expected});
  }
  // Joins what linking may rewrite into one value, so that two calls can be compared for "nothing
  // written". at(0) throws if the session does not exist.
  std::string session_row(const std::string& id) {
    return testing::query_rows(conn_, "SELECT action_points_json, created_task_ids_json, updated_at, "
                                      "suggestions_verified_at FROM transcription_sessions WHERE id = '" + id + "'")
        .at(0);
  }

  // Base class members are constructed before this one, so dir_ and path_ can be used in its
  // initializer.
  db::DatabaseState state_{dir_.path(), path_};
};

const TranscriptionActionPointRecord kBob{"p1", "Call Bob", std::nullopt, std::nullopt};

TEST_F(TasksTranscript, NewTaskIsLinkedToItsPointAndHandedBackAfterwards) {
  // p0 comes first and "older" is already listed, so the test notices a link that takes the first
  // point or replaces the list instead of appending to it.
  add_session("s1", "default", "ready",
              R"([{"id":"p0","text":"Write memo"},{"id":"p1","text":"call bob ","ownerHint":null}])", R"(["older"])");
  // Text matches despite case and outer spaces ("  CALL BOB" against "call bob "), and a blank
  // owner counts as no owner.
  const auto created = link("s1", {"p1", "  CALL BOB", std::string(" "), std::nullopt});
  ASSERT_TRUE(created) << created.error();
  // The title comes from the task input, not from the point's text.
  EXPECT_EQ(created->title, "Call Bob");
  EXPECT_EQ(created->workspace_id, "default");
  const std::string id = created->id;
  // The whole list is written anew: p0 gains its absent keys as null, while p1 keeps its stored
  // spelling and trailing space, not the caller's.
  EXPECT_EQ(*query_value(conn_, "SELECT action_points_json FROM transcription_sessions"),
            R"([{"id":"p0","text":"Write memo","ownerHint":null,"createdTaskId":null},)"
            R"({"id":"p1","text":"call bob ","ownerHint":null,"createdTaskId":")" + id + "\"}]");
  EXPECT_EQ(*query_value(conn_, "SELECT created_task_ids_json FROM transcription_sessions"),
            R"(["older",")" + id + "\"]");
  EXPECT_GT(query_int(conn_, "SELECT updated_at FROM transcription_sessions"), 100);
  EXPECT_EQ(query_int(conn_, "SELECT suggestions_verified_at = updated_at FROM transcription_sessions"), 1)
      << "a confirmation moves along with the revision";

  // Asked again, even at an old revision: the same task, nothing written.
  const auto row = session_row("s1");
  // Revision 1 differs from the stored one, so finding the existing task has to take precedence
  // over the revision check.
  const auto again = link("s1", kBob, 1);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->id, id);
  EXPECT_EQ(session_row("s1"), row);
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM tasks"), 1);

  // Once that task is gone the point is stale.
  exec_sql(conn_, "DELETE FROM tasks");
  // The point still names the deleted task and the default revision of 100 is behind the stored
  // one. The call is refused, and the count of zero shows that no replacement was made.
  EXPECT_EQ(link("s1", kBob).error(), "ai.transcription.suggestionsStale");
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM tasks"), 0);
}

TEST_F(TasksTranscript, ALaterDuplicateWithATaskIsHandedBack) {
  // The id is chosen here so that the seeded JSON below can name it.
  const auto earlier = task_insert(conn_, "default", "t-earlier", [] {
    TaskCreateInput in;
    in.title = "Earlier";
    return in;
  }());
  ASSERT_TRUE(earlier) << earlier.error();
  // The first point matches but has no task, the second has the right text under another id, and
  // the third matches with a task. A search that stopped at the first match would miss it.
  add_session("s1", "default", "ready",
              R"([{"id":"p1","text":"Call Bob"},{"id":"p2","text":"Call Bob"},)"
              R"({"id":"p1","text":"CALL BOB","createdTaskId":"t-earlier"}])");
  const auto found = link("s1", kBob, 5);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->id, "t-earlier");
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM tasks"), 1);
}

TEST_F(TasksTranscript, RefusalsWriteNothing) {
  // Only this session can be linked; the others each differ from it in one respect: state, letter
  // case of the state, an object instead of an array, or workspace.
  add_session("ready", "default", "ready", R"([{"id":"p1","text":"Call Bob"}])");
  add_session("stale", "default", "stale", R"([{"id":"p1","text":"Call Bob"}])");
  add_session("upper", "default", "Ready", R"([{"id":"p1","text":"Call Bob"}])");
  add_session("broken", "default", "ready", R"({"id":"p1","text":"Call Bob"})");
  add_session("elsewhere", "other", "ready", R"([{"id":"p1","text":"Call Bob"}])");
  struct Case {
    const char* session;
    TranscriptionActionPointRecord point;
    std::int64_t expected;
    const char* title;
    const char* error;
  };
  // Each case breaks one condition. Ids are compared with case, so "P1" fails although text
  // ignores case; an owner the stored point lacks is a mismatch; and 99 against 100 is already
  // stale. A session of another workspace gives the same error as one that does not exist.
  const Case cases[] = {
      {"stale", kBob, 100, "x", "ai.transcription.suggestionsStale"},
      {"upper", kBob, 100, "x", "ai.transcription.suggestionsStale"},
      {"broken", kBob, 100, "x", "ai.transcription.suggestionsStale"},
      {"ready", {"P1", "Call Bob", std::nullopt, std::nullopt}, 100, "x", "ai.transcription.suggestionsStale"},
      {"ready", {"p1", "Call Bob", std::string("Ann"), std::nullopt}, 100, "x", "ai.transcription.suggestionsStale"},
      {"ready", kBob, 99, "x", "ai.transcription.suggestionsStale"},
      {"ready", kBob, 100, "   ", "Task title cannot be empty"},
      {"missing", kBob, 100, "x", "ai.transcription.error.sessionMissing"},
      {"elsewhere", kBob, 100, "x", "ai.transcription.error.sessionMissing"},
  };
  // Taken after seeding, so any later difference must come from the link calls.
  const auto before = testing::rows_snapshot(conn_);
  for (const auto& c : cases) {
    const auto r = link(c.session, c.point, c.expected, c.title);
    // ASSERT leaves the test if a link succeeds, so error() is read only from a failed result.
    ASSERT_FALSE(r) << c.session;
    EXPECT_EQ(r.error(), c.error) << c.session << " " << c.point.id << " " << c.expected;
  }
  EXPECT_EQ(testing::rows_snapshot(conn_), before);
}

}  // namespace
}  // namespace tovemar::tasks
