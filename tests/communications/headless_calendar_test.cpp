// The calendar commands through tovemar-headless, against one loopback fake
// serving the backend's token lease and Google Calendar.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <random>
#include <thread>

#include "db/db_test_support.h"

#include "support/headless.h"
#include "support/loopback_server.h"
#include "support/signed_in_host.h"

namespace tovemar::communications {
namespace {

using nlohmann::json;
using testing::HeadlessProcess;
using testing::LoopbackServer;

// Runs the calendar commands in a headless host whose backend and Google base URLs both point at
// one loopback server. SetUp registers the routes, starts the server and then launches the host,
// which needs the server's origin. Tests sign in through sign_in_with_calendar, send commands with
// answer, and compare the answers with the requests the fake saw and the rows in the user's
// database. The events route reads big_week_version to choose between one fixed event and a week
// of 1,000, and raises last_page_served to tell the test thread that the host has asked for its
// last page.
class CommunicationsCalendarHeadless : public ::testing::Test, protected testing::SignedInHome {
 protected:
  void SetUp() override {
    // The lease names bp-1, the account that sign_in_with_calendar mirrors, and its token is the
    // bearer that WeekViewAndCreate expects on the Google request.
    fake.server().Post("/communications/google/token-lease", [](const httplib::Request&, httplib::Response& res) {
      const json lease = {{"accessToken", "LEASED-CAL"},
                          {"expiresAt", "2030-01-01T00:00:00Z"},
                          {"scopes", json::array({"https://www.googleapis.com/auth/calendar.events"})},
                          {"purpose", "calendar_events_readwrite"},
                          {"providerAccount", {{"id", "bp-1"}, {"status", "CONNECTED"}, {"scopeStatus", "full"}}}};
      res.set_content(lease.dump(), "application/json");
    });
    fake.server().Get("/calendar/v3/calendars/primary/events", [this](const httplib::Request& req,
                                                                       httplib::Response& res) {
      // Version 0 serves a single event. It is transparent, which the week view is expected to
      // show as a "Tentative" badge.
      if (big_week_version.load() == 0) {
        const json page = {{"items", json::array({{{"id", "g1"},
                                                   {"summary", "Standup"},
                                                   {"transparency", "transparent"},
                                                   {"start", {{"dateTime", "2024-05-14T09:00:00Z"}}},
                                                   {"end", {{"dateTime", "2024-05-14T09:15:00Z"}}}}})}};
        res.set_content(page.dump(), "application/json");
        return;
      }
      // A week of 1,000 events in four pages of 250.
      const std::string token = req.has_param("pageToken") ? req.get_param_value("pageToken") : "";
      // The digit after the letter is the page index: no token gives page 0, "p2" gives page 2
      // with events 500 to 749.
      const int index = token.empty() ? 0 : token[1] - '0';
      json items = json::array();
      for (int n = index * 250; n < (index + 1) * 250; ++n) {
        const int minute = n % 60;
        const int hour = (n / 60) % 24;
        // One event a minute from midnight: n = 999 gives 2024-05-14T16:39:00Z. With 1,000 events
        // n / 1440 stays 0, so they share one day and one week. The padding keeps hours and
        // minutes at two digits.
        const std::string at = "2024-05-1" + std::to_string(4 + n / 1440) + "T" + (hour < 10 ? "0" : "") +
                               std::to_string(hour) + ":" + (minute < 10 ? "0" : "") + std::to_string(minute) + ":00Z";
        // The title carries the version, so rows from two different downloads would show as two
        // distinct titles in the database.
        items.push_back({{"id", "e" + std::to_string(n)},
                         {"summary", "v" + std::to_string(big_week_version.load())},
                         {"start", {{"dateTime", at}}},
                         {"end", {{"dateTime", at}}}});
      }
      json page = {{"items", std::move(items)}};
      // Pages 0 to 2 name their successor; page 3 has no token, which ends the download.
      if (index < 3) page["nextPageToken"] = "p" + std::to_string(index + 1);
      res.set_content(page.dump(), "application/json");
      // Raised inside the handler, before the server sends the response, so a waiting test can
      // wake while the host has yet to receive this page.
      if (index == 3) last_page_served = true;
    });
    // Google's part in a create: the posted event comes back with an id and an etag. The etag's
    // inner quotes belong to its value and must reach the detail answer unchanged.
    fake.server().Post("/calendar/v3/calendars/primary/events", [](const httplib::Request& req, httplib::Response& res) {
      json event = json::parse(req.body);
      event["id"] = "g2";
      event["etag"] = "\"e2\"";
      res.set_content(event.dump(), "application/json");
    });
    fake.start();
    start_host();
  }
  void start_host() {
    // Also used to restart after a kill: the new process gets the same fake.
    host = launch({{"TOVEMAR_BACKEND_URL", fake.origin()}, {"TOVEMAR_GOOGLE_CALENDAR_API_URL", fake.origin()}});
  }
  void sign_in_with_calendar() {
    ASSERT_NO_FATAL_FAILURE(open_session(*host));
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
    // Checked here so that a mirror without write access fails at sign-in and not later in a
    // create.
    ASSERT_EQ(account["result"]["capabilities"]["calendarWrite"], true) << account;
  }
  json answer(const std::string& cmd, const json& args) { return host->call(cmd, args); }

