// The paged bootstrap in process against a loopback page server: a complete
// bootstrap over two pages with the carry-over of local pins and focus ranks,
// the marker after a 401, a failed page, a repeating page token and refused
// pages, the local-change guard, and an apply that fails half-way.
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.h"
#include "support/sqlite_helpers.h"
#include "sync_apply/bootstrap_run.h"
#include "sync/fake_bootstrap_backend.h"
#include "sync/sync_fixture.h"
#include "util/text.h"

namespace tovemar::sync {
namespace {

using nlohmann::json;
using testing::exec_sql;
using testing::FakeBootstrapBackend;
using testing::FakeReply;
using testing::kSyncWsA;
using testing::kSyncWsB;
using testing::query_rows;
using testing::uuid_n;

const std::string kWs = kSyncWsA;

// Stamps the workspace id on a snapshot row, replacing one already there. Rows that name another
// workspace make the bootstrap refuse the page, and a task without the field does not parse at
// all.
json row(json fields) {
  fields["workspaceId"] = kWs;
  return fields;
}

class SyncBootstrap : public testing::SyncFixture {
 protected:
  // The base fixture is fully constructed by now, so its connection can be used. Without the
  // marker row even an unforced run really fetches; a completed marker would answer at once.
  SyncBootstrap() {
    // Not bootstrapped yet.
    exec_sql(conn, "DELETE FROM sync_state");
  }

  // Passes the loopback origin explicitly. With no workspace given the run settles on kWs, as the
  // results below show. The raw Result is returned so that tests can tell an error from a result
  // whose status reports a failure.
  Result<sync_apply::SyncBootstrapResult> bootstrap(bool force = false, std::optional<std::int64_t> limit = std::nullopt,
                                        std::optional<std::string> workspace = std::nullopt) {
    sync_apply::BootstrapRunInput input;
    input.workspace_id = std::move(workspace);
    input.backend_url = pages.origin();
    input.limit = limit;
    input.force = force;
    return sync_apply::run_sync_bootstrap(runtime, *state, input);
  }
  // Goes through the serialized text, so the comparisons also cover the field names and the
  // explicit nulls of the output. A failed run is recorded and a default result parsed, which lets
  // the caller's checks continue.
  json bootstrap_json(bool force = false, std::optional<std::int64_t> limit = std::nullopt) {
    auto r = bootstrap(force, limit);
    EXPECT_TRUE(r) << r.error();
    return json::parse(tovemar::json::to_text(r.value_or(sync_apply::SyncBootstrapResult{})).value());
  }
  // Queues one successful page; queued replies are served in the order they were pushed. The
  // cursor is JSON because it may be a number or a text, and leaving out the next token makes this
  // the last page.
  void page(const json& cursor, const json& snapshot, std::optional<std::string> next = std::nullopt) {
    pages.push_reply(FakeReply{200, FakeBootstrapBackend::page(kWs, cursor, snapshot, next), {}});
  }
  // Reads the marker as status, error code and sync cursor, for example
  // "failed|bootstrap_failed|0". The IFNULL matters: in SQL, joining a NULL makes the whole text
  // NULL, and a marker without an error code would look like a missing row.
  std::string marker() {
    return value("SELECT bootstrap_status || '|' || IFNULL(bootstrap_error_code, '-') || '|' || cursor FROM sync_state "
                 "WHERE workspace_id = '" + kWs + "'")
        .value_or("<no row>");
  }

