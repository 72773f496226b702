// Booking rows through whole sync runs in process: pulled changes of the six
// booking types (upserts, deletes, the stamp that follows) against the
// loopback sync backend, and bootstraps of the six booking arrays against
// the loopback page server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.h"
#include "support/sqlite_helpers.h"
#include "sync/apply_hooks.h"
#include "sync_apply/apply_steps.h"
#include "sync_apply/bootstrap_run.h"
#include "sync/fake_bootstrap_backend.h"
#include "sync/sync_cycle.h"
#include "sync/sync_fixture.h"
#include "util/time.h"

namespace tovemar::sync {
namespace {

using nlohmann::json;
using testing::exec_sql;
using testing::FakeBootstrapBackend;
using testing::FakeReply;
using testing::FakeSyncBackend;
using testing::kSyncWsA;
using testing::kSyncWsB;
using testing::query_rows;
using testing::uuid_n;

const std::string kWs = kSyncWsA;

// The entity type and op go through as written, so tests can vary their case, and `data` may be
// nullptr, which becomes a JSON null.
json change(std::int64_t id, const std::string& type, const std::string& entity, const std::string& op,
            const json& data) {
  return {{"changeId", id}, {"entityType", type}, {"entityId", entity}, {"op", op}, {"data", data}};
}

// Runs pulled changes through a sync with the real appliers. The constructor must install them
// before the first pull. The destructor installs an empty set, so a later test in the same process
// does not inherit them.
class BookingPull : public testing::SyncFixture {
 protected:
  BookingPull() { sync_apply::install_sync_apply_steps(); }
  ~BookingPull() override { install_pulled_change_steps({}); }

