// The booking appliers: how each member is read by its column's kind, the
// defaults a missing or unreadable member takes, the whole-row replacement,
// and the statement failure that is an applier's only error.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "features/booking/booking_appliers.h"
#include "support/sqlite_helpers.h"
#include "sync/sync_fixture.h"

namespace tovemar::booking {
namespace {

using nlohmann::json;
using testing::exec_sql;
using testing::query_value;
using testing::table_columns;

// The appliers get this as the time to fall back on. No change in these tests sends 777 itself, so
// a 777 in created_at, updated_at, starts_at or ends_at shows that the default was taken and not a
// member's value.
constexpr std::int64_t kFallback = 777;

// The helpers read stored rows back through SQL's own quote(), so one string comparison checks the
// value and its storage type together: 1234 is an integer, '42' a text, NULL a null.
class BookingAppliers : public testing::SyncFixture {
 protected:
  // quote() tells text from integer from NULL.
  std::string quoted(const std::string& table, const std::string& column, const std::string& key = "id = 'x'") {
    // The column is pasted into the SELECT unescaped, so a caller may pass a whole expression such
    // as id || workspace_id. A concatenation is quoted once, as one text: 'xws'. Since quote()
    // turns a null into the text NULL, a null column is not mistaken for a missing row.
    return query_value(conn, "SELECT quote(" + column + ") FROM " + table + " WHERE " + key).value_or("<no row>");
  }
  // Every column of a row as "name=quote(value)", in the table's order.
  std::string whole_row(const std::string& table, const std::string& key) {
    std::string select;
    // Reading the columns from the table itself means that a column missing from an expected row
    // makes the comparison fail instead of passing unnoticed.
    for (const auto& column : table_columns(conn, table)) {
      // For the columns id and workspace_id this builds 'id=' || quote(id) || ' ' ||
      // 'workspace_id=' || quote(workspace_id), which reads back as id='x' workspace_id='ws'.
      // Without quote(), a single null column would turn the whole concatenation into NULL.
      select += (select.empty() ? "" : " || ' ' || ") + std::string("'") + column + "=' || quote(" + column + ")";
    }
    return query_value(conn, "SELECT " + select + " FROM " + table + " WHERE " + key).value_or("<no row>");
  }
  // Applies one change to row x and returns one column of it, or an expression over several. A
  // failed apply is reported but does not stop the remaining cases.
  std::string link_column(const json& change, const std::string& column) {
    // Starting from an empty table makes the apply an insert, so the value read back cannot be
    // left over from the case before.
    exec_sql(conn, "DELETE FROM workspace_booking_links");
    const auto r = apply_booking_link_change(conn, "ws", "x", change, std::nullopt, kFallback);
    EXPECT_TRUE(r) << r.error();
    return quoted("workspace_booking_links", column);
  }
};

TEST_F(BookingAppliers, MembersAreReadByTheKindOfTheirColumn) {
  struct Case {
    json change;
    // Either a column name or an SQL expression: the identity case uses id || workspace_id to
    // check both columns at once.
    const char* column;
    // The value in quote() form, so '42' with its quotes means that the number was stored as text,
    // while 1234 without them means an integer.
    const char* stored;
  };
  // What an unreadable member becomes depends on its column: created_at takes the fallback 777,
  // the nullable published_at takes NULL, duration_minutes takes 30. A missing updatedAt takes
  // createdAt, here 5. Fractions below a millisecond are cut, not rounded: 1.234567 s gives 1234.
  // Offsets are taken off: 02:00:01+02:00 is 00:00:01 UTC, so 1000. A JSON float is refused even
  // when whole, as 1234.0 and 45.0 show, and surrounding spaces are accepted for instants but not
  // for integers.
  const Case cases[] = {
      // Instants: integers, integer texts (trimmed), RFC 3339 with any offset.
      {{{"createdAt", 1234}}, "created_at", "1234"},
      {{{"createdAt", "1234"}}, "created_at", "1234"},
      {{{"createdAt", " 1234 "}}, "created_at", "1234"},
      {{{"createdAt", "1970-01-01T00:00:01.234567Z"}}, "created_at", "1234"},
      {{{"createdAt", "1970-01-01T02:00:01+02:00"}}, "created_at", "1000"},
      {{{"createdAt", 1234.0}}, "created_at", "777"},
      {{{"createdAt", true}}, "created_at", "777"},
      {{{"createdAt", "soon"}}, "created_at", "777"},
      {{{"createdAt", ""}}, "created_at", "777"},
      {{{"createdAt", 5}}, "updated_at", "5"},
      {{{"createdAt", 5}, {"updatedAt", 9}}, "updated_at", "9"},
      {{{"publishedAt", "later"}}, "published_at", "NULL"},
      {{{"disabledAt", "2024-01-01T00:00:00Z"}}, "disabled_at", "1704067200000"},
      // Integers: exact integer text only.
      {{{"durationMinutes", "45"}}, "duration_minutes", "45"},
      {{{"durationMinutes", " 45"}}, "duration_minutes", "30"},
      {{{"durationMinutes", 45.5}}, "duration_minutes", "30"},
      {{{"durationMinutes", 45.0}}, "duration_minutes", "30"},
      {{{"durationMinutes", -5}}, "duration_minutes", "-5"},
      {{{"serverVersion", "12"}}, "server_version", "12"},
      // Texts: numbers and booleans as their text; null is absent.
      {{{"title", 42}}, "title", "'42'"},
      {{{"title", true}}, "title", "'true'"},
      {{{"title", nullptr}}, "title", "''"},
      {{{"title", " padded "}}, "title", "' padded '"},
      {{{"description", ""}}, "description", "''"},
      {{{"description", nullptr}}, "description", "NULL"},
      {{{"description", json::array({"x"})}}, "description", "NULL"},
      // The object's own identity is never read.
      {{{"id", "other"}, {"workspaceId", "elsewhere"}}, "id || workspace_id", "'xws'"},
      {{{"deletedAt", 5}}, "deleted_at", "NULL"},
  };
  for (const auto& c : cases) EXPECT_EQ(link_column(c.change, c.column), c.stored) << c.change.dump() << " " << c.column;
}

TEST_F(BookingAppliers, FlagsAndNestedObjects) {
  struct Case {
    json change;
    const char* column;
    const char* stored;
  };
  // Works as link_column does, on the questions table: the row is deleted first, so that each case
  // sees the column's default and not the previous value.
  auto question = [&](const json& change, const std::string& column) {
    exec_sql(conn, "DELETE FROM workspace_booking_questions");
    EXPECT_TRUE(apply_booking_question_change(conn, "ws", "x", change, std::nullopt, kFallback));
    return quoted("workspace_booking_questions", column);
  };
  // The two flags have opposite defaults, required 0 and active 1, which tells a default from a
  // value read as false. The unreadable text "maybe" leaves active at 1, but 0.5 and
  // 18446744073709551615, which does not fit a signed 64-bit integer, store 0: those numbers count
  // as false, not as missing. A negative integer such as -2 counts as true.
  const Case flags[] = {
      {{{"required", "true"}}, "required", "1"}, {{{"required", 1}}, "required", "1"},
      {{{"required", "yes"}}, "required", "0"},  {{{"required", -2}}, "required", "1"},
      {json::object(), "required", "0"},         {{{"active", "maybe"}}, "active", "1"},
      {{{"active", 0}}, "active", "0"},          {{{"active", 0.5}}, "active", "0"},
      {{{"active", "false"}}, "active", "0"},    {{{"active", 18446744073709551615ULL}}, "active", "0"},
      {json::object(), "question_type", "'SHORT_TEXT'"},
      {{{"orderIndex", "-3"}}, "order_index", "-3"},
  };
  for (const auto& c : flags) EXPECT_EQ(question(c.change, c.column), c.stored) << c.change.dump();

  // Settings have one row per workspace and no id of their own, hence the different key and an
  // applier that takes neither an id nor a deletion time.
  auto settings = [&](const json& change) {
    exec_sql(conn, "DELETE FROM workspace_booking_settings");
    EXPECT_TRUE(apply_booking_settings_change(conn, "ws", change, kFallback));
    return quoted("workspace_booking_settings", "display_name || '|' || cancellation_mode", "workspace_id = 'ws'");
  };
  EXPECT_EQ(settings(json::object()), "'Bookings|CONTACT_COMPANY_ONLY'");
  // The mode is read only from inside an object. A plain text in the policy's place is ignored,
  // and the default mode is stored.
  EXPECT_EQ(settings({{"cancellationPolicy", "STRICT"}}), "'Bookings|CONTACT_COMPANY_ONLY'");
  EXPECT_EQ(settings({{"cancellationPolicy", json::object()}}), "'Bookings|CONTACT_COMPANY_ONLY'");
  EXPECT_EQ(settings({{"cancellationPolicy", {{"mode", nullptr}}}}), "'Bookings|CONTACT_COMPANY_ONLY'");
  // A numeric mode follows the rule for texts and is stored as its digits.
  EXPECT_EQ(settings({{"displayName", "Us"}, {"cancellationPolicy", {{"mode", 3}}}}), "'Us|3'");
  // The array form of the policy is not an object: its mode is not read.
  EXPECT_EQ(settings({{"cancellationPolicy", {"STRICT"}}}), "'Bookings|CONTACT_COMPANY_ONLY'");

  // A booking without a customer, and one with a start but no end.
  ASSERT_TRUE(apply_confirmed_booking_change(conn, "ws", "x", {{"startsAt", 5000}}, std::nullopt, kFallback));
  // The customer columns must be empty texts here: a null in any of them would make the whole
  // concatenation NULL. The missing end takes the fallback 777 even though the start is 5000; it
  // is not derived from the start.
  EXPECT_EQ(quoted("workspace_confirmed_bookings",
                   "customer_name || customer_email || customer_phone || customer_company || '|' || starts_at || '|' "
                   "|| ends_at || '|' || status || '|' || booking_link_duration_minutes_snapshot || '|' || "
                   "IFNULL(slot_created_by_user_id, 'null')"),
            "'|5000|777|CONFIRMED|30|null'");
  ASSERT_TRUE(apply_confirmed_booking_change(conn, "ws", "x",
                                             {{"customer", {{"name", "Ann"}, {"phone", 46}, {"company", nullptr}}},
                                              {"customerEmailNormalized", " A@X "}},
                                             std::nullopt, kFallback));
  // The missing email and the null company both become empty texts, and the phone number 46
  // becomes the text 46. The normalized email is stored exactly as sent, with its spaces and
  // capitals.
  EXPECT_EQ(quoted("workspace_confirmed_bookings",
                   "customer_name || '|' || customer_email || '|' || customer_phone || '|' || customer_company || '|' "
                   "|| customer_email_normalized || '|' || starts_at || '|' || ends_at"),
            "'Ann||46|| A@X |777|777'");

  ASSERT_TRUE(apply_booking_slot_change(conn, "ws", "x", json::object(), 12, kFallback));
  // The 12 is the deletion time passed as an argument. Unlike a confirmed booking, a slot without
  // a start keeps NULL there instead of the fallback, so these nullable columns need a quote() of
  // their own inside the concatenation.
  EXPECT_EQ(quoted("workspace_booking_availability_slots",
                   "status || '|' || recurrence_kind || '|' || timezone || '|' || show_in_shared_calendar || '|' || "
                   "deleted_at || '|' || quote(starts_at) || quote(weekday) || quote(local_start_time)"),
            "'ACTIVE|NONE|UTC|1|12|NULLNULLNULL'");
  ASSERT_TRUE(apply_booking_slot_change(conn, "ws", "x", {{"showInSharedCalendar", false}, {"weekday", 9}}, std::nullopt,
                                        kFallback));
  // The row still held deleted_at 12 from the apply before; passing no deletion time clears it.
  // The weekday 9 is stored as given.
  EXPECT_EQ(quoted("workspace_booking_availability_slots", "show_in_shared_calendar || '|' || weekday || '|' || "
                                                           "quote(deleted_at)"),
            "'0|9|NULL'");

  ASSERT_TRUE(apply_booking_answer_change(conn, "ws", "x", {{"answerText", "hi"}}, kFallback));
  // An answer without a question keeps a null question_id, while its snapshots of the question's
  // type and required flag take the same defaults as a question row.
  EXPECT_EQ(quoted("workspace_booking_answers",
                   "quote(question_id) || '|' || question_type_snapshot || '|' || required_snapshot || '|' || "
                   "created_at"),
            "'NULL|SHORT_TEXT|0|777'");
}

TEST_F(BookingAppliers, ARowIsReplacedWhole) {
  // An empty object writes a row of defaults.
  ASSERT_TRUE(apply_booking_link_change(conn, "ws", "x", json::object(), std::nullopt, kFallback));
  // The nullable columns are quoted inside the expression so that a null prints as NULL instead of
  // swallowing the whole result. The outer quote() then doubles the inner quotes, so the
  // description d appears as ''d''.
  const std::string all = "public_id || '|' || title || '|' || quote(description) || '|' || duration_minutes || '|' "
                          "|| status || '|' || timezone || '|' || created_by_user_id || '|' || quote(published_at) || "
                          "'|' || quote(disabled_at) || '|' || quote(deleted_at) || '|' || created_at || '|' || "
                          "updated_at || '|' || server_version";
  EXPECT_EQ(quoted("workspace_booking_links", all), "'||NULL|30|DRAFT|UTC||NULL|NULL|NULL|777|777|0'");

  // Fills the row with values other than the defaults, deletion time 100 included, so that the
  // next apply has something to reset.
  ASSERT_TRUE(apply_booking_link_change(conn, "ws", "x",
                                        {{"publicId", "p"}, {"title", "Full"}, {"description", "d"},
                                         {"durationMinutes", 60}, {"status", "PUBLISHED"}, {"publishedAt", 1},
                                         {"createdAt", 2}, {"updatedAt", 3}, {"serverVersion", 7}},
                                        100, kFallback));
  EXPECT_EQ(quoted("workspace_booking_links", all), "'p|Full|''d''|60|PUBLISHED|UTC||1|NULL|100|2|3|7'");
  // Only the title: every other column back to its default, the version
  // lower than the stored one all the same.
  ASSERT_TRUE(apply_booking_link_change(conn, "ws", "x", {{"title", "Only"}, {"serverVersion", 3}}, std::nullopt, 55));
  // That apply passed 55 instead of 777 as the fallback. Both times reading 55 shows that the
  // stored creation time 2 was not carried over, and the deletion time 100 is back to NULL.
  EXPECT_EQ(quoted("workspace_booking_links", all), "'|Only|NULL|30|DRAFT|UTC||NULL|NULL|NULL|55|55|3'");

  // A row with that id in another workspace moves to the argument's.
  ASSERT_TRUE(apply_booking_link_change(conn, "other", "x", {{"workspaceId", "ws"}}, std::nullopt, kFallback));
  // The id alone decides which row is replaced. The workspace comes from the argument, and the
  // change's own workspaceId, ws, is ignored.
  EXPECT_EQ(quoted("workspace_booking_links", "workspace_id"), "'other'");
}

TEST_F(BookingAppliers, AStatementFailureIsTheAppliersError) {
  // The empty object stores an empty public id, not a null. That matters for the collision below,
  // because SQLite's unique indexes treat nulls as distinct from one another.
  ASSERT_TRUE(apply_booking_link_change(conn, "ws", "a", json::object(), std::nullopt, kFallback));
  // Both without a public id: the second collides on the workspace's index.
  EXPECT_EQ(apply_booking_link_change(conn, "ws", "b", json::object(), std::nullopt, kFallback).error(),
            "DB booking link upsert failed: UNIQUE constraint failed: workspace_booking_links.workspace_id, "
            "workspace_booking_links.public_id");
  // Another workspace may hold the same public id.
  EXPECT_TRUE(apply_booking_link_change(conn, "ws2", "b", json::object(), std::nullopt, kFallback));

  struct Case {
    const char* table;
    std::function<Status()> apply;
    const char* prefix;
  };
  // The lambdas below capture this by reference, so it has to outlive the loop that calls them.
  const json empty = json::object();
  // The five appliers other than the link's, whose failure the collision above has already shown.
  // Each has its own prefix, which names the kind of row that failed.
  const Case cases[] = {
      {"workspace_booking_settings", [&] { return apply_booking_settings_change(conn, "ws", empty, 1); },
       "DB booking settings upsert failed: "},
      {"workspace_booking_questions",
       [&] { return apply_booking_question_change(conn, "ws", "q", empty, std::nullopt, 1); },
       "DB booking question upsert failed: "},
      {"workspace_booking_availability_slots",
       [&] { return apply_booking_slot_change(conn, "ws", "s", empty, std::nullopt, 1); },
       "DB booking slot upsert failed: "},
      {"workspace_confirmed_bookings",
       [&] { return apply_confirmed_booking_change(conn, "ws", "c", empty, std::nullopt, 1); },
       "DB confirmed booking upsert failed: "},
      {"workspace_booking_answers", [&] { return apply_booking_answer_change(conn, "ws", "a", empty, 1); },
       "DB booking answer upsert failed: "},
  };
  for (const auto& c : cases) {
    // The trigger aborts the insert with a known message, so the applier's error can be compared
    // in full: its prefix followed by SQLite's text, injected.
    exec_sql(conn, std::string("CREATE TRIGGER refuse BEFORE INSERT ON ") + c.table +
                       " BEGIN SELECT RAISE(ABORT, 'injected'); END");
    const auto r = c.apply();
    ASSERT_FALSE(r) << c.table;
    EXPECT_EQ(r.error(), std::string(c.prefix) + "injected");
    // Trigger names are unique across the database, not per table, so the next case could not
    // create its own refuse while this one exists.
    exec_sql(conn, "DROP TRIGGER refuse");
  }
}

// Each member lands in its own column when it replaces a stored row: a
// member read under another key (the question's `type`, the nested policy
// and customer) or a column the conflict leaves as it was would show in the
// row.
TEST_F(BookingAppliers, EveryMemberReachesItsColumnOnAStoredRow) {
  using Apply = std::function<Status(const json&)>;
  struct Case {
    const char* table;
    const char* key;
    Apply apply;
    json change;
    const char* row;
  };
  // Adapts the four appliers that share one signature to the single-argument form the cases call,
  // with 12 as the deletion time. Settings and answers take no deletion time and so have their own
  // lambdas.
  const auto with_id = [&](auto applier) {
    // The applier is captured by value because the parameter is gone once with_id returns, while
    // the lambda lives on in the case.
    return [this, applier](const json& change) { return applier(conn, "ws", "x", change, 12, kFallback); };
  };
  // The expected rows follow the table's column order, as whole_row prints it; that is why
  // show_in_shared_calendar comes after server_version in the slot's row.
  const Case cases[] = {
      {"workspace_booking_settings", "workspace_id = 'ws'",
       [&](const json& change) { return apply_booking_settings_change(conn, "ws", change, kFallback); },
       {{"displayName", "Us"}, {"cancellationPolicy", {{"mode", "STRICT"}}}},
       "workspace_id='ws' display_name='Us' cancellation_mode='STRICT' created_at=6 updated_at=7 server_version=8"},
      {"workspace_booking_questions", "id = 'x'", with_id(apply_booking_question_change),
       {{"label", "L"}, {"description", "D"}, {"type", "LONG_TEXT"}, {"required", true}, {"active", false},
        {"orderIndex", 2}, {"updatedByUserId", "u2"}},
       "id='x' workspace_id='ws' label='L' description='D' question_type='LONG_TEXT' required=1 active=0 "
       "order_index=2 created_by_user_id='u1' updated_by_user_id='u2' deleted_at=12 created_at=6 updated_at=7 "
       "server_version=8"},
      {"workspace_booking_links", "id = 'x'", with_id(apply_booking_link_change),
       {{"publicId", "p"}, {"title", "T"}, {"description", "D"}, {"durationMinutes", 45}, {"status", "PUBLISHED"},
        {"timezone", "Europe/Stockholm"}, {"publishedAt", 3}, {"disabledAt", 4}},
       "id='x' workspace_id='ws' public_id='p' title='T' description='D' duration_minutes=45 status='PUBLISHED' "
       "timezone='Europe/Stockholm' created_by_user_id='u1' published_at=3 disabled_at=4 deleted_at=12 "
       "created_at=6 updated_at=7 server_version=8"},
      {"workspace_booking_availability_slots", "id = 'x'", with_id(apply_booking_slot_change),
       {{"bookingLinkId", "l1"}, {"status", "PAUSED"}, {"recurrenceKind", "WEEKLY"}, {"timezone", "Asia/Tokyo"},
        {"startsAt", 3}, {"endsAt", 4}, {"weekday", 5}, {"localStartTime", "09:00"}, {"localEndTime", "10:00"},
        {"recurrenceStartsOn", "2024-01-01"}, {"recurrenceEndsOn", "2024-02-01"}, {"showInSharedCalendar", false}},
       "id='x' workspace_id='ws' booking_link_id='l1' created_by_user_id='u1' status='PAUSED' "
       "recurrence_kind='WEEKLY' timezone='Asia/Tokyo' starts_at=3 ends_at=4 weekday=5 local_start_time='09:00' "
       "local_end_time='10:00' recurrence_starts_on='2024-01-01' recurrence_ends_on='2024-02-01' deleted_at=12 "
       "created_at=6 updated_at=7 server_version=8 show_in_shared_calendar=0"},
      {"workspace_confirmed_bookings", "id = 'x'", with_id(apply_confirmed_booking_change),
       {{"bookingLinkId", "l1"}, {"availabilitySlotId", "s1"}, {"publicId", "p"}, {"status", "CANCELLED"},
        {"startsAt", 3}, {"endsAt", 4}, {"timezone", "Asia/Tokyo"},
        {"customer", {{"name", "Ann"}, {"email", "a@x"}, {"phone", "46"}, {"company", "Co"}}},
        {"customerEmailNormalized", "a@x"}, {"bookingLinkTitleSnapshot", "T"},
        {"bookingLinkDurationMinutesSnapshot", 45}, {"slotCreatedByUserId", "u2"}, {"linkCreatedByUserId", "u3"},
        {"cancelledAt", 5}},
       "id='x' workspace_id='ws' booking_link_id='l1' availability_slot_id='s1' public_id='p' status='CANCELLED' "
       "starts_at=3 ends_at=4 timezone='Asia/Tokyo' customer_name='Ann' customer_email='a@x' customer_phone='46' "
       "customer_company='Co' customer_email_normalized='a@x' booking_link_title_snapshot='T' "
       "booking_link_duration_minutes_snapshot=45 slot_created_by_user_id='u2' link_created_by_user_id='u3' "
       "cancelled_at=5 deleted_at=12 created_at=6 updated_at=7 server_version=8"},
      {"workspace_booking_answers", "id = 'x'",
       [&](const json& change) { return apply_booking_answer_change(conn, "ws", "x", change, kFallback); },
       {{"bookingId", "b1"}, {"questionId", "q1"}, {"questionLabelSnapshot", "L"},
        {"questionTypeSnapshot", "LONG_TEXT"}, {"requiredSnapshot", true}, {"answerText", "A"},
        {"orderIndexSnapshot", 2}},
       "id='x' workspace_id='ws' booking_id='b1' question_id='q1' question_label_snapshot='L' "
       "question_type_snapshot='LONG_TEXT' required_snapshot=1 answer_text='A' order_index_snapshot=2 created_at=6 "
       "server_version=8"},
  };
  // The last three members are decoys: the rows must show x, ws and the argument's 12, never
  // other, elsewhere or 99. Members without a column in some table, such as createdByUserId for
  // the settings, are simply not stored there.
  const json common = {{"createdAt", 6}, {"updatedAt", 7}, {"serverVersion", 8}, {"createdByUserId", "u1"},
                       {"id", "other"}, {"workspaceId", "elsewhere"}, {"deletedAt", 99}};
  for (const auto& c : cases) {
    // Stores a row of defaults first, so that the second apply meets an existing row and goes
    // through the conflict branch of the upsert instead of a plain insert.
    ASSERT_TRUE(c.apply(json::object())) << c.table;
    // A fresh copy for each case, so that members merged in for one table do not leak into the
    // next.
    json change = common;
    change.update(c.change);
    const auto r = c.apply(change);
    ASSERT_TRUE(r) << c.table << ": " << r.error();
    EXPECT_EQ(whole_row(c.table, c.key), c.row);
  }
}

}  // namespace
}  // namespace tovemar::booking