  FakeBootstrapBackend pages;
};

TEST_F(SyncBootstrap, PagedSnapshotLandsCompletelyAndKeepsLocalPinsAndRanks) {
  // Notes and tasks refer to the tag by this id on the wire, but the local rows hold the tag's
  // name, so the expected tag lists below read "Red".
  const std::string red = uuid_n(201);
  // Local state: a pinned note and an open task the user ranked; a task the
  // server no longer has; a row of another workspace.
  exec_sql(conn, "INSERT INTO notes(id, user_id, workspace_id, title, is_pinned, created_at, updated_at) VALUES "
                 "('note-1', 'local', '" + kWs + "', 'old', 1, 1, 1);"
                 "INSERT INTO tasks(id, user_id, workspace_id, title, created_at, updated_at) VALUES "
                 "('task-3', 'local', '" + kWs + "', 'old', 1, 1), ('gone', 'local', '" + kWs + "', 'x', 1, 1), "
                 "('elsewhere', 'local', '" + std::string(kSyncWsB) + "', 'y', 1, 1);"
                 "INSERT INTO personal_work_item_focus_ranks VALUES ('" + kWs + "', 'u1', 'task-3', 2, 42), "
                 "('" + kWs + "', 'u2', 'gone', 1, 5)");
  // The cursor is the number 77 here and the text "77" on the next page; both count as the same
  // cursor. The deleted section and the system template are there to be left out, and the auto
  // tags "a, b ,,c" must become a, b and c without the blank entry.
  page(77, {{"tags", {row({{"id", red}, {"name", "Red"}, {"color", " #f00 "}, {"version", 3}})}},
            {"noteSections", {row({{"id", "sec-1"}, {"name", "Inbox"}}),
                              row({{"id", "sec-dead"}, {"name", "Old"}, {"deletedAt", 5}})}},
            {"templates", {row({{"id", "tpl-1"}, {"name", "Weekly"}, {"autoTagsJson", "a, b ,,c"}}),
                           row({{"id", "tpl-sys"}, {"name", "Sys"}, {"isSystem", true}})}}},
       "p2");
  // The tag list of note-1 holds the same id padded, plain and an empty text, and must shrink to
  // one tag. note-2 points at the deleted section and so must end with no section. The update time
  // 1970-01-02 is one day after the epoch, or 86400000 milliseconds.
  page("77", {{"notes", {row({{"id", "note-1"}, {"title", "N1"}, {"sectionId", "sec-1"},
                              {"tagIds", {" " + red + " ", red, ""}}, {"updatedAt", "1970-01-02T00:00:00Z"}}),
                         row({{"id", "note-2"}, {"title", "N2"}, {"sectionId", "sec-dead"}})}},
              {"tasks", {row({{"id", "task-1"}, {"title", "T1"}, {"isDone", true}, {"status", "ongoing"},
                              {"completedAt", 86400000}}),
                         row({{"id", "task-2"}, {"title", "T2"}, {"itemType", "todo"}, {"status", "blocked"},
                              {"dueDate", "2024-13-01"}}),
                         row({{"id", "task-3"}, {"title", "T3"}, {"assigneeIds", {" ", "u9"}}, {"tagIds", {red}},
                              {"version", -4}})}},
              {"taskNoteLinks", {{{"taskId", "task-3"}, {"noteId", "note-1"}, {"createdAt", 9}},
                                 {{"taskId", "task-2"}, {"noteId", "note-2"}}}},
              {"personalWorkItemFocusRanks", {{{"taskId", "task-1"}, {"rank", 1}}}},
              {"invoices", json::array()}});

  const json r = bootstrap_json(false, 2);
  EXPECT_EQ(r["status"], "ok") << r.dump();
  EXPECT_EQ(r["cursor"], "77");
  // The counts are of imported rows and not of received ones: two sections, two templates and two
  // links were sent, and one of each is counted. Lists that were empty or absent are reported as
  // 0.
  EXPECT_EQ(r["importedCounts"], json::parse(R"({"tasks":3,"personalWorkItemFocusRanks":1,"notes":2,
      "taskNoteLinks":1,"noteSections":1,"tags":1,"templates":1,"invoices":0,"bookingSettings":0,
      "bookingQuestions":0,"bookingLinks":0,"bookingAvailabilitySlots":0,"confirmedBookings":0,"bookingAnswers":0,
      "hiringSessions":0,"hiringWorkflowSteps":0,"jobPostings":0,"intakeFormTemplates":0,"candidateRecords":0,
      "intakeSubmissions":0,"matchEvaluations":0,"clarificationAnswers":0})"));
  EXPECT_EQ(r["message"], nullptr);

  const auto seen = pages.seen();
  // A fatal check, since the lines below index into the list.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/sync/bootstrap?workspaceId=" + kWs + "&limit=2");
  // The limit is repeated on the second request along with the token of the first page.
  EXPECT_EQ(seen[1].target, "/sync/bootstrap?workspaceId=" + kWs + "&limit=2&pageToken=p2");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer ACCESS-1");
  EXPECT_EQ(seen[0].header("X-Sync-Version"), "3");
  EXPECT_EQ(seen[0].header("Accept"), "application/json");

  // task-1 says both done and "ongoing", and done wins: its status becomes done and it leaves the
  // inbox. task-2 has the status "blocked" and a due date in month 13, which turn into "new" and
  // no date. In task-3 the blank assignee is dropped and version -4 becomes 0.
  EXPECT_EQ(query_rows(conn, "SELECT id || '|' || title || '|' || status || '|' || is_done || '|' || in_inbox || '|' || "
                             "item_type || '|' || IFNULL(due_date, '-') || '|' || IFNULL(completed_at, '-') || '|' || "
                             "assignee_ids || '|' || tag_ids || '|' || version || '|' || workspace_id FROM tasks "
                             "WHERE workspace_id = '" + kWs + "' ORDER BY id"),
            (std::vector<std::string>{"task-1|T1|done|1|0|task|-|86400000|[]|[]|0|" + kWs,
                                      "task-2|T2|new|0|1|todo|-|-|[]|[]|0|" + kWs,
                                      "task-3|T3|new|0|1|task|-|-|[\"u9\"]|[\"Red\"]|0|" + kWs}));
  // The clearing is limited to the bootstrapped workspace: "gone" is missing from the list above,
  // while the task of the other workspace is still here.
  EXPECT_EQ(value("SELECT COUNT(*) FROM tasks WHERE id = 'elsewhere'"), "1");
  // note-1 keeps its local pin although the snapshot says nothing of one, and its creation time
  // falls back to the update time. note-2 came without times, so its two stamps are read back from
  // the row and only its other columns are really tested.
  EXPECT_EQ(query_rows(conn, "SELECT id || '|' || is_pinned || '|' || IFNULL(section_id, '-') || '|' || tag_ids || '|' "
                             "|| updated_at || '|' || created_at FROM notes ORDER BY id"),
            (std::vector<std::string>{"note-1|1|sec-1|[\"Red\"]|86400000|86400000", "note-2|0|-|[]|" +
                                          value("SELECT updated_at FROM notes WHERE id = 'note-2'").value_or("") + "|" +
                                          value("SELECT created_at FROM notes WHERE id = 'note-2'").value_or("")}));
  EXPECT_EQ(value("SELECT name || '|' || color || '|' || server_version FROM tags"), "Red|#f00|3");
  EXPECT_EQ(query_rows(conn, "SELECT id || '|' || auto_tags FROM templates WHERE workspace_id = '" + kWs + "'"),
            std::vector<std::string>{"tpl-1|[\"a\",\"b\",\"c\"]"});
  // The link's update time is taken from its creation time, 9. The second link, sent without a
  // creation time, is not stored.
  EXPECT_EQ(query_rows(conn, "SELECT task_id || '-' || note_id || '|' || created_at || '|' || updated_at FROM "
                             "task_note_links"),
            std::vector<std::string>{"task-3-note-1|9|9"});
  // The user's own rank survives (the snapshot's ranks are not read); other
  // users' ranks are not touched.
  EXPECT_EQ(query_rows(conn, "SELECT user_id || ':' || task_id || ':' || rank || ':' || updated_at FROM "
                             "personal_work_item_focus_ranks ORDER BY user_id"),
            (std::vector<std::string>{"u1:task-3:2:42", "u2:gone:1:5"}));
  // The snapshot's cursor lands in both cursor columns, so the next pull goes on from the point
  // the snapshot describes.
  EXPECT_EQ(value("SELECT bootstrap_status || '|' || bootstrap_cursor || '|' || cursor || '|' || "
                  "(bootstrap_started_at IS NOT NULL) || '|' || (bootstrap_completed_at IS NOT NULL) || '|' || "
                  "IFNULL(bootstrap_error_code, '-') || '|' || typeof(last_sync_at) FROM sync_state"),
            "completed|77|77|1|1|-|integer");

  // Done: another run asks nothing of the backend.
  const json again = bootstrap_json();
  EXPECT_EQ(again, json::parse(R"({"status":"ok","workspaceId":")" + kWs +
                               R"(","cursor":"77","importedCounts":null,"message":null,"usedAccessTokenFingerprint":null})"));
  EXPECT_EQ(pages.seen().size(), 2u);
}

TEST_F(SyncBootstrap, UnauthorizedPageHandsThePriorMarkerBack) {
  // Each marker column gets its own recognizable value, so the check below shows that all of them
  // come back and none is swapped. The sync cursor 12 also differs from the page's cursor 5.
  exec_sql(conn, "INSERT INTO sync_state(workspace_id, cursor, bootstrap_status, bootstrap_cursor, bootstrap_started_at, "
                 "bootstrap_completed_at) VALUES ('" + kWs + "', '12', 'completed', 'c0', 's0', 'd0')");
  page(5, json::object(), "p2");
  pages.push_reply(FakeReply{401, "{}", {}});
  // Forced, because the completed marker would otherwise end the run before the first request.
  const json r = bootstrap_json(true);
  EXPECT_EQ(r["status"], "needs_refresh");
  // The cursor of the page already read is reported, although nothing of that page is stored and
  // sync_state keeps 12.
  EXPECT_EQ(r["cursor"], "5");
  // The fingerprint is the SHA-256 of the access token that was refused, which tells the caller
  // which token was in use without handing out the token.
  EXPECT_EQ(r["usedAccessTokenFingerprint"], text::sha256_hex("ACCESS-1"));
  EXPECT_EQ(value("SELECT bootstrap_status || bootstrap_cursor || bootstrap_started_at || bootstrap_completed_at || "
                  "IFNULL(bootstrap_error_code, '-') || cursor FROM sync_state"),
            "completedc0s0d0-12");

  // Without a row before the run, the handoff removes the row again.
  exec_sql(conn, "DELETE FROM sync_state");
  pages.push_reply(FakeReply{401, "", {}});
  // Here the 401 answers the first request, so no cursor is known yet and the field is null.
  EXPECT_EQ(bootstrap_json()["cursor"], nullptr);
  EXPECT_EQ(marker(), "<no row>");
}

// Changes made while a page is in flight: the run notices them and leaves the
// in-progress marker as it is, recording no failure.
TEST_F(SyncBootstrap, ChangesDuringTheFetchLeaveTheMarkerInProgress) {
  struct Case {
    std::string name;
    std::function<void()> change;
    int status;
    std::string result;
    std::optional<std::string> message;
  };
  // The first two cases differ only in the HTTP status. A retired workspace gives staleScope even
  // with a 401, so the scope is checked before the 401 can become needs_refresh. In the third case
  // just the refresh token changes, and that is enough to count as another session.
  const std::vector<Case> cases = {
      {"workspace retired, then 401", [&] { catalog(kWs, "retired"); }, 401, "staleScope", std::nullopt},
      {"workspace retired", [&] { catalog(kWs, "retired"); }, 200, "staleScope", std::nullopt},
      {"another sign-in",
       [&] {
         auto record = session_record();
         record.refresh_token = "REFRESH-2";
         store_session(record);
       },
       200, "needs_login", "Session changed during sync bootstrap."},
  };
  // Each pass restores the catalog entry, the session and the missing marker, because the change
  // of the pass before would otherwise still be in force.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    catalog(kWs);
    store_session(session_record());
    exec_sql(conn, "DELETE FROM sync_state");
    // The change runs while the backend is producing its answer: after the run has made its
    // opening checks and sent the request, and before it can read the page.
    pages.set_script([&](const std::string&) {
      c.change();
      return FakeReply{c.status, FakeBootstrapBackend::page(kWs, 4, json::object()), {}};
    });
    const json r = bootstrap_json();
    EXPECT_EQ(r["status"], c.result);
    EXPECT_EQ(r["message"], c.message ? json(*c.message) : json());
    EXPECT_EQ(marker(), "in_progress|-|0");
  }
}