  // Queues one 200 answer without mutation results, then runs a sync that consumes it. A status
  // other than ok is reported with its message, but the test goes on. Rows stay in the database
  // between calls, so a second pull acts on what the first one stored.
  void pull(const json& changes) {
    backend.push_reply(FakeReply{200, FakeSyncBackend::answer(json::array(), next_cursor++, changes), {}});
    const auto r = run();
    EXPECT_EQ(r.status, "ok") << r.message.value_or("");
  }
  // Cursor handed out by the next answer: the first pull gives 10, the second 11.
  std::int64_t next_cursor = 10;
};

TEST_F(BookingPull, UpsertsAndDeletesOfEveryType) {
  // Lower bound for every time that the appliers fill in from the clock. It is taken before the
  // first pull so that it holds for both.
  const std::int64_t before = time::now_millis();
  pull(json::array({
      change(1, "booking_link", "l1", "upsert",
             {{"set", {{"publicId", "p1"}, {"title", "Intro"}, {"updatedAt", 50}, {"serverVersion", 99}}}}),
      change(2, "BOOKING_LINK", "l2", "create", {{"set", {{"publicId", "p2"}}}}),
      change(3, "booking_question", "q1", "upsert", {{"set", {{"label", "Name"}}}, {"deletedAt", 5}}),
      change(4, "booking_availability_slot", "s1", "upsert", {{"set", {{"startsAt", "1970-01-01T00:00:01Z"}}}}),
      change(5, "confirmed_booking", "b1", "upsert", {{"set", {{"publicId", "bp"}}}}),
      change(6, "booking_answer", "a1", "upsert", {{"set", {{"bookingId", "b1"}}}}),
      change(7, "booking_answer", "a2", "upsert", {{"set", {{"bookingId", "b1"}}}}),
      change(8, "booking_settings", "ignored", "upsert", {{"set", {{"displayName", "Ours"}}}}),
  }));
  // The stored version is the change id, not the payload: l1 sends serverVersion 99 and is stored
  // with 1. Row l2 shows that the type matches in any case and that "create" also writes the row.
  // Its missing title is stored as empty text; a NULL would have turned the whole concatenated
  // value into NULL.
  EXPECT_EQ(query_rows(conn, "SELECT id || '|' || workspace_id || '|' || title || '|' || server_version || '|' || "
                             "IFNULL(deleted_at, '-') FROM workspace_booking_links ORDER BY id"),
            (std::vector<std::string>{"l1|" + kWs + "|Intro|1|-", "l2|" + kWs + "||2|-"}));
  // `deletedAt` is read from beside `set`, not from inside it, so an upsert can store a row that
  // is already deleted.
  EXPECT_EQ(value("SELECT deleted_at || '|' || server_version FROM workspace_booking_questions"), "5|3");
  // ISO text is stored as epoch milliseconds: one second past 1970 becomes 1000.
  EXPECT_EQ(value("SELECT starts_at || '|' || server_version FROM workspace_booking_availability_slots"), "1000|4");
  EXPECT_EQ(value("SELECT public_id || '|' || server_version FROM workspace_confirmed_bookings"), "bp|5");
  EXPECT_EQ(value("SELECT group_concat(id || ':' || server_version) FROM workspace_booking_answers"), "a1:6,a2:7");
  // Settings are kept per workspace. The change's entity id "ignored" plays no part, and the row
  // lands under the run's workspace.
  EXPECT_EQ(value("SELECT workspace_id || '|' || display_name || '|' || server_version FROM workspace_booking_settings"),
            kWs + "|Ours|8");

  pull(json::array({
      // A soft delete at the change's time, or now without one.
      change(11, "booking_link", "l1", "delete", {{"deletedAt", "2024-01-01T00:00:00Z"}}),
      change(12, "booking_link", "l2", "Delete", nullptr),
      // Answers go.
      change(13, "booking_answer", "a1", "delete", json::object()),
      // A settings "delete" is an upsert.
      change(14, "booking_settings", "x", "delete", {{"set", {{"displayName", "Again"}}}}),
      // An upsert without `deletedAt` clears a stored deletion.
      change(15, "booking_question", "q1", "upsert", {{"set", {{"label", "Name"}}}}),
      // A present `deletedAt` that reads as no time is now.
      change(16, "confirmed_booking", "b1", "upsert", {{"set", {{"publicId", "bp"}}}, {"deletedAt", "whenever"}}),
      change(17, "booking_availability_slot", "s1", "delete", {{"deletedAt", 77}}),
  }));
  // Upper bound for the deletion time of l2, which carries none of its own.
  const std::int64_t after = time::now_millis();
  // The deletion time also replaces updated_at, which was 50 after the first pull.
  // 2024-01-01T00:00:00Z is 1704067200000 in milliseconds, and the version follows change 11.
  EXPECT_EQ(value("SELECT deleted_at || '|' || updated_at || '|' || server_version FROM workspace_booking_links "
                  "WHERE id = 'l1'"),
            "1704067200000|1704067200000|11");
  // The WHERE clause does part of the checking: the row is found only if both columns hold the
  // same clock value and the version is 12. The mixed-case "Delete" with null data must therefore
  // have worked as a delete.
  const auto l2 = query_rows(conn, "SELECT deleted_at FROM workspace_booking_links WHERE id = 'l2' AND "
                                   "deleted_at = updated_at AND server_version = 12");
  // Must stop the test on failure, since l2[0] is read next.
  ASSERT_EQ(l2.size(), 1u);
  EXPECT_GE(std::stoll(l2[0]), before);
  EXPECT_LE(std::stoll(l2[0]), after);
  // Unlike links, an answer is removed as a row, so only a2 is left.
  EXPECT_EQ(value("SELECT group_concat(id) FROM workspace_booking_answers"), "a2");
  EXPECT_EQ(value("SELECT display_name || '|' || server_version FROM workspace_booking_settings"), "Again|14");
  EXPECT_EQ(value("SELECT IFNULL(deleted_at, '-') || '|' || server_version FROM workspace_booking_questions"), "-|15");
  // The fallback "0" makes a missing deletion time fail the comparison below instead of making
  // std::stoll throw.
  const auto b1 = value("SELECT deleted_at FROM workspace_confirmed_bookings").value_or("0");
  EXPECT_GE(std::stoll(b1), before);
  // A delete writes the deletion, update time and version and leaves the other columns alone:
  // starts_at still holds 1000 from the first pull.
  EXPECT_EQ(value("SELECT deleted_at || '|' || updated_at || '|' || starts_at || '|' || server_version FROM "
                  "workspace_booking_availability_slots"),
            "77|77|1000|17");
}

TEST_F(BookingPull, ADeleteTouchesOnlyTheRunsWorkspace) {
  // Both rows belong to workspace B while the run is for workspace A. Their ids match the deletes
  // below, so only the workspace can keep them apart.
  exec_sql(conn, "INSERT INTO workspace_booking_links(id, workspace_id, public_id, title, duration_minutes, status, "
                 "timezone, created_by_user_id, created_at, updated_at, server_version) VALUES ('l1', '" +
                     std::string(kSyncWsB) + "', 'p', 'Theirs', 30, 'DRAFT', 'UTC', 'u', 1, 1, 3);"
                 "INSERT INTO workspace_booking_answers(id, workspace_id, booking_id, question_label_snapshot, "
                 "question_type_snapshot, answer_text, created_at, server_version) VALUES ('a1', '" +
                     std::string(kSyncWsB) + "', 'b', 'L', 'T', 'x', 1, 3)");
  pull(json::array({change(1, "booking_link", "l1", "delete", nullptr),
                    change(2, "booking_answer", "a1", "delete", nullptr)}));
  // A delete with null data would have stamped the current time. The untouched null, 1 and 3 show
  // that no column was written.
  EXPECT_EQ(value("SELECT workspace_id || '|' || IFNULL(deleted_at, '-') || '|' || updated_at || '|' || server_version "
                  "FROM workspace_booking_links"),
            std::string(kSyncWsB) + "|-|1|3");
  EXPECT_EQ(value("SELECT workspace_id || '|' || server_version FROM workspace_booking_answers"),
            std::string(kSyncWsB) + "|3");
  // An upsert, in contrast, moves the row into the run's workspace.
  pull(json::array({change(3, "booking_link", "l1", "upsert", {{"set", {{"publicId", "p"}}}})}));
  // The upsert finds the row by id alone. The seeded version and the change id are both 3, so the
  // workspace column is what proves the write.
  EXPECT_EQ(value("SELECT workspace_id || '|' || server_version FROM workspace_booking_links"), kWs + "|3");
}

// The results for sent mutations and the pulled changes of one answer are stored together or not
// at all.
TEST_F(BookingPull, AFailingApplierTakesTheWholeAnswerBack) {
  enqueue(uuid_n(1));
  // Neither link has a public id, so both get the same stored value and the second breaks the
  // unique pair of workspace and public id. SQLite treats NULLs as distinct there, so that value
  // is not NULL.
  const json changes = json::array({change(1, "booking_link", "l1", "upsert", json::object()),
                                    change(2, "booking_link", "l2", "upsert", json::object())});
  backend.push_reply(FakeReply{
      200, FakeSyncBackend::answer(json::array({{{"mutationId", uuid_n(1)}, {"status", "applied"}}}), 9, changes), {}});
  // Called directly, because the error held by the Result is what this test checks.
  auto r = run_sync_cycle(runtime, *state, std::nullopt, std::nullopt, false, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "DB booking link upsert failed: UNIQUE constraint failed: workspace_booking_links.workspace_id, "
                       "workspace_booking_links.public_id");
  // The answer reported this mutation as applied, yet it is still pending: that update was rolled
  // back with the rows.
  EXPECT_EQ(value("SELECT status FROM outbox"), "pending");
  // Link l1 was written without error before l2 failed, and it is gone too.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_booking_links"), 0);
}

// Takes the fields by value and sets `workspaceId` over whatever they held.
json ws_row(json fields, const std::string& ws = kWs) {
  fields["workspaceId"] = ws;
  return fields;
}

// One page with all six arrays, whose rows refer to each other: answer a1 to booking b1, b1 to
// slot s1 and link l1. The forms are mixed on purpose: l2 is a positional array with the workspace
// at index 1 and the public id at index 2, `cancellationPolicy` is a one-element array, and times
// come as numbers, ISO text, padded digits or null. Tests change a copy, so positions matter to
// them.
json booking_snapshot() {
  return {
      {"bookingSettings",
       {ws_row({{"displayName", "Book"}, {"cancellationPolicy", {"STRICT"}}, {"createdAt", nullptr},
                {"updatedAt", nullptr}, {"serverVersion", 7}})}},
      {"bookingQuestions",
       {ws_row({{"id", "q1"}, {"label", "Name"}, {"type", "SHORT_TEXT"}, {"required", true}, {"active", true},
                {"orderIndex", 0}, {"createdByUserId", "u"}, {"createdAt", "1970-01-01T00:00:01.5Z"},
                {"updatedAt", nullptr}, {"serverVersion", 1}}),
        ws_row({{"id", "q2"}, {"label", "Mail"}, {"type", "EMAIL"}, {"required", false}, {"active", true},
                {"orderIndex", 1}, {"createdByUserId", "u"}, {"createdAt", 1500}, {"updatedAt", 2000},
                {"deletedAt", " 3000 "}, {"serverVersion", 1}})}},
      {"bookingLinks",
       {ws_row({{"id", "l1"}, {"publicId", "p1"}, {"title", "Intro"}, {"description", ""}, {"durationMinutes", 45},
                {"status", "PUBLISHED"}, {"timezone", "UTC"}, {"createdByUserId", "u"}, {"createdAt", 1},
                {"updatedAt", 2}, {"serverVersion", 3}}),
        json::array({"l2", kWs, "p2", "Other", nullptr, 15, "DRAFT", "UTC", "u", 1, 2, nullptr, nullptr, nullptr, 4})}},
      {"bookingAvailabilitySlots",
       {ws_row({{"id", "s1"}, {"bookingLinkId", "l1"}, {"createdByUserId", "u"}, {"status", "ACTIVE"},
                {"recurrenceKind", "NONE"}, {"timezone", "UTC"}, {"startsAt", 100}, {"endsAt", "1970-01-01T00:00:00.2Z"},
                {"createdAt", 1}, {"updatedAt", 1}, {"serverVersion", 1}, {"showInSharedCalendar", false}})}},
      {"confirmedBookings",
       {ws_row({{"id", "b1"}, {"bookingLinkId", "l1"}, {"availabilitySlotId", "s1"}, {"publicId", "bp"},
                {"status", "CONFIRMED"}, {"startsAt", nullptr}, {"endsAt", 300}, {"timezone", "UTC"},
                {"customer", {{"name", "Ann"}, {"email", "a@x.se"}, {"phone", ""}, {"company", ""}}},
                {"customerEmailNormalized", "a@x.se"}, {"bookingLinkTitleSnapshot", "Intro"},
                {"bookingLinkDurationMinutesSnapshot", 45}, {"linkCreatedByUserId", "u"}, {"createdAt", 1},
                {"updatedAt", 1}, {"serverVersion", 2}})}},
      {"bookingAnswers",
       {ws_row({{"id", "a1"}, {"bookingId", "b1"}, {"questionLabelSnapshot", "Name"}, {"questionTypeSnapshot", "T"},
                {"requiredSnapshot", true}, {"answerText", "Ann"}, {"orderIndexSnapshot", 0}, {"createdAt", nullptr},
                {"serverVersion", 5}})}},
  };
}

// Runs whole bootstraps against queued pages. Queue a page before each call to bootstrap().
class BookingBootstrap : public testing::SyncFixture {
 protected:
  // Clears whatever sync state the base fixture left, so that the bootstrap starts without any.
  BookingBootstrap() { exec_sql(conn, "DELETE FROM sync_state"); }