  std::atomic<int> big_week_version{0};
  std::atomic<bool> last_page_served{false};
  // Members are destroyed in reverse order: the host goes first, then the server, then the atomics
  // that its handlers use.
  LoopbackServer fake;
  std::unique_ptr<HeadlessProcess> host;
};

TEST_F(CommunicationsCalendarHeadless, InputErrorsAndTheRetiredSignIn) {
  const auto refused = answer("communications_account_connect_google", {{"anything", 1}});
  EXPECT_EQ(refused["error"], "communications.account.legacyUnavailable") << refused;
  EXPECT_EQ(answer("communications_calendar_week_get", json::object())["error"],
            "invalid args `input` for command `communications_calendar_week_get`: command "
            "communications_calendar_week_get missing required key input");
  // The editor fields sit directly under the outer `input`. The command wants a second `input`
  // inside it, as WeekViewAndCreate sends, so the message names a missing field and not a missing
  // key.
  EXPECT_EQ(answer("communications_calendar_event_create",
                   {{"input", {{"title", "T"}, {"date", "2024-05-15"}, {"allDay", true}}}})["error"],
            "invalid args `input` for command `communications_calendar_event_create`: missing field `input`");
  EXPECT_EQ(answer("communications_calendar_detail_get", {{"input", json::array({"a", "b"})}})["error"],
            "invalid args `input` for command `communications_calendar_detail_get`: invalid length 2, expected fewer "
            "elements in array");
  // This input is well formed and gets as far as the account check. The malformed ones above were
  // refused for their shape although nobody is signed in.
  EXPECT_EQ(answer("communications_calendar_week_get", {{"input", {{"weekStart", "2024-05-15"}}}})["error"],
            "communications.account.signInRequired");
  const auto refresh = answer("communications_sync_refresh", json::object());
  EXPECT_EQ(refresh["error"], "communications.account.signInRequired") << refresh;
}

TEST_F(CommunicationsCalendarHeadless, WeekViewAndCreate) {
  sign_in_with_calendar();
  // Arguments may also come as an array by position. 2024-05-15 is a Wednesday, so the week runs
  // from Monday the 13th to Sunday the 19th.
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
    // The token lease is a POST to the same server, so the path has to tell the calendar's
    // requests apart.
    if (r.method == "POST" && r.target.starts_with("/calendar/")) posts.push_back(r);
  }
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].target, "/calendar/v3/calendars/primary/events?sendUpdates=all");
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer LEASED-CAL");
  // The whole body is compared, so an extra field fails too. Five reminder minutes become a popup
  // override with the defaults off, and the attendee string becomes an object.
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
  // Counts requests of every kind, so a renewed token lease would fail this as well as a new
  // download.
  EXPECT_EQ(fake.seen().size(), gets_before);
  const auto detail = answer("communications_calendar_detail_get", {{"input", json::array({event_id})}});
  ASSERT_EQ(detail["ok"], true) << detail;
  EXPECT_EQ(detail["result"]["reminderSummary"], "5 minutes before");
  EXPECT_EQ(detail["result"]["editContext"]["etag"], "\"e2\"");

  // The account refresh without a payload: this week, and the mail step
  // reported beside the calendar's count (the account was granted the
  // calendar alone, so no Gmail token is leased for it).
  const auto refreshed = answer("communications_sync_refresh", json::object());
  ASSERT_EQ(refreshed["ok"], true) << refreshed;
  EXPECT_EQ(refreshed["result"]["refreshedCalendarCount"], 1);
  EXPECT_EQ(refreshed["result"]["refreshedEmailCount"], 0);
  EXPECT_EQ(refreshed["result"]["errorCode"], nullptr);
  EXPECT_EQ(refreshed["result"]["errorMessage"], "broker token source not ready");
  EXPECT_EQ(refreshed["result"]["account"]["status"], "connected");
  EXPECT_EQ(answer("communications_sync_refresh", {{"input", nullptr}})["ok"], true);
}