TEST_F(SyncBootstrap, RefusedPagesApplyNothingAndMarkTheBootstrapFailed) {
  exec_sql(conn, "INSERT INTO tasks(id, user_id, workspace_id, title, created_at, updated_at) VALUES "
                 "('kept', 'local', '" + kWs + "', 'x', 1, 1)");
  // A task that could be stored. Several cases serve it on an accepted page before the one that is
  // refused, so a run that wrote page by page would leave "t" next to "kept".
  const json one_task = {{"tasks", {row({{"id", "t"}, {"title", "T"}})}}};
  struct Case {
    std::string name;
    std::vector<FakeReply> replies;
    std::string message;
    json cursor;
  };
  const auto ok_page = [&](const json& cursor, std::optional<std::string> next) {
    return FakeReply{200, FakeBootstrapBackend::page(kWs, cursor, one_task, next), {}};
  };
  // The cursor column is what was known when the run stopped: "7" once a first page was accepted,
  // null if the first reply failed, and still the first page's 7 when the second page says 8. In
  // the repeated token case t1 returns after t2, so a comparison with the last token alone would
  // not notice it.
  const std::vector<Case> cases = {
      {"failed status", {ok_page(7, "p2"), FakeReply{500, "", {}}}, "Sync bootstrap failed (500).", "7"},
      {"error body", {FakeReply{426, R"({"error":"UPDATE_REQUIRED"})", {}}}, "sync.updateRequiredDescription", nullptr},
      {"plain text", {FakeReply{502, " upstream down \n", {}}}, "upstream down", nullptr},
      {"repeated token", {ok_page(7, "t1"), ok_page(7, "t2"), ok_page(7, "t1")}, "Sync bootstrap page token repeated.", "7"},
      {"cursor changed", {ok_page(7, "p2"), ok_page(8, std::nullopt)}, "Sync bootstrap cursor changed between pages.", "7"},
      {"workspace mismatch",
       {FakeReply{200, FakeBootstrapBackend::page(kSyncWsB, 7, json::object()), {}}},
       "Sync bootstrap response workspace mismatch.", nullptr},
      {"foreign rows",
       {FakeReply{200, FakeBootstrapBackend::page(kWs, 7, {{"tags", {{{"id", "g"}, {"workspaceId", kSyncWsB}, {"name", "n"}}}}}), {}}},
       "Sync bootstrap response contained rows from another workspace.", nullptr},
  };
  // The replies of a case are used up by its own run, so the next case starts with an empty queue.
  // The marker must end the same way for each kind of refusal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& reply : c.replies) pages.push_reply(reply);
    const json r = bootstrap_json(true);
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["message"], c.message);
    EXPECT_EQ(r["cursor"], c.cursor);
    EXPECT_EQ(marker(), "failed|bootstrap_failed|0");
    EXPECT_EQ(query_rows(conn, "SELECT id FROM tasks"), std::vector<std::string>{"kept"});
  }

  // The task lacks its workspace id and title. A 200 whose body cannot be read comes back as an
  // error, unlike the refusals above, which return a result with status "error"; the marker is set
  // to failed in both cases.
  pages.push_reply(FakeReply{200, R"({"workspaceId":")" + kWs + R"(","cursor":1,"snapshot":{"tasks":[{"id":"t"}]}})", {}});
  const auto unreadable = bootstrap(true);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("Sync bootstrap parse failed: ")) << unreadable.error();
  EXPECT_EQ(marker(), "failed|bootstrap_failed|0");

  // A closed port: offline, the marker failed as well.
  sync_apply::BootstrapRunInput input;
  // The input is filled by hand because the bootstrap helper points at the fake backend.
  input.backend_url = "http://127.0.0.1:1";
  input.force = true;
  const auto offline = sync_apply::run_sync_bootstrap(runtime, *state, input);
  ASSERT_TRUE(offline) << offline.error();
  EXPECT_EQ(offline->status, "offline");
  EXPECT_EQ(marker(), "failed|bootstrap_failed|0");
}

