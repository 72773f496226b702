// The calendar commands through tovemar-headless, against one loopback fake
// serving the backend's token lease and Google Calendar.
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>

#include "support/headless.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace tovemar::communications {
namespace {

using nlohmann::json;
using testing::HeadlessProcess;
using testing::LoopbackServer;
using testing::TempDir;

class CommunicationsCalendarHeadless : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.server().Post("/communications/google/token-lease", [](const httplib::Request&, httplib::Response& res) {
      const json lease = {{"accessToken", "LEASED-CAL"},
                          {"expiresAt", "2030-01-01T00:00:00Z"},
                          {"scopes", json::array({"https://www.googleapis.com/auth/calendar.events"})},
                          {"purpose", "calendar_events_readwrite"},
                          {"providerAccount", {{"id", "bp-1"}, {"status", "CONNECTED"}, {"scopeStatus", "full"}}}};
      res.set_content(lease.dump(), "application/json");
    });
    fake.server().Get("/calendar/v3/calendars/primary/events", [](const httplib::Request&, httplib::Response& res) {
      const json page = {{"items", json::array({{{"id", "g1"},
                                                 {"summary", "Standup"},
                                                 {"transparency", "transparent"},
                                                 {"start", {{"dateTime", "2024-05-14T09:00:00Z"}}},
                                                 {"end", {{"dateTime", "2024-05-14T09:15:00Z"}}}}})}};
      res.set_content(page.dump(), "application/json");
    });
    fake.server().Post("/calendar/v3/calendars/primary/events", [](const httplib::Request& req, httplib::Response& res) {
      json event = json::parse(req.body);
      event["id"] = "g2";
      event["etag"] = "\"e2\"";
      res.set_content(event.dump(), "application/json");
    });
    fake.start();
    host = std::make_unique<HeadlessProcess>(
        home.path().string(), std::map<std::string, std::string>{{"TOVEMAR_BACKEND_URL", fake.origin()},
                                                                 {"TOVEMAR_GOOGLE_CALENDAR_API_URL", fake.origin()},
                                                                 {"TZ", "UTC"}});
    host->send_line(json{{"id", "start"}, {"cmd", "db_check_recovery"}, {"args", json::object()}}.dump());
    ASSERT_TRUE(host->wait_answer("start", std::chrono::minutes(3))["ok"].get<bool>());
  }
  void sign_in_with_calendar() {
    const auto signed_in = host->call("auth_session_upsert", {{"input",
                                                               {{"userId", "abc"},
                                                                {"accessToken", "ACCESS-SECRET-1"},
                                                                {"refreshToken", "R1"},
                                                                {"expiresAt", 1700000000000}}}});
    ASSERT_EQ(signed_in["ok"], true) << signed_in;
    const json mirror = {{"backendProviderAccountId", "bp-1"},
                         {"providerAccountId", "g-1"},
                         {"email", "ann@example.com"},
                         {"displayName", nullptr},
                         {"scopes", json::array({"https://www.googleapis.com/auth/calendar.events"})},
                         {"status", "CONNECTED"},
                         {"scopeStatus", "full"},
                         {"brokerReauthRequired", false},
                         {"brokerLeaseEnabled", true}};
    const auto account = host->call("communications_account_ensure_broker_mirror", {{"input", mirror}});
    ASSERT_EQ(account["ok"], true) << account;
    ASSERT_EQ(account["result"]["capabilities"]["calendarWrite"], true) << account;
  }
  json answer(const std::string& cmd, const json& args) { return host->call(cmd, args); }

  TempDir home;
  LoopbackServer fake;
  std::unique_ptr<HeadlessProcess> host;
};