TEST_F(CommunicationsCalendarHeadless, AWeekReplacementKilledMidwayIsAllOldOrAllNew) {
  sign_in_with_calendar();
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(0, 2500);
  // Reads the file directly, between the kill and the restart in each round. No rows is allowed
  // because the first kill may land before anything was committed. In that case quote() turns the
  // missing times into the text NULL on both sides, so they still compare equal.
  const auto consistent = [&](int round) {
    EXPECT_EQ(testing::query_text(user_db(), "PRAGMA quick_check"), "ok") << round;
    const auto rows = testing::query_int(user_db(), "SELECT count(*) FROM provider_calendar_events");
    EXPECT_TRUE(rows == 0 || rows == 1000) << round << ": " << rows;
    EXPECT_LE(testing::query_int(user_db(), "SELECT count(DISTINCT title) FROM provider_calendar_events"), 1) << round;
    // The week, its sync state and the account's calendar time commit
    // together.
    EXPECT_EQ(testing::query_text(user_db(), "SELECT quote(max(synced_at)) FROM provider_sync_state "
                                             "WHERE scope_kind = 'calendar_week'"),
              testing::query_text(user_db(), "SELECT quote(last_calendar_synced_at) FROM connected_provider_accounts"))
        << round;
    EXPECT_EQ(rows > 0, testing::query_int(user_db(), "SELECT count(*) FROM provider_sync_state") > 0) << round;
  };
  for (int round = 1; round <= 4; ++round) {
    // Both are set before the request goes out: a flag left over from the last round would end the
    // wait below at once.
    big_week_version = round;
    last_page_served = false;
    // Sent without waiting for the answer; a call would return only once the host had answered,
    // too late to interrupt it.
    host->send_line(json{{"id", "week"},
                         {"cmd", "communications_calendar_week_get"},
                         {"args", {{"input", {{"weekStart", "2024-05-15"}, {"forceRefresh", true}}}}}}
                        .dump());
    // Gives the host at least ten seconds (2,000 waits of 5 ms) to ask for the last page.
    for (int i = 0; i < 2000 && !last_page_served; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(last_page_served) << round;
    // The random pause spreads the kills over the time before, during and after the host writes
    // the week.
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    host->kill_hard();
    consistent(round);
    start_host();
    // As the interface does at start-up for the signed-in user.
    ASSERT_EQ(answer("db_use_user", {{"userId", "abc"}})["ok"], true);
  }
  // The restarted host reads whichever week survived.
  big_week_version = 9;
  // No forced refresh here, so a stored week can be used. If none survived, the download would
  // carry version 9, and the check accepts either.
  const auto week = answer("communications_calendar_week_get", {{"input", {{"weekStart", "2024-05-15"}}}});
  ASSERT_EQ(week["ok"], true) << week;
  consistent(9);
}

}  // namespace
}  // namespace tovemar::communications