// Each answer names a token one higher than the one it was asked with (none gives 1, 1 gives 2),
// so no token repeats and the repeat check cannot end the run. Only the page limit does, after
// 10,000 requests.
TEST_F(SyncBootstrap, EndlessPagesStopAtTheLimit) {
  pages.set_script([](const std::string& token) {
    const int n = token.empty() ? 0 : std::stoi(token);
    return FakeReply{200, FakeBootstrapBackend::page(kWs, 1, json::object(), std::to_string(n + 1)), {}};
  });
  const json r = bootstrap_json(true);
  EXPECT_EQ(r["status"], "error");
  EXPECT_EQ(r["message"], "Sync bootstrap page limit reached.");
  EXPECT_EQ(pages.seen().size(), 10'000u);
  EXPECT_EQ(marker(), "failed|bootstrap_failed|0");
}

// Even a forced run yields to a queued local change, because a snapshot replaces the workspace's
// rows. Being blocked is a result and not an error, and the completed marker from before stays.
TEST_F(SyncBootstrap, LocalChangesBlockBeforeAnyRequest) {
  complete_bootstrap();
  enqueue(uuid_n(1));
  const json r = bootstrap_json(true);
  EXPECT_EQ(r, json::parse(R"({"status":"blocked","workspaceId":")" + kWs +
                           R"(","cursor":null,"importedCounts":null,"message":null,"usedAccessTokenFingerprint":null})"));
  EXPECT_TRUE(pages.seen().empty());
  EXPECT_EQ(value("SELECT bootstrap_status FROM sync_state"), "completed");

  // A rejected row no longer blocks: the sweep moves it into a recovery item
  // with its entity snapshot, and the bootstrap goes on.
  exec_sql(conn, "UPDATE outbox SET status = 'rejected'");
  page(5, json::object());
  EXPECT_EQ(bootstrap_json(true)["status"], "ok");
  EXPECT_EQ(pages.seen().size(), 1u);
  EXPECT_EQ(value("SELECT COUNT(*) FROM outbox"), "0");
  // The queued change names a task that has no local row, so the recovery item records its entity
  // as absent.
  EXPECT_EQ(value("SELECT source_mutation_id || '|' || lifecycle_state || '|' || entity_snapshot_state FROM "
                  "sync_recovery_items"),
            uuid_n(1) + "|open|entity_absent");

  // An item that breaks the recovery invariants (resolving without an
  // active attempt) stops the bootstrap before it sweeps or asks for a page.
  exec_sql(conn, "UPDATE sync_recovery_items SET lifecycle_state = 'resolving', resolution_mutation_id = 'gone'");
  // Uses the raw helper since this outcome is an error and carries no status. The request count of
  // 1 below is still that of the run before.
  const auto broken = bootstrap(true);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "sync_recovery_invariant_violation");
  EXPECT_EQ(pages.seen().size(), 1u);
}