TEST_F(CommunicationsCalendarHeadless, InputErrorsAndTheRetiredSignIn) {
  const auto refused = answer("communications_account_connect_google", {{"anything", 1}});
  EXPECT_EQ(refused["error"], "communications.account.legacyUnavailable") << refused;
  EXPECT_EQ(answer("communications_calendar_week_get", json::object())["error"],
            "invalid args `input` for command `communications_calendar_week_get`: command "
            "communications_calendar_week_get missing required key input");
  EXPECT_EQ(answer("communications_calendar_event_create",
                   {{"input", {{"title", "T"}, {"date", "2024-05-15"}, {"allDay", true}}}})["error"],
            "invalid args `input` for command `communications_calendar_event_create`: missing field `input`");
  EXPECT_EQ(answer("communications_calendar_detail_get", {{"input", json::array({"a", "b"})}})["error"],
            "invalid args `input` for command `communications_calendar_detail_get`: invalid length 2, expected fewer "
            "elements in array");
  EXPECT_EQ(answer("communications_calendar_week_get", {{"input", {{"weekStart", "2024-05-15"}}}})["error"],
            "communications.account.signInRequired");
  const auto refresh = answer("communications_sync_refresh", json::object());
  EXPECT_EQ(refresh["error"], "communications.account.signInRequired") << refresh;
}

TEST_F(CommunicationsCalendarHeadless, WeekViewAndCreate) {
  sign_in_with_calendar();
  const auto week = answer("communications_calendar_week_get", {{"input", json::array({"2024-05-15", nullptr})}});
  ASSERT_EQ(week["ok"], true) << week;
  EXPECT_EQ(week["result"]["weekStart"], "2024-05-13");
  EXPECT_EQ(week["result"]["weekEnd"], "2024-05-19");
  EXPECT_EQ(week["result"]["refreshError"], nullptr);
  ASSERT_EQ(week["result"]["items"].size(), 1u);
  EXPECT_EQ(week["result"]["items"][0]["badges"], json::array({"Tentative"}));

  const json editor = {{"title", "Planning"}, {"date", "2024-05-16"}, {"allDay", false}, {"start", "13:00"},
                       {"end", "14:00"},      {"location", "Room"},   {"attendees", json::array({"b@x"})},
                       {"notes", "agenda"},   {"reminderMinutes", 5}};
  const auto created = answer("communications_calendar_event_create", {{"input", {{"input", editor}}}});
  ASSERT_EQ(created["ok"], true) << created;
  EXPECT_EQ(created["result"]["providerEventId"], "g2");
  const std::string event_id = created["result"]["eventId"];
  EXPECT_TRUE(event_id.ends_with(":g2:2024-05-16T13:00:00+00:00")) << event_id;

  std::vector<testing::SeenRequest> posts;
  for (const auto& r : fake.seen()) {
    if (r.method == "POST" && r.target.starts_with("/calendar/")) posts.push_back(r);
  }
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].target, "/calendar/v3/calendars/primary/events?sendUpdates=all");
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer LEASED-CAL");
  EXPECT_EQ(json::parse(posts[0].body),
            (json{{"summary", "Planning"},
                  {"location", "Room"},
                  {"description", "agenda"},
                  {"attendees", json::array({{{"email", "b@x"}}})},
                  {"reminders", {{"useDefault", false}, {"overrides", json::array({{{"method", "popup"}, {"minutes", 5}}})}}},
                  {"start", {{"dateTime", "2024-05-16T13:00:00+00:00"}}},
                  {"end", {{"dateTime", "2024-05-16T14:00:00+00:00"}}}}));

  // The new event shows in the fresh week without another fetch.
  const auto gets_before = fake.seen().size();
  const auto again = answer("communications_calendar_week_get", {{"input", {{"weekStart", "2024-05-16"}}}});
  ASSERT_EQ(again["ok"], true) << again;
  EXPECT_EQ(again["result"]["items"].size(), 2u);
  EXPECT_EQ(fake.seen().size(), gets_before);
  const auto detail = answer("communications_calendar_detail_get", {{"input", json::array({event_id})}});
  ASSERT_EQ(detail["ok"], true) << detail;
  EXPECT_EQ(detail["result"]["reminderSummary"], "5 minutes before");
  EXPECT_EQ(detail["result"]["editContext"]["etag"], "\"e2\"");
}

}  // namespace
}  // namespace tovemar::communications
