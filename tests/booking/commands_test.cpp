// The booking read commands in process: the records they answer (golden
// text: key order, instants, nulls), the order of each list, the workspace
// the guard resolves, the detail's not-found cases, and a stored value of
// the wrong storage class failing the whole list.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "features/booking/booking_commands.h"
#include "json/json.h"
#include "support/sqlite_helpers.h"
#include "sync/sync_fixture.h"

namespace tovemar::booking {
namespace {

using nlohmann::json;
using testing::exec_sql;
using testing::kSyncWsA;
using testing::kSyncWsB;

// Held as a std::string so that the SQL and the golden texts below can be joined with +. It is
// also the workspace that link() and booking() use unless a test names another.
const std::string kWs = kSyncWsA;

// Turns either outcome into one string, so a single EXPECT_EQ can check a record's text or a
// failure. Because the written text is compared and not a parsed value, a change in key order or
// number form fails the test too.
template <class T>
std::string text_of(const Result<T>& r) {
  // No JSON text begins with "error: ", so a failure cannot pass for a record.
  if (!r) return "error: " + r.error();
  return tovemar::json::to_text(*r).value();
}

// The helpers insert rows straight through conn, while the commands read them through runtime and
// *state. That lets a test store values of a class that the record does not expect. Ids and values
// are pasted into the SQL as they are, so an id must not hold a single quote.
class BookingCommands : public testing::SyncFixture {
 protected:
  // extra_columns and extra_values are appended inside the two lists. Each must therefore begin
  // with a comma and both must name the same number of entries, as ", deleted_at" goes with ", 1".
  // created_at stays 0, so only updated_at and the id can decide the order of two links.
  void link(const std::string& id, std::int64_t updated_at, const std::string& ws = kWs,
            const std::string& extra_columns = "", const std::string& extra_values = "") {
    exec_sql(conn, "INSERT INTO workspace_booking_links(id, workspace_id, public_id, title, duration_minutes, status, "
                   "timezone, created_by_user_id, created_at, updated_at" + extra_columns + ") VALUES ('" + id +
                       "', '" + ws + "', 'p-" + id + "', 'T', 30, 'DRAFT', 'UTC', 'u', 0, " +
                       std::to_string(updated_at) + extra_values + ")");
  }
  // starts_at is SQL text, not a number, so a caller can pass "10", "NULL" or a quoted text such
  // as "'noon'". created_at is a parameter because the list falls back on it for a slot that has
  // no start.
  void slot(const std::string& id, const std::string& starts_at, std::int64_t created_at) {
    exec_sql(conn, "INSERT INTO workspace_booking_availability_slots(id, workspace_id, booking_link_id, "
                   "created_by_user_id, status, recurrence_kind, timezone, starts_at, created_at, updated_at) VALUES ('" +
                       id + "', '" + kWs + "', 'l', 'u', 'ACTIVE', 'NONE', 'UTC', " + starts_at + ", " +
                       std::to_string(created_at) + ", 1)");
  }
  // The end is the start plus 1800000 ms, which is the 30 minutes of the duration snapshot.
  // deleted_at and cancelled_at are SQL text and come in that order, so a booking that is only
  // cancelled has to pass "NULL" first. updated_at is -1 to bring an instant before 1970 into the
  // golden text.
  void booking(const std::string& id, std::int64_t starts_at, const std::string& ws = kWs,
               const std::string& deleted_at = "NULL", const std::string& cancelled_at = "NULL") {
    exec_sql(conn, "INSERT INTO workspace_confirmed_bookings(id, workspace_id, booking_link_id, availability_slot_id, "
                   "public_id, status, starts_at, ends_at, timezone, customer_name, customer_email, customer_phone, "
                   "customer_company, customer_email_normalized, booking_link_title_snapshot, "
                   "booking_link_duration_minutes_snapshot, slot_created_by_user_id, link_created_by_user_id, "
                   "cancelled_at, deleted_at, created_at, updated_at, server_version) VALUES ('" + id + "', '" + ws +
                       "', 'l', 's', 'p-" + id + "', 'CONFIRMED', " + std::to_string(starts_at) + ", " +
                       std::to_string(starts_at + 1800000) + ", 'UTC', 'Ann', 'a@x.se', '', 'Co', 'a@x.se', 'Intro', "
                       "30, NULL, 'u', " + cancelled_at + ", " + deleted_at + ", 0, -1, 4)");
  }
  std::vector<std::string> link_ids(const std::string& ws) {
    std::vector<std::string> out;
    // The result gets a name so that it outlives the loop. Ranging over value() of a temporary
    // could leave the loop reading an object that is already destroyed.
    const auto links = workspace_booking_links_list(runtime, *state, ws);
    for (const auto& r : links.value()) out.push_back(r.id);
    return out;
  }
};

// Inserts rows table by table and compares the full text of each answer. The steps build on each
// other: the detail is first read while booking b1 has no answers, and again after they are
// inserted.
TEST_F(BookingCommands, RecordsAreWrittenWithEveryKeyInOrder) {
  // Instants are stored as milliseconds since 1970 and written in UTC with three decimals.
  // 1700000000123 ends in .123Z, and 0 is still written out as .000Z.
  exec_sql(conn, "INSERT INTO workspace_booking_settings(workspace_id, display_name, cancellation_mode, created_at, "
                 "updated_at, server_version) VALUES ('" + kWs + "', 'Book', 'FLEXIBLE', 1700000000123, 0, 3)");
  EXPECT_EQ(text_of(workspace_booking_settings_get(runtime, *state, kWs)),
            R"({"workspaceId":")" + kWs + R"(","displayName":"Book","cancellationPolicy":{"mode":"FLEXIBLE"},)"
            R"("createdAt":"2023-11-14T22:13:20.123Z","updatedAt":"1970-01-01T00:00:00.000Z","serverVersion":3})");

  // Both questions have order_index 1, so the id decides and q0 comes first although it is
  // inserted second. The stored flags 2 and -1 both read as true and 0 as false, so what counts is
  // being nonzero. A NULL description stays null, while an empty one stays "".
  exec_sql(conn, "INSERT INTO workspace_booking_questions(id, workspace_id, label, description, question_type, required, "
                 "active, order_index, created_by_user_id, updated_by_user_id, created_at, updated_at, server_version) "
                 "VALUES ('q1', '" + kWs + "', 'Name', NULL, 'SHORT_TEXT', 2, 0, 1, 'u', NULL, -1, 1000, 0), "
                 "('q0', '" + kWs + "', 'Mail', '', 'EMAIL', -1, 1, 1, 'u', 'v', 0, 0, 1)");
  EXPECT_EQ(text_of(workspace_booking_questions_list(runtime, *state, kWs)),
            R"([{"id":"q0","workspaceId":")" + kWs + R"(","label":"Mail","description":"","type":"EMAIL",)"
            R"("required":true,"active":true,"orderIndex":1,"createdByUserId":"u","updatedByUserId":"v",)"
            R"("createdAt":"1970-01-01T00:00:00.000Z","updatedAt":"1970-01-01T00:00:00.000Z","deletedAt":null,)"
            R"("serverVersion":1},{"id":"q1","workspaceId":")" + kWs + R"(","label":"Name","description":null,)"
            R"("type":"SHORT_TEXT","required":true,"active":false,"orderIndex":1,"createdByUserId":"u",)"
            R"("updatedByUserId":null,"createdAt":"1969-12-31T23:59:59.999Z","updatedAt":"1970-01-01T00:00:01.000Z",)"
            R"("deletedAt":null,"serverVersion":0}])");

  // 86400000 ms is exactly one day, so publishedAt must read 1970-01-02. The updated_at of 5 shows
  // up as .005Z.
  link("l1", 5, kWs, ", published_at, server_version", ", 86400000, 9");
  EXPECT_EQ(text_of(workspace_booking_links_list(runtime, *state, kWs)),
            R"([{"id":"l1","workspaceId":")" + kWs + R"(","publicId":"p-l1","title":"T","description":null,)"
            R"("durationMinutes":30,"status":"DRAFT","timezone":"UTC","createdByUserId":"u",)"
            R"("createdAt":"1970-01-01T00:00:00.000Z","updatedAt":"1970-01-01T00:00:00.005Z",)"
            R"("publishedAt":"1970-01-02T00:00:00.000Z","disabledAt":null,"deletedAt":null,"serverVersion":9}])");

  // A slot written without the calendar column reads it as shown.
  exec_sql(conn, "INSERT INTO workspace_booking_availability_slots(id, workspace_id, booking_link_id, created_by_user_id, "
                 "status, recurrence_kind, timezone, weekday, local_start_time, local_end_time, recurrence_starts_on, "
                 "created_at, updated_at) VALUES ('s1', '" + kWs + "', 'l1', 'u', 'ACTIVE', 'WEEKLY', "
                 "'Europe/Stockholm', 1, '09:00', '17:00', '2024-01-01', 0, 0)");
  // The insert names no server_version either, and the answer has 0 for it. This weekly slot has a
  // weekday and local times and no instants, so startsAt and endsAt are written as null and not
  // left out.
  EXPECT_EQ(text_of(workspace_booking_availability_slots_list(runtime, *state, kWs)),
            R"([{"id":"s1","workspaceId":")" + kWs + R"(","bookingLinkId":"l1","createdByUserId":"u",)"
            R"("status":"ACTIVE","recurrenceKind":"WEEKLY","timezone":"Europe/Stockholm","startsAt":null,)"
            R"("endsAt":null,"weekday":1,"localStartTime":"09:00","localEndTime":"17:00",)"
            R"("recurrenceStartsOn":"2024-01-01","recurrenceEndsOn":null,"createdAt":"1970-01-01T00:00:00.000Z",)"
            R"("updatedAt":"1970-01-01T00:00:00.000Z","deletedAt":null,"serverVersion":0,)"
            R"("showInSharedCalendar":true}])");

  // The start ends in 22:13:20.123Z, and the helper's 30 minutes put the end at 22:43:20.123Z. The
  // stored updated_at of -1 reads as the last millisecond of 1969.
  booking("b1", 1700000000123);
  // One text serves both commands: the list wraps it in brackets and the detail puts it under
  // "booking". A difference between the two ways of writing a booking would fail one of the checks
  // below.
  const std::string booking_text =
      R"({"id":"b1","workspaceId":")" + kWs + R"(","bookingLinkId":"l","availabilitySlotId":"s","publicId":"p-b1",)"
      R"("status":"CONFIRMED","startsAt":"2023-11-14T22:13:20.123Z","endsAt":"2023-11-14T22:43:20.123Z",)"
      R"("timezone":"UTC","customer":{"name":"Ann","email":"a@x.se","phone":"","company":"Co"},)"
      R"("customerEmailNormalized":"a@x.se","bookingLinkTitleSnapshot":"Intro",)"
      R"("bookingLinkDurationMinutesSnapshot":30,"slotCreatedByUserId":null,"linkCreatedByUserId":"u",)"
      R"("createdAt":"1970-01-01T00:00:00.000Z","updatedAt":"1969-12-31T23:59:59.999Z","cancelledAt":null,)"
      R"("deletedAt":null,"serverVersion":4})";
  EXPECT_EQ(text_of(workspace_confirmed_bookings_list(runtime, *state, kWs)), "[" + booking_text + "]");
  // This has to run before the answers are inserted. It shows that a booking without answers gets
  // an empty array, not null or a missing key.
  EXPECT_EQ(text_of(workspace_confirmed_booking_detail(runtime, *state, kWs, "b1")),
            R"({"booking":)" + booking_text + R"(,"answers":[]})");

  // The rows go in as a2, a1, a0, a9 so that insertion order cannot pass for the right order. a1
  // and a2 share order index 0 and are split by id, while a0 has index 5 and comes last in spite
  // of its smaller id. a9 belongs to booking b2 and must not appear.
  exec_sql(conn, "INSERT INTO workspace_booking_answers(id, workspace_id, booking_id, question_id, "
                 "question_label_snapshot, question_type_snapshot, required_snapshot, answer_text, "
                 "order_index_snapshot, created_at, server_version) VALUES "
                 "('a2', '" + kWs + "', 'b1', NULL, 'Name', 'SHORT_TEXT', 0, 'Ann', 0, 0, 1), "
                 "('a1', '" + kWs + "', 'b1', 'q1', 'Mail', 'EMAIL', 1, 'a@x.se', 0, 0, 1), "
                 "('a0', '" + kWs + "', 'b1', 'q0', 'Later', 'EMAIL', 1, 'x', 5, 0, 1), "
                 "('a9', '" + kWs + "', 'b2', 'q0', 'Other', 'EMAIL', 1, 'x', 0, 0, 1)");
  const auto detail = workspace_confirmed_booking_detail(runtime, *state, kWs, "b1");
  ASSERT_TRUE(detail) << detail.error();
  // An ASSERT, because the checks below index up to answers[2].
  ASSERT_EQ(detail->answers.size(), 3u);
  EXPECT_EQ(tovemar::json::to_text(detail->answers[1]).value(),
            R"({"id":"a2","workspaceId":")" + kWs + R"(","bookingId":"b1","questionId":null,)"
            R"("questionLabelSnapshot":"Name","questionTypeSnapshot":"SHORT_TEXT","requiredSnapshot":false,)"
            R"("answerText":"Ann","orderIndexSnapshot":0,"createdAt":"1970-01-01T00:00:00.000Z","serverVersion":1})");
  // With a2 already checked in the middle, the joined ids of the first and last answers fix the
  // whole order as a1, a2, a0.
  EXPECT_EQ(detail->answers[0].id + detail->answers[2].id, "a1a0");
}

// In each of the three groups, a row that has to be filtered out is given the value that would
// sort it first. A lost filter therefore shows up at the head of the list.
TEST_F(BookingCommands, ListsComeInTheirOrderWithoutDeletedRows) {
  // Links: the most recently changed first, ties by id.
  link("lb", 5);
  // Same updated_at as lb but inserted after it, so la can come first only through the tie on id.
  link("la", 5);
  link("lc", 9);
  // ld is deleted and le is in another workspace. Both are newer than lc, whose 9 then leads la
  // and lb with 5.
  link("ld", 20, kWs, ", deleted_at", ", 1");
  link("le", 30, kSyncWsB);
  EXPECT_EQ(link_ids(kWs), (std::vector<std::string>{"lc", "la", "lb"}));

  // Slots: by start, a slot without one placed by its creation.
  slot("s10", "10", 0);
  // With no start, its creation at 5 places it between the starts 3 and 10. The other two have
  // creation times of 100 and 0, so sorting by creation alone would give the reverse of the
  // expected list.
  slot("s-none", "NULL", 5);
  slot("s3", "3", 100);
  slot("s-deleted", "1", 0);
  // deleted_at is set to 0 on purpose: a slot counts as deleted when the column is not NULL, even
  // if the instant is zero.
  exec_sql(conn, "UPDATE workspace_booking_availability_slots SET deleted_at = 0 WHERE id = 's-deleted'");
  std::vector<std::string> slots;
  const auto slot_list = workspace_booking_availability_slots_list(runtime, *state, kWs);
  for (const auto& s : slot_list.value()) slots.push_back(s.id);
  EXPECT_EQ(slots, (std::vector<std::string>{"s3", "s-none", "s10"}));

  // Bookings: by start, ties by id; cancelled ones included.
  booking("b2", 50);
  // The fourth argument is deleted_at and the fifth cancelled_at. b1 starts at 50 like b2 and is
  // inserted after it, so the expected b1, b2 rests on the id.
  booking("b1", 50, kWs, "NULL", "60");
  booking("b0", 70);
  booking("bx", 10, kWs, "99");
  std::vector<std::string> bookings;
  const auto booking_list = workspace_confirmed_bookings_list(runtime, *state, kWs);
  for (const auto& b : booking_list.value()) bookings.push_back(b.id);
  EXPECT_EQ(bookings, (std::vector<std::string>{"b1", "b2", "b0"}));
}

TEST_F(BookingCommands, TheGuardResolvesTheWorkspace) {
  // These rows exist in kWs so that the empty answers and refusals below come from how the
  // workspace is resolved, not from an empty database.
  link("l1", 1);
  booking("b1", 1);
  // Surrounding white space is trimmed; the records carry the trimmed id.
  const auto padded = workspace_booking_links_list(runtime, *state, "  " + kWs + "\t");
  ASSERT_TRUE(padded) << padded.error();
  ASSERT_EQ(padded->size(), 1u);
  EXPECT_EQ(padded->at(0).workspace_id, kWs);

  // Blank is the local workspace, which holds no booking rows.
  for (const std::string blank : {"", "  "}) {
    // Nothing to read has three forms: null for the single settings record, [] for a list, and an
    // error for the detail. b1 exists, but in kWs, so the blank workspace does not find it.
    EXPECT_EQ(text_of(workspace_booking_settings_get(runtime, *state, blank)), "null");
    EXPECT_EQ(text_of(workspace_booking_questions_list(runtime, *state, blank)), "[]");
    EXPECT_EQ(text_of(workspace_booking_links_list(runtime, *state, blank)), "[]");
    EXPECT_EQ(text_of(workspace_booking_availability_slots_list(runtime, *state, blank)), "[]");
    EXPECT_EQ(text_of(workspace_confirmed_bookings_list(runtime, *state, blank)), "[]");
    EXPECT_EQ(text_of(workspace_confirmed_booking_detail(runtime, *state, blank, "b1")),
              "error: bookings.error.notFound");
  }
  // A workspace the account may not use reads nothing.
  for (const std::string& denied : {std::string(kSyncWsB), kWs.substr(0, 35), std::string("Default")}) {
    // The denied ids are a workspace that this test does not catalog, kWs cut to its first 35
    // characters, and a plain word. The shortened id shows that a prefix is not enough. The detail
    // answers with the guard's error and not with notFound.
    EXPECT_EQ(text_of(workspace_booking_settings_get(runtime, *state, denied)), "error: workspace_access_denied");
    EXPECT_EQ(text_of(workspace_booking_links_list(runtime, *state, denied)), "error: workspace_access_denied");
    EXPECT_EQ(text_of(workspace_confirmed_booking_detail(runtime, *state, denied, "b1")),
              "error: workspace_access_denied");
  }
}

TEST_F(BookingCommands, TheDetailFindsOnlyALiveBookingOfTheWorkspace) {
  // Gives the account access to the second workspace. Without it the last check would be refused,
  // as in the test above, and "theirs" could not be shown to exist.
  catalog(kSyncWsB);
  booking("b1", 1);
  booking("gone", 1, kWs, "5");
  booking("cancelled", 1, kWs, "NULL", "1700000000123");
  booking("theirs", 1, kSyncWsB);
  // Unlike the workspace id, the booking id is matched exactly: spaces are not trimmed and case
  // counts. "gone" is deleted, and "theirs" lives in the other workspace.
  for (const std::string id : {" b1", "b1 ", "B1", "gone", "theirs", ""}) {
    EXPECT_EQ(text_of(workspace_confirmed_booking_detail(runtime, *state, kWs, id)), "error: bookings.error.notFound")
        << id;
  }
  // A cancelled booking is still live for the detail; only a deleted one is hidden.
  const auto cancelled = workspace_confirmed_booking_detail(runtime, *state, kWs, "cancelled");
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ(cancelled->booking.cancelled_at, "2023-11-14T22:13:20.123Z");
  EXPECT_TRUE(workspace_confirmed_booking_detail(runtime, *state, kSyncWsB, "theirs"));
}

// Each command meets one value of the wrong storage class and must name its column in the error.
// The column numbers count from 0 in the order of the record's keys, so duration_minutes, the
// sixth, is column 5.
TEST_F(BookingCommands, AStoredValueOfTheWrongClassFailsTheWholeList) {
  link("good", 1);
  // INTEGER affinity keeps text that does not read as a number.
  link("bad", 2);
  // The other link, "good", is still readable, yet the answer is the error alone and not a shorter
  // list.
  exec_sql(conn, "UPDATE workspace_booking_links SET duration_minutes = 'long' WHERE id = 'bad'");
  EXPECT_EQ(text_of(workspace_booking_links_list(runtime, *state, kWs)),
            "error: DB booking links row parse failed: column 5 (duration_minutes) holds text, expected integer");

  exec_sql(conn, "INSERT INTO workspace_booking_settings(workspace_id, display_name, cancellation_mode, created_at, "
                 "updated_at) VALUES ('" + kWs + "', 'B', 'M', 'then', 0)");
  // The settings and the booking of the detail are single records and report "query failed", where
  // the lists report "row parse failed".
  EXPECT_EQ(text_of(workspace_booking_settings_get(runtime, *state, kWs)),
            "error: DB booking settings query failed: column 3 (created_at) holds text, expected integer");

  booking("b1", 1);
  // SQLite does not convert a blob to suit a column's declared type, so the value stays a blob and
  // is refused where text is expected.
  exec_sql(conn, "UPDATE workspace_confirmed_bookings SET customer_phone = x'00ff' WHERE id = 'b1'");
  EXPECT_EQ(text_of(workspace_confirmed_bookings_list(runtime, *state, kWs)),
            "error: DB confirmed bookings row parse failed: column 11 (customer_phone) holds blob, expected text");
  EXPECT_EQ(text_of(workspace_confirmed_booking_detail(runtime, *state, kWs, "b1")),
            "error: DB confirmed booking detail query failed: column 11 (customer_phone) holds blob, expected text");
  // The booking must read again before its answers can be reached. Otherwise the next check would
  // stop at the phone column once more.
  exec_sql(conn, "UPDATE workspace_confirmed_bookings SET customer_phone = '' WHERE id = 'b1'");
  // 1.5 cannot become an integer without loss, so SQLite keeps it as a real. The booking itself is
  // good here, but one bad answer fails the whole detail.
  exec_sql(conn, "INSERT INTO workspace_booking_answers(id, workspace_id, booking_id, question_label_snapshot, "
                 "question_type_snapshot, answer_text, created_at) VALUES ('a', '" + kWs + "', 'b1', 'L', 'T', 'x', 1.5)");
  EXPECT_EQ(text_of(workspace_confirmed_booking_detail(runtime, *state, kWs, "b1")),
            "error: DB booking answers row parse failed: column 9 (created_at) holds real, expected integer");

  exec_sql(conn, "INSERT INTO workspace_booking_questions(id, workspace_id, label, question_type, created_by_user_id, "
                 "created_at, updated_at, order_index) VALUES ('q', '" + kWs + "', 'L', 'T', 'u', 0, 0, '1st')");
  EXPECT_EQ(text_of(workspace_booking_questions_list(runtime, *state, kWs)),
            "error: DB booking questions row parse failed: column 7 (order_index) holds text, expected integer");
  // The inner quotes are needed because slot() pastes starts_at into the SQL unquoted.
  slot("s", "'noon'", 0);
  EXPECT_EQ(text_of(workspace_booking_availability_slots_list(runtime, *state, kWs)),
            "error: DB booking slots row parse failed: column 7 (starts_at) holds text, expected integer");
}

}  // namespace
}  // namespace tovemar::booking