// Each half checks what is left after an apply that cannot finish: the first fails while
// inserting, the second before anything is cleared.
TEST_F(SyncBootstrap, AFailingApplyLeavesTheWorkspaceAsItWas) {
  exec_sql(conn, "INSERT INTO tasks(id, user_id, workspace_id, title, created_at, updated_at) VALUES "
                 "('kept', 'local', '" + kWs + "', 'x', 1, 1), ('taken', 'local', '" + std::string(kSyncWsB) +
                 "', 'y', 1, 1)");
  // An id still used by a row of another workspace fails the whole apply.
  page(3, {{"tags", {row({{"id", "g1"}, {"name", "n"}})}}, {"tasks", {row({{"id", "taken"}, {"title", "T"}})}}});
  // The tag can be stored and the task cannot, its id being taken by the other workspace. That
  // "kept" survives and no tag remains shows that both the clearing and the inserts are undone
  // together, while the failed marker is still recorded.
  const auto r = bootstrap(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "DB bootstrap task insert failed: UNIQUE constraint failed: tasks.id");
  EXPECT_EQ(query_rows(conn, "SELECT id FROM tasks ORDER BY id"), (std::vector<std::string>{"kept", "taken"}));
  EXPECT_EQ(value("SELECT COUNT(*) FROM tags"), "0");
  EXPECT_EQ(marker(), "failed|bootstrap_failed|0");

  // An unreadable local ranking blocks the apply before anything is cleared.
  exec_sql(conn, "INSERT INTO personal_work_item_focus_ranks VALUES ('" + kWs + "', 'u1', 'a', 1, 'x')");
  page(3, json::object());
  const auto invalid = bootstrap(true);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "bootstrap_invalid_local_personal_focus");
  EXPECT_EQ(query_rows(conn, "SELECT id FROM tasks ORDER BY id"), (std::vector<std::string>{"kept", "taken"}));
}

