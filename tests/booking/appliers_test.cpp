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

constexpr std::int64_t kFallback = 777;

class BookingAppliers : public testing::SyncFixture {
 protected:
  // quote() tells text from integer from NULL.
  std::string quoted(const std::string& table, const std::string& column, const std::string& key = "id = 'x'") {
    return query_value(conn, "SELECT quote(" + column + ") FROM " + table + " WHERE " + key).value_or("<no row>");
  }
  std::string link_column(const json& change, const std::string& column) {
    exec_sql(conn, "DELETE FROM workspace_booking_links");
    const auto r = apply_booking_link_change(conn, "ws", "x", change, std::nullopt, kFallback);
    EXPECT_TRUE(r) << r.error();
    return quoted("workspace_booking_links", column);
  }
};

TEST_F(BookingAppliers, MembersAreReadByTheKindOfTheirColumn) {
  struct Case {
    json change;
    const char* column;
    const char* stored;
  };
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
  auto question = [&](const json& change, const std::string& column) {
    exec_sql(conn, "DELETE FROM workspace_booking_questions");
    EXPECT_TRUE(apply_booking_question_change(conn, "ws", "x", change, std::nullopt, kFallback));
    return quoted("workspace_booking_questions", column);
  };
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

  auto settings = [&](const json& change) {
    exec_sql(conn, "DELETE FROM workspace_booking_settings");
    EXPECT_TRUE(apply_booking_settings_change(conn, "ws", change, kFallback));
    return quoted("workspace_booking_settings", "display_name || '|' || cancellation_mode", "workspace_id = 'ws'");
  };
  EXPECT_EQ(settings(json::object()), "'Bookings|CONTACT_COMPANY_ONLY'");
  EXPECT_EQ(settings({{"cancellationPolicy", "STRICT"}}), "'Bookings|CONTACT_COMPANY_ONLY'");
  EXPECT_EQ(settings({{"cancellationPolicy", json::object()}}), "'Bookings|CONTACT_COMPANY_ONLY'");
  EXPECT_EQ(settings({{"cancellationPolicy", {{"mode", nullptr}}}}), "'Bookings|CONTACT_COMPANY_ONLY'");
  EXPECT_EQ(settings({{"displayName", "Us"}, {"cancellationPolicy", {{"mode", 3}}}}), "'Us|3'");
  // The array form of the policy is not an object: its mode is not read.
  EXPECT_EQ(settings({{"cancellationPolicy", {"STRICT"}}}), "'Bookings|CONTACT_COMPANY_ONLY'");

  // A booking without a customer, and one with a start but no end.
  ASSERT_TRUE(apply_confirmed_booking_change(conn, "ws", "x", {{"startsAt", 5000}}, std::nullopt, kFallback));
  EXPECT_EQ(quoted("workspace_confirmed_bookings",
                   "customer_name || customer_email || customer_phone || customer_company || '|' || starts_at || '|' "
                   "|| ends_at || '|' || status || '|' || booking_link_duration_minutes_snapshot || '|' || "
                   "IFNULL(slot_created_by_user_id, 'null')"),
            "'|5000|777|CONFIRMED|30|null'");
  ASSERT_TRUE(apply_confirmed_booking_change(conn, "ws", "x",
                                             {{"customer", {{"name", "Ann"}, {"phone", 46}, {"company", nullptr}}},
                                              {"customerEmailNormalized", " A@X "}},
                                             std::nullopt, kFallback));
  EXPECT_EQ(quoted("workspace_confirmed_bookings",
                   "customer_name || '|' || customer_email || '|' || customer_phone || '|' || customer_company || '|' "
                   "|| customer_email_normalized || '|' || starts_at || '|' || ends_at"),
            "'Ann||46|| A@X |777|777'");

  ASSERT_TRUE(apply_booking_slot_change(conn, "ws", "x", json::object(), 12, kFallback));
  EXPECT_EQ(quoted("workspace_booking_availability_slots",
                   "status || '|' || recurrence_kind || '|' || timezone || '|' || show_in_shared_calendar || '|' || "
                   "deleted_at || '|' || quote(starts_at) || quote(weekday) || quote(local_start_time)"),
            "'ACTIVE|NONE|UTC|1|12|NULLNULLNULL'");
  ASSERT_TRUE(apply_booking_slot_change(conn, "ws", "x", {{"showInSharedCalendar", false}, {"weekday", 9}}, std::nullopt,
                                        kFallback));
  EXPECT_EQ(quoted("workspace_booking_availability_slots", "show_in_shared_calendar || '|' || weekday || '|' || "
                                                           "quote(deleted_at)"),
            "'0|9|NULL'");

  ASSERT_TRUE(apply_booking_answer_change(conn, "ws", "x", {{"answerText", "hi"}}, kFallback));
  EXPECT_EQ(quoted("workspace_booking_answers",
                   "quote(question_id) || '|' || question_type_snapshot || '|' || required_snapshot || '|' || "
                   "created_at"),
            "'NULL|SHORT_TEXT|0|777'");
}

TEST_F(BookingAppliers, ARowIsReplacedWhole) {
  // An empty object writes a row of defaults.
  ASSERT_TRUE(apply_booking_link_change(conn, "ws", "x", json::object(), std::nullopt, kFallback));
  const std::string all = "public_id || '|' || title || '|' || quote(description) || '|' || duration_minutes || '|' "
                          "|| status || '|' || timezone || '|' || created_by_user_id || '|' || quote(published_at) || "
                          "'|' || quote(disabled_at) || '|' || quote(deleted_at) || '|' || created_at || '|' || "
                          "updated_at || '|' || server_version";
  EXPECT_EQ(quoted("workspace_booking_links", all), "'||NULL|30|DRAFT|UTC||NULL|NULL|NULL|777|777|0'");

  ASSERT_TRUE(apply_booking_link_change(conn, "ws", "x",
                                        {{"publicId", "p"}, {"title", "Full"}, {"description", "d"},
                                         {"durationMinutes", 60}, {"status", "PUBLISHED"}, {"publishedAt", 1},
                                         {"createdAt", 2}, {"updatedAt", 3}, {"serverVersion", 7}},
                                        100, kFallback));
  EXPECT_EQ(quoted("workspace_booking_links", all), "'p|Full|''d''|60|PUBLISHED|UTC||1|NULL|100|2|3|7'");
  // Only the title: every other column back to its default, the version
  // lower than the stored one all the same.
  ASSERT_TRUE(apply_booking_link_change(conn, "ws", "x", {{"title", "Only"}, {"serverVersion", 3}}, std::nullopt, 55));
  EXPECT_EQ(quoted("workspace_booking_links", all), "'|Only|NULL|30|DRAFT|UTC||NULL|NULL|NULL|55|55|3'");

  // A row with that id in another workspace moves to the argument's.
  ASSERT_TRUE(apply_booking_link_change(conn, "other", "x", {{"workspaceId", "ws"}}, std::nullopt, kFallback));
  EXPECT_EQ(quoted("workspace_booking_links", "workspace_id"), "'other'");
}

TEST_F(BookingAppliers, AStatementFailureIsTheAppliersError) {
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
  const json empty = json::object();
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
    exec_sql(conn, std::string("CREATE TRIGGER refuse BEFORE INSERT ON ") + c.table +
                       " BEGIN SELECT RAISE(ABORT, 'injected'); END");
    const auto r = c.apply();
    ASSERT_FALSE(r) << c.table;
    EXPECT_EQ(r.error(), std::string(c.prefix) + "injected");
    exec_sql(conn, "DROP TRIGGER refuse");
  }
}

}  // namespace
}  // namespace tovemar::booking
