// The booking mirror through tovemar-headless: a bootstrap page carrying the
// six booking arrays (object and array forms, optional keys absent and null,
// instants as numbers and as text) read back by the six commands as exact
// answer lines, the entries' argument errors, and bootstraps killed at
// random points that never leave a half-applied set of booking rows.
#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db_test_support.h"
#include "support/headless.h"
#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"
#include "sync/fake_bootstrap_backend.h"

namespace tovemar::booking {
namespace {

using nlohmann::json;
using testing::FakeBootstrapBackend;
using testing::FakeReply;
using testing::HeadlessProcess;
using testing::TempDir;

// The database file of the user "abc".
constexpr const char* kAbcFile = "tovemar-user-ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.sqlite3";
constexpr const char* kWs = "0b7f5c2e-1d2a-4f3e-9a8b-7c6d5e4f3a2b";

class BookingHeadless : public ::testing::Test {
 protected:
  std::filesystem::path user_db() const { return home / ".local/share/cloud.oderin.tovemar" / kAbcFile; }

  // "abc" signed in on its own database with kWs accessible and active.
  std::unique_ptr<HeadlessProcess> start(bool prepare) {
    auto host = std::make_unique<HeadlessProcess>(home.path().string(), std::map<std::string, std::string>{{"TZ", "UTC"}});
    host->send_line(json{{"id", "start"}, {"cmd", "db_check_recovery"}, {"args", json::object()}}.dump());
    EXPECT_TRUE(host->wait_answer("start", std::chrono::minutes(3))["ok"].get<bool>());
    ok(*host, "db_use_user", {{"userId", "abc"}});
    if (prepare) {
      testing::exec_sql(user_db(), std::string("INSERT INTO workspace_server_catalog(account_user_id, workspace_id, "
                                               "access_state, first_seen_at, transition_generation) VALUES ('abc', '") +
                                       kWs + "', 'accessible', 1, 0)");
      ok(*host, "sync_settings_set", {{"patch", {{"syncEnabled", true}, {"activeWorkspaceId", kWs}}}});
      ok(*host, "auth_save_tokens",
         {{"input", {{"accessToken", "AT"}, {"refreshToken", "RT"}, {"deviceId", "dev-1"}, {"userId", "abc"}}}});
    }
    return host;
  }
  static json ok(HeadlessProcess& host, const std::string& cmd, const json& args = json::object()) {
    json a = host.call(cmd, args);
    EXPECT_EQ(a["ok"], true) << cmd << " " << args.dump() << " -> " << a.dump();
    return a.value("result", json());
  }
  // The answer line of a call exactly as the host wrote it.
  static std::string line_of(HeadlessProcess& host, const std::string& cmd, const json& args) {
    static int n = 0;
    const std::string id = "raw-" + std::to_string(++n);
    host.send_line(json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    while (auto line = host.read_protocol_line()) {
      if (line->starts_with("{\"id\":\"" + id + "\"")) return *line;
    }
    return "<no answer>";
  }
  std::string text(const std::string& sql) { return testing::query_text(user_db(), sql).value_or("<null>"); }

  TempDir home;
  FakeBootstrapBackend pages;
};

json ws_row(json fields) {
  fields["workspaceId"] = kWs;
  return fields;
}

TEST_F(BookingHeadless, ABootstrappedMirrorReadsBackThroughTheSixCommands) {
  auto host = start(true);
  const std::string ws = kWs;
  const json snapshot = {
      {"bookingSettings",
       {ws_row({{"displayName", "Book"}, {"cancellationPolicy", {{"mode", "FLEXIBLE"}}},
                {"createdAt", 1700000000123LL}, {"updatedAt", "2023-11-14T22:13:21Z"}, {"serverVersion", 3}})}},
      {"bookingQuestions",
       {json::array({"q1", ws, "Name", nullptr, "SHORT_TEXT", true, false, 2, "u", nullptr,
                     "2024-01-01T00:00:00+01:00", 0, nullptr, 1})}},
      {"bookingLinks",
       {ws_row({{"id", "l1"}, {"publicId", "pub"}, {"title", "Intro"}, {"durationMinutes", 45},
                {"status", "PUBLISHED"}, {"timezone", "Europe/Stockholm"}, {"createdByUserId", "u"},
                {"createdAt", 1000}, {"updatedAt", 2000}, {"publishedAt", "1970-01-01T00:00:01.5Z"},
                {"serverVersion", 4}}),
        ws_row({{"id", "l2"}, {"publicId", "gone"}, {"title", "Old"}, {"description", nullptr},
                {"durationMinutes", 15}, {"status", "DISABLED"}, {"timezone", "UTC"}, {"createdByUserId", "u"},
                {"createdAt", 1}, {"updatedAt", 1}, {"deletedAt", 5}, {"serverVersion", 1}})}},
      {"bookingAvailabilitySlots",
       {json::array({"s1", ws, "l1", "u", "ACTIVE", "WEEKLY", "UTC", nullptr, nullptr, 3, "09:00", "10:00",
                     "2024-01-01", nullptr, 0, 0, nullptr, 2})}},
      {"confirmedBookings",
       {ws_row({{"id", "b1"}, {"bookingLinkId", "l1"}, {"availabilitySlotId", "s1"}, {"publicId", "bp1"},
                {"status", "CONFIRMED"}, {"startsAt", 1700000000123LL}, {"endsAt", "2023-11-14T23:13:20.123Z"},
                {"timezone", "UTC"}, {"customer", {{"name", "Ann"}, {"email", "Ann@X.se"}, {"phone", ""}, {"company", "Co"}}},
                {"customerEmailNormalized", "ann@x.se"}, {"bookingLinkTitleSnapshot", "Intro"},
                {"bookingLinkDurationMinutesSnapshot", 45}, {"slotCreatedByUserId", nullptr},
                {"linkCreatedByUserId", "u"}, {"createdAt", 0}, {"updatedAt", 0}, {"serverVersion", 6}}),
        json::array({"b2", ws, "l1", "s1", "bp2", "CANCELLED", 1700000000123LL, 1700000000124LL, "UTC",
                     json::array({"Bo", "bo@x.se", "1", ""}), "bo@x.se", "Intro", 45, "u", "u", 0, 0,
                     "1970-01-01T00:00:00.001Z", nullptr, 7})}},
      {"bookingAnswers",
       {ws_row({{"id", "a1"}, {"bookingId", "b1"}, {"questionLabelSnapshot", "Name"},
                {"questionTypeSnapshot", "SHORT_TEXT"}, {"requiredSnapshot", true}, {"answerText", "Ann"},
                {"orderIndexSnapshot", 0}, {"createdAt", 5}, {"serverVersion", 1}})}},
  };
  pages.push_reply(FakeReply{200, FakeBootstrapBackend::page(kWs, "c1", snapshot), {}});
  const json r = ok(*host, "sync_bootstrap_run", {{"backendUrl", pages.origin()}, {"force", false}});
  ASSERT_EQ(r["status"], "ok") << r.dump();
  const json counts = r["importedCounts"];
  EXPECT_EQ((std::vector<int>{counts["bookingSettings"], counts["bookingQuestions"], counts["bookingLinks"],
                              counts["bookingAvailabilitySlots"], counts["confirmedBookings"], counts["bookingAnswers"]}),
            (std::vector<int>{1, 1, 2, 1, 2, 1}));

  const json args = {{"workspaceId", ws}};
  auto expect_line = [&](const std::string& cmd, const json& a, const std::string& result) {
    const std::string line = line_of(*host, cmd, a);
    EXPECT_TRUE(line.starts_with("{\"id\":\"raw-")) << line;
    const auto at = line.find(",\"ok\":true,\"result\":");
    ASSERT_NE(at, std::string::npos) << cmd << " -> " << line;
    EXPECT_EQ(line.substr(at + 20), result + "}") << cmd;
  };
  expect_line("workspace_booking_settings_get", args,
              R"({"workspaceId":")" + ws + R"(","displayName":"Book","cancellationPolicy":{"mode":"FLEXIBLE"},)"
              R"("createdAt":"2023-11-14T22:13:20.123Z","updatedAt":"2023-11-14T22:13:21.000Z","serverVersion":3})");
  expect_line("workspace_booking_questions_list", args,
              R"([{"id":"q1","workspaceId":")" + ws + R"(","label":"Name","description":null,"type":"SHORT_TEXT",)"
              R"("required":true,"active":false,"orderIndex":2,"createdByUserId":"u","updatedByUserId":null,)"
              R"("createdAt":"2023-12-31T23:00:00.000Z","updatedAt":"1970-01-01T00:00:00.000Z","deletedAt":null,)"
              R"("serverVersion":1}])");
  expect_line("workspace_booking_links_list", args,
              R"([{"id":"l1","workspaceId":")" + ws + R"(","publicId":"pub","title":"Intro","description":null,)"
              R"("durationMinutes":45,"status":"PUBLISHED","timezone":"Europe/Stockholm","createdByUserId":"u",)"
              R"("createdAt":"1970-01-01T00:00:01.000Z","updatedAt":"1970-01-01T00:00:02.000Z",)"
              R"("publishedAt":"1970-01-01T00:00:01.500Z","disabledAt":null,"deletedAt":null,"serverVersion":4}])");
  expect_line("workspace_booking_availability_slots_list", args,
              R"([{"id":"s1","workspaceId":")" + ws + R"(","bookingLinkId":"l1","createdByUserId":"u",)"
              R"("status":"ACTIVE","recurrenceKind":"WEEKLY","timezone":"UTC","startsAt":null,"endsAt":null,)"
              R"("weekday":3,"localStartTime":"09:00","localEndTime":"10:00","recurrenceStartsOn":"2024-01-01",)"
              R"("recurrenceEndsOn":null,"createdAt":"1970-01-01T00:00:00.000Z",)"
              R"("updatedAt":"1970-01-01T00:00:00.000Z","deletedAt":null,"serverVersion":2,)"
              R"("showInSharedCalendar":true}])");
  const std::string b1 =
      R"({"id":"b1","workspaceId":")" + ws + R"(","bookingLinkId":"l1","availabilitySlotId":"s1","publicId":"bp1",)"
      R"("status":"CONFIRMED","startsAt":"2023-11-14T22:13:20.123Z","endsAt":"2023-11-14T23:13:20.123Z",)"
      R"("timezone":"UTC","customer":{"name":"Ann","email":"Ann@X.se","phone":"","company":"Co"},)"
      R"("customerEmailNormalized":"ann@x.se","bookingLinkTitleSnapshot":"Intro",)"
      R"("bookingLinkDurationMinutesSnapshot":45,"slotCreatedByUserId":null,"linkCreatedByUserId":"u",)"
      R"("createdAt":"1970-01-01T00:00:00.000Z","updatedAt":"1970-01-01T00:00:00.000Z","cancelledAt":null,)"
      R"("deletedAt":null,"serverVersion":6})";
  const std::string b2 =
      R"({"id":"b2","workspaceId":")" + ws + R"(","bookingLinkId":"l1","availabilitySlotId":"s1","publicId":"bp2",)"
      R"("status":"CANCELLED","startsAt":"2023-11-14T22:13:20.123Z","endsAt":"2023-11-14T22:13:20.124Z",)"
      R"("timezone":"UTC","customer":{"name":"Bo","email":"bo@x.se","phone":"1","company":""},)"
      R"("customerEmailNormalized":"bo@x.se","bookingLinkTitleSnapshot":"Intro",)"
      R"("bookingLinkDurationMinutesSnapshot":45,"slotCreatedByUserId":"u","linkCreatedByUserId":"u",)"
      R"("createdAt":"1970-01-01T00:00:00.000Z","updatedAt":"1970-01-01T00:00:00.000Z",)"
      R"("cancelledAt":"1970-01-01T00:00:00.001Z","deletedAt":null,"serverVersion":7})";
  expect_line("workspace_confirmed_bookings_list", args, "[" + b1 + "," + b2 + "]");
  expect_line("workspace_confirmed_booking_detail", {{"workspaceId", ws}, {"bookingId", "b1"}},
              R"({"booking":)" + b1 + R"(,"answers":[{"id":"a1","workspaceId":")" + ws +
                  R"(","bookingId":"b1","questionId":null,"questionLabelSnapshot":"Name",)"
                  R"("questionTypeSnapshot":"SHORT_TEXT","requiredSnapshot":true,"answerText":"Ann",)"
                  R"("orderIndexSnapshot":0,"createdAt":"1970-01-01T00:00:00.005Z","serverVersion":1}]})");
  expect_line("workspace_confirmed_booking_detail", {{"bookingId", "b2"}, {"workspaceId", ws}},
              R"({"booking":)" + b2 + R"(,"answers":[]})");
  // The local workspace has no settings.
  expect_line("workspace_booking_settings_get", {{"workspaceId", " "}}, "null");