// These refusals come before any page is fetched. A workspace of blanks means the local default
// one, and other ids are trimmed, as " ws-x " shows.
TEST_F(SyncBootstrap, StartRefusals) {
  EXPECT_EQ(bootstrap(false, std::nullopt, "  ")->message, "Default local workspace does not support backend bootstrap.");
  EXPECT_EQ(bootstrap(false, std::nullopt, "  ")->workspace_id, "default");
  runtime.exit_requested = true;
  const auto blocked = bootstrap(false, std::nullopt, " ws-x ");
  EXPECT_EQ(blocked->status, "blocked");
  EXPECT_EQ(blocked->workspace_id, "ws-x");
  runtime.exit_requested = false;
  // With no stored session the run ends before it writes an in-progress marker, so there is still
  // no row.
  store_session(std::nullopt);
  const auto login = bootstrap();
  EXPECT_EQ(login->status, "needs_login");
  EXPECT_EQ(login->message, "Login required for sync bootstrap.");
  EXPECT_EQ(marker(), "<no row>");
  // The requested page size is kept between 1 and 2000, with 500 when none is given: 0 and -3
  // become 1, 5000 becomes 2000 and 7 stays 7.
  for (const auto& [limit, sent] : std::vector<std::pair<std::optional<std::int64_t>, std::int64_t>>{
           {std::nullopt, 500}, {0, 1}, {-3, 1}, {5000, 2000}, {7, 7}}) {
    EXPECT_EQ(sync_apply::bootstrap_page_size(limit), sent);
  }
}