  // The outcome has two layers. A failed parse or database write is an error in the Result, while
  // a rejected page is a Result with a value whose message tells why.
  Result<sync_apply::SyncBootstrapResult> bootstrap() {
    sync_apply::BootstrapRunInput input;
    input.backend_url = pages.origin();
    input.force = true;
    return sync_apply::run_sync_bootstrap(runtime, *state, input);
  }
  void page(const json& snapshot) {
    pages.push_reply(FakeReply{200, FakeBootstrapBackend::page(kWs, 1, snapshot), {}});
  }
  // A booking row of the workspace from before the bootstrap.
  void old_row() {
    // The public id 'old' differs from those in the snapshot, so this row cannot cause a unique
    // failure itself.
    exec_sql(conn, "INSERT INTO workspace_booking_links(id, workspace_id, public_id, title, duration_minutes, status, "
                   "timezone, created_by_user_id, created_at, updated_at) VALUES ('old', '" + kWs +
                       "', 'old', 'Old', 30, 'DRAFT', 'UTC', 'u', 1, 1)");
  }

  FakeBootstrapBackend pages;
};

TEST_F(BookingBootstrap, TheSixArraysLandWithTheirCounts) {
  old_row();
  page(booking_snapshot());
  const std::int64_t before = time::now_millis();
  const auto r = bootstrap();
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->status, "ok") << r->message.value_or("");
  const auto& c = r->imported_counts.value();
  EXPECT_EQ((std::vector<std::int64_t>{c.booking_settings, c.booking_questions, c.booking_links,
                                       c.booking_availability_slots, c.confirmed_bookings, c.booking_answers}),
            (std::vector<std::int64_t>{1, 2, 2, 1, 1, 1}));
  // The exact list also shows that the row from before the bootstrap was replaced. quote() keeps
  // empty text ('') apart from NULL, and l2 proves that a positional row is read like an object.
  EXPECT_EQ(query_rows(conn, "SELECT id || '|' || title || '|' || quote(description) || '|' || duration_minutes || "
                             "'|' || server_version FROM workspace_booking_links ORDER BY id"),
            (std::vector<std::string>{"l1|Intro|''|45|3", "l2|Other|NULL|15|4"}));
  // Null times take the bootstrap's one fallback; text and numbers read alike.
  const auto settings = query_rows(conn, "SELECT cancellation_mode || '|' || server_version || '|' || "
                                         "(created_at = updated_at) || '|' || created_at FROM workspace_booking_settings");
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_TRUE(settings[0].starts_with("STRICT|7|1|")) << settings[0];
  // The prefix "STRICT|7|1|" is 11 characters long, so created_at starts at index 11.
  EXPECT_GE(std::stoll(settings[0].substr(11)), before);
  // A null updatedAt takes the row's own createdAt when there is one: q1 gets 1500 twice, not the
  // current time. For q2, the text " 3000 " is trimmed and read as a number.
  EXPECT_EQ(query_rows(conn, "SELECT id || '|' || created_at || '|' || updated_at || '|' || IFNULL(deleted_at, '-') "
                             "FROM workspace_booking_questions ORDER BY id"),
            (std::vector<std::string>{"q1|1500|1500|-", "q2|1500|2000|3000"}));
  EXPECT_EQ(value("SELECT starts_at || '|' || ends_at || '|' || show_in_shared_calendar FROM "
                  "workspace_booking_availability_slots"),
            "100|200|0");
  // The null startsAt of the booking must equal the settings' created_at, which shows that one
  // clock value serves rows of different arrays.
  EXPECT_EQ(value("SELECT (starts_at = " + value("SELECT created_at FROM workspace_booking_settings").value_or("") +
                  ") || '|' || ends_at FROM workspace_confirmed_bookings"),
            "1|300");
  // The answer has no questionId. quote() turns the stored NULL into text, since a bare NULL would
  // make the whole result NULL.
  EXPECT_EQ(value("SELECT quote(question_id) || '|' || server_version FROM workspace_booking_answers"), "NULL|5");
}

// Three bootstraps fail in different ways on one database, and the old link has to survive each of
// them.
TEST_F(BookingBootstrap, AForeignRowOrAFailingApplierAppliesNothing) {
  old_row();
  json foreign = booking_snapshot();
  std::string upper = kWs;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Workspace ids are compared exactly, so one that differs only in letter case counts as foreign.
  // A single such row, here in the answers, rejects the whole page.
  foreign["bookingAnswers"][0]["workspaceId"] = upper;
  page(foreign);
  auto r = bootstrap();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->message, "Sync bootstrap response contained rows from another workspace.");
  EXPECT_EQ(value("SELECT group_concat(id) FROM workspace_booking_links"), "old");

  json collide = booking_snapshot();
  // Index 2 of the positional row is its public id, so l2 now collides with l1 inside the same
  // page.
  collide["bookingLinks"][1][2] = "p1";
  page(collide);
  r = bootstrap();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "DB booking link upsert failed: UNIQUE constraint failed: workspace_booking_links.workspace_id, "
                       "workspace_booking_links.public_id");
  // Removing the old rows is part of the same transaction, so the failure brings this one back.
  EXPECT_EQ(value("SELECT group_concat(id) FROM workspace_booking_links"), "old");
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_booking_settings"), 0);

  json unreadable = booking_snapshot();
  // A weekday given as text is not converted, although times accept digits in text.
  unreadable["bookingAvailabilitySlots"][0]["weekday"] = "3";
  page(unreadable);
  r = bootstrap();
  ASSERT_FALSE(r);
  // Only the prefix is compared; the rest depends on the parser's wording.
  EXPECT_TRUE(r.error().starts_with("Sync bootstrap parse failed: ")) << r.error();
  EXPECT_EQ(value("SELECT group_concat(id) FROM workspace_booking_links"), "old");
}

}  // namespace
}  // namespace tovemar::sync