  const json gone = host->call("workspace_confirmed_booking_detail", {{"workspaceId", ws}, {"bookingId", "b3"}});
  EXPECT_EQ(gone, (json{{"id", gone["id"]}, {"ok", false}, {"error", "bookings.error.notFound"}}));
  const json denied = host->call("workspace_booking_links_list", {{"workspaceId", "7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6"}});
  EXPECT_EQ(denied["error"], "workspace_access_denied");
}

TEST_F(BookingHeadless, ArgumentsAreReadInOrder) {
  auto host = start(false);
  struct Case {
    const char* cmd;
    json args;
    std::string error;
  };
  const Case cases[] = {
      {"workspace_booking_settings_get", json::object(),
       "invalid args `workspaceId` for command `workspace_booking_settings_get`: command "
       "workspace_booking_settings_get missing required key workspaceId"},
      {"workspace_booking_links_list", {{"workspaceId", 5}},
       "invalid args `workspaceId` for command `workspace_booking_links_list`: invalid type: integer `5`, expected a "
       "string"},
      {"workspace_booking_questions_list", {{"workspaceId", nullptr}},
       "invalid args `workspaceId` for command `workspace_booking_questions_list`: invalid type: null, expected a "
       "string"},
      {"workspace_booking_availability_slots_list", {{"bookingId", "b"}},
       "invalid args `workspaceId` for command `workspace_booking_availability_slots_list`: command "
       "workspace_booking_availability_slots_list missing required key workspaceId"},
      {"workspace_confirmed_bookings_list", json::object(),
       "invalid args `workspaceId` for command `workspace_confirmed_bookings_list`: command "
       "workspace_confirmed_bookings_list missing required key workspaceId"},
      // `workspaceId` is read before `bookingId`.
      {"workspace_confirmed_booking_detail", json::object(),
       "invalid args `workspaceId` for command `workspace_confirmed_booking_detail`: command "
       "workspace_confirmed_booking_detail missing required key workspaceId"},
      {"workspace_confirmed_booking_detail", {{"workspaceId", ""}},
       "invalid args `bookingId` for command `workspace_confirmed_booking_detail`: command "
       "workspace_confirmed_booking_detail missing required key bookingId"},
  };
  for (const auto& c : cases) {
    const json a = host->call(c.cmd, c.args);
    EXPECT_EQ(a["ok"], false) << c.cmd;
    EXPECT_EQ(a["error"], c.error) << c.cmd;
  }
  // Blank is the local workspace: empty lists, and nothing found.
  EXPECT_EQ(ok(*host, "workspace_booking_links_list", {{"workspaceId", ""}}), json::array());
  EXPECT_EQ(host->call("workspace_confirmed_booking_detail", {{"workspaceId", ""}, {"bookingId", "b"}})["error"],
            "bookings.error.notFound");
}

// Bootstraps killed at random points: after every restart the workspace
// holds the booking rows of exactly one snapshot, or none from before the
// first, and the file is sound.
TEST_F(BookingHeadless, KilledBootstrapsLeaveNoHalfAppliedBookingRows) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  constexpr int kPerPage = 40;
  constexpr int kPages = 4;
  std::atomic<int> round{0};
  pages.set_script([&](const std::string& token) {
    const int page = token.empty() ? 0 : std::stoi(token);
    const std::string r = std::to_string(round.load());
    json links = json::array();
    json answers = json::array();
    for (int i = 0; i < kPerPage; ++i) {
      const std::string n = std::to_string(page * kPerPage + i);
      links.push_back(ws_row({{"id", "l" + r + "-" + n}, {"publicId", "p" + n}, {"title", "round " + r},
                              {"durationMinutes", 30}, {"status", "PUBLISHED"}, {"timezone", "UTC"},
                              {"createdByUserId", "u"}, {"createdAt", 1}, {"updatedAt", 1}, {"serverVersion", 1}}));
      answers.push_back(json::array({"a" + r + "-" + n, kWs, "b", nullptr, "L", "T", false, "round " + r, i, 1, 1}));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(page * 3));
    const std::optional<std::string> next = page + 1 < kPages ? std::optional(std::to_string(page + 1)) : std::nullopt;
    return FakeReply{200,
                     FakeBootstrapBackend::page(kWs, round.load(), {{"bookingLinks", links}, {"bookingAnswers", answers}},
                                                next),
                     {}};
  });
  { auto host = start(true); }
  std::set<std::string> allowed = {"<null>"};
  std::uniform_int_distribution<int> delay(0, 150);
  for (int r = 1; r <= 8; ++r) {
    round = r;
    auto host = start(false);
    host->send_line(json{{"id", "boot"}, {"cmd", "sync_bootstrap_run"},
                         {"args", {{"backendUrl", pages.origin()}, {"force", true}, {"limit", kPerPage}}}}
                        .dump());
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
    host->kill_hard();
    allowed.insert("round " + std::to_string(r));
    const std::string titles = text("SELECT group_concat(DISTINCT title) FROM workspace_booking_links");
    ASSERT_TRUE(allowed.contains(titles)) << titles;
    const std::string answers = text("SELECT group_concat(DISTINCT answer_text) FROM workspace_booking_answers");
    EXPECT_EQ(answers, titles);
    if (titles != "<null>") {
      EXPECT_EQ(text("SELECT COUNT(*) || '|' || (SELECT COUNT(*) FROM workspace_booking_answers) FROM "
                     "workspace_booking_links"),
                std::to_string(kPerPage * kPages) + "|" + std::to_string(kPerPage * kPages));
    }
    EXPECT_EQ(text("PRAGMA quick_check"), "ok");
  }
  round = 99;
  auto host = start(false);
  const json done = ok(*host, "sync_bootstrap_run", {{"backendUrl", pages.origin()}, {"force", true}, {"limit", kPerPage}});
  EXPECT_EQ(done["status"], "ok") << done.dump();
  EXPECT_EQ(text("SELECT group_concat(DISTINCT title) || '|' || COUNT(*) FROM workspace_booking_links"),
            "round 99|" + std::to_string(kPerPage * kPages));
}

}  // namespace
}  // namespace tovemar::booking