// Needs no fixture: the reader takes the text of a page and touches neither database nor backend.
TEST(SyncBootstrapRecords, SnapshotReading) {
  struct Case {
    std::string snapshot;
    std::string error;  // empty: accepted
  };
  // Unknown fields may appear and even repeat, but a known field may come only once. A list may be
  // absent and yet not null. The snapshot can also be an array of lists in field order, where one
  // list too many counts as trailing characters. The two assignee spellings fill the same field,
  // so using both is a duplicate.
  const std::vector<Case> cases = {
      {R"({})", ""},
      {R"([])", ""},
      {R"({"tasks":[{"id":"t","workspaceId":"w","title":""}],"zz":1,"zz":[2]})", ""},
      {R"({"tasks":[],"tasks":[]})", "duplicate field `tasks`"},
      {R"({"tags":null})", "invalid type: null, expected a sequence"},
      {R"({"tasks":["x"]})", "invalid type: string \"x\", expected struct SyncBootstrapTaskDto"},
      {R"({"tasks":[{"id":"t","workspaceId":"w"}]})", "missing field `title`"},
      {R"({"tasks":[{"id":"t","workspaceId":"w","title":null}]})", "invalid type: null, expected a string"},
      {R"({"tasks":[{"id":"t","workspaceId":"w","title":"","version":3.0}]})", "invalid type: floating point `3.0`, expected i64"},
      {R"({"tasks":[{"id":"t","workspaceId":"w","title":"","assigneeIds":"a","assigneeUserId":"b"}]})",
       "duplicate field `assigneeUserId`"},
      {R"({"taskNoteLinks":[["t"]]})", "invalid length 1, expected struct SyncBootstrapTaskNoteLinkDto with 4 elements"},
      {R"({"notes":[{"id":"n","workspaceId":"w","title":"","isPrivate":null}]})", "invalid type: null, expected a boolean"},
      {R"([[],[],[],[],[],[],[],[],[],[],[],[],[],[],[],[],[],[],[],[],[],[],[]])", "trailing characters"},
  };
  for (const auto& c : cases) {
    const auto page = sync_apply::read_bootstrap_page(R"({"workspaceId":"w","cursor":null,"snapshot":)" + c.snapshot + "}");
    if (c.error.empty()) {
      EXPECT_TRUE(page) << c.snapshot << " " << page.error();
    } else {
      ASSERT_FALSE(page) << c.snapshot;
      // Only the start is compared, because the message goes on with the line and column.
      EXPECT_TRUE(page.error().starts_with(c.error + " at line")) << c.snapshot << " -> " << page.error();
    }
  }
  // The assignee is the first usable entry. In [null,[],true] the null and the array are passed
  // over and true is read as the text "true"; 42 likewise becomes "42". Blank texts, an empty list
  // and an object give no assignee.
  const std::vector<std::pair<std::string, std::optional<std::string>>> assignees = {
      {R"("assigneeIds":[" ","u1"])", "u1"}, {R"("assigneeUserId":"  u7 ")", "u7"}, {R"("assigneeUserId":42)", "42"},
      {R"("assigneeUserId":"")", std::nullopt}, {R"("assigneeIds":[])", std::nullopt},
      {R"("assigneeIds":{})", std::nullopt}, {R"("assigneeIds":[null,[],true])", "true"}};
  for (const auto& [member, expected] : assignees) {
    const auto page = sync_apply::read_bootstrap_page(R"({"workspaceId":"w","cursor":1,"snapshot":{"tasks":[{"id":"t",)"
                                          R"("workspaceId":"w","title":"",)" + member + "}]}}");
    ASSERT_TRUE(page) << member << " " << page.error();
    EXPECT_EQ(page->snapshot.tasks[0].assignee_user_id, expected) << member;
  }
}

}  // namespace
}  // namespace tovemar::sync
