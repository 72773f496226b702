// The calendar commands against a loopback fake of the backend's token
// lease and of Google Calendar: the week view's refresh rules and paging,
// event writes, free/busy, the account refresh, the mail store's calendar
// kinds and the fixed keys of jobs that do not complete.
#include <gtest/gtest.h>
#include <httplib.h>

#include <deque>
#include <mutex>

#include <nlohmann/json.hpp>

#include "features/communications/account_sync_refresh.h"
#include "communications/accounts_test_support.h"
#include "features/communications/async_job.h"
#include "features/communications/calendar_commands.h"
#include "features/communications/calendar_store.h"
#include "features/communications/calendar_store_kinds.h"
#include "features/communications/sync_state.h"
#include "features/communications/token_lease.h"
#include "json/json.h"
#include "platform/runtime.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace tovemar::communications {
namespace {

using nlohmann::json;

// The error text, "" for a success.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string() : r.error();
}
using testing::AccountsFixture;
using testing::LoopbackServer;

// The defaults describe a successful answer with an empty JSON object, which the fake also gives
// when nothing has been scripted.
struct Scripted {
  int status = 200;
  std::string body = "{}";
};

// The backend's lease path and the Calendar API on one loopback server.
// Every Calendar request takes the next scripted answer (the last one
// repeats).
class FakeGoogle {
 public:
  FakeGoogle() {
    // The lease answer is fixed and bypasses the script, so fetching a token does not use up an
    // answer meant for the Calendar API.
    server_.server().Post(std::string(kTokenLeasePath), [](const httplib::Request&, httplib::Response& res) {
      const json lease = {{"accessToken", "LEASED-CAL"},
                          {"expiresAt", "2030-01-01T00:00:00Z"},
                          {"scopes", json::array({"https://www.googleapis.com/auth/calendar.events"})},
                          {"purpose", "calendar_events_readwrite"},
                          {"providerAccount", {{"id", "bp-1"}, {"status", "CONNECTED"}, {"scopeStatus", "full"}}}};
      res.set_content(lease.dump(), "application/json");
    });
    const auto calendar = [this](const httplib::Request&, httplib::Response& res) {
      // Requests are handled on the server's own threads while the test thread may call script(),
      // so both take the lock before touching the queue.
      std::lock_guard lock(mutex_);
      const Scripted next = answers_.empty() ? Scripted{} : answers_.front();
      // Removes an answer only while another follows it. With answers A and B the requests get A,
      // B, B and so on.
      if (answers_.size() > 1) answers_.pop_front();
      res.status = next.status;
      res.set_content(next.body, "application/json");
    };
    // The four methods share one queue, so a script follows the order of the requests whatever
    // their method.
    server_.server().Get(R"(/calendar/v3/.*)", calendar);
    server_.server().Post(R"(/calendar/v3/.*)", calendar);
    server_.server().Put(R"(/calendar/v3/.*)", calendar);
    server_.server().Delete(R"(/calendar/v3/.*)", calendar);
    server_.start();
  }
  // Replaces whatever is left of the earlier script, so each step of a test starts with exactly
  // its own answers. The log of seen requests is not cleared.
  void script(std::vector<Scripted> answers) {
    std::lock_guard lock(mutex_);
    answers_.assign(answers.begin(), answers.end());
  }
  std::string origin() const { return server_.origin(); }
  // Leaves out the lease requests, so the counts in the tests speak of Calendar calls alone. The
  // list grows over the whole test; later steps compare with an earlier size or look at the last
  // entry.
  std::vector<testing::SeenRequest> calendar_requests() const {
    std::vector<testing::SeenRequest> out;
    for (auto& r : server_.seen()) {
      if (r.target.starts_with("/calendar/")) out.push_back(r);
    }
    return out;
  }

 private:
  LoopbackServer server_;
  std::mutex mutex_;
  std::deque<Scripted> answers_;
};

// Without a token the field is left out. An empty string is still written as a token, which lets a
// test tell the two ways of ending a listing apart.
Scripted page(json items, std::optional<std::string> next = std::nullopt) {
  json body = {{"items", std::move(items)}};
  if (next) body["nextPageToken"] = *next;
  return {200, body.dump()};
}

json timed_event(const std::string& id, const std::string& start, const std::string& end) {
  return {{"id", id}, {"summary", id}, {"start", {{"dateTime", start}}}, {"end", {{"dateTime", end}}}};
}

// The query for the week from Monday 13 May to Sunday 19 May 2024. The range is wider by one day
// on each side: it starts on the 12th, and it ends on the 21st where the week itself ends at
// midnight on the 20th.
const std::string kWeekQuery =
    "/calendar/v3/calendars/primary/events?singleEvents=true&orderBy=startTime&maxResults=250&"
    "timeMin=2024-05-12T00%3A00%3A00Z&timeMax=2024-05-21T00%3A00%3A00Z";

class CommunicationsCalendarGoogle : public AccountsFixture {
 protected:
  CommunicationsCalendarGoogle() : api_("TOVEMAR_GOOGLE_CALENDAR_API_URL", google.origin()) {
    sign_in(google.origin());
    account = brokered_account();
  }
  CalendarOptions options() {
    return {.clock = [this] { return now; }};
  }
  // A missing force and an explicit false are passed on as different inputs; the tests check that
  // they behave alike. The default date is a Wednesday, so the week's Monday has to be worked out.
  Result<CommunicationsCalendarWeekRecord> week(std::optional<bool> force = std::nullopt,
                                                const std::string& start = "2024-05-15") {
    return communications_calendar_week_get(*state, {start, force}, options());
  }
  std::int64_t rows() {
    auto stmt = conn.prepare("SELECT count(*) FROM provider_calendar_events");
    (void)stmt->step();
    return stmt->column_i64(0);
  }
  // Fills the calendar store directly, without a request, for tests that need events in place
  // while the fake has seen nothing.
  void store(const json& events) {
    ASSERT_TRUE(store_calendar_week_events(conn, account, "2024-05-13", events, [this] { return now; }));
  }
  // Starts from a valid timed event and replaces fields by key, so a test names only what it
  // changes. The result must still convert to the input type, because value() is taken unchecked.
  static CommunicationsCalendarEventUpsertInput editor(json changes = json::object()) {
    json input = {{"title", "Review"}, {"date", "2025-03-10"}, {"allDay", false}, {"start", "09:00"},
                  {"end", "10:00"},    {"location", "Room 1"},  {"attendees", json::array({"a@x"})}, {"notes", ""}};
    for (auto& [k, v] : changes.items()) input[k] = v;
    return tovemar::json::from_value<CommunicationsCalendarEventUpsertInput>(input).value();
  }

  // The fake must be declared before api_, whose initialiser asks it for its origin. The reverse
  // order of destruction also puts the environment variable back before the server goes away.
  FakeGoogle google;
  testing::ScopedEnv api_;
  // A copy taken at construction: later UPDATE statements on the row do not show in it.
  ConnectedProviderAccountRecord account;
  std::int64_t now = 1'000'000;
};

TEST_F(CommunicationsCalendarGoogle, WeekViewRefreshesWhenEmptyStaleOrForced) {
  // A single scripted answer repeats, so it serves all the refreshes up to the point where the 503
  // is scripted.
  google.script({page(json::array({timed_event("a", "2024-05-14T09:00:00Z", "2024-05-14T10:00:00Z")}))});
  auto first = week();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->week_start, "2024-05-13");
  EXPECT_EQ(first->week_end, "2024-05-19");
  ASSERT_EQ(first->items.size(), 1u);
  EXPECT_FALSE(first->refresh_error);
  auto seen = google.calendar_requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, kWeekQuery);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer LEASED-CAL");
  EXPECT_EQ(column("acc-1", "last_calendar_synced_at"), "1000000");

  // Fresh for five minutes: no request, forced or stale: one each.
  now += 299'999;
  // At an age of 299,999 ms the week is still fresh. The forced refresh below happens at that same
  // moment and restarts the period, so adding 300,000 gives an age of exactly five minutes, which
  // already counts as stale.
  ASSERT_TRUE(week());
  EXPECT_EQ(google.calendar_requests().size(), 1u);
  ASSERT_TRUE(week(false));
  EXPECT_EQ(google.calendar_requests().size(), 1u);
  ASSERT_TRUE(week(true));
  EXPECT_EQ(google.calendar_requests().size(), 2u);
  now += 300'000;
  ASSERT_TRUE(week());
  EXPECT_EQ(google.calendar_requests().size(), 3u);

  // A failed refresh beside stored items is reported beside them, and the
  // account is marked.
  google.script({{503, "{}"}});
  auto failed = week(true);
  // The call itself succeeds, since the stored event can still be shown; the failure travels in
  // refresh_error.
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(failed->items.size(), 1u);
  EXPECT_EQ(failed->refresh_error, "communications.calendarUnavailable");
  EXPECT_EQ(column("acc-1", "status || '/' || last_error_code || '/' || last_error_message"),
            "error/calendar_unavailable/Calendar provider unavailable.");
}

TEST_F(CommunicationsCalendarGoogle, WeekViewFailuresWithNothingStored) {
  // With no stored items to fall back on, the refresh error becomes the result of the whole call.
  // A 401 also marks the account as needing a new sign-in.
  google.script({{401, "{}"}});
  EXPECT_EQ(week().error(), "communications.account.accountAccessExpired");
  EXPECT_EQ(column("acc-1", "status || '/' || last_error_code"), "reauth_required/account_access_expired");
  // Undoes the mark left by the 401, so that the cases below start from a connected account.
  exec("UPDATE connected_provider_accounts SET status = 'connected'");

  struct Case {
    std::vector<Scripted> answers;
    const char* why;
  };
  // The paging cases guard against a listing without end. With "p1" twice, the second page names
  // the token that was just used. With "p1" to "p4", the fourth page still announces another, and
  // the load fails rather than returning part of the week.
  const Case cases[] = {
      {{{200, "not json"}}, "body not JSON"},
      {{{200, R"({"items":{}})"}}, "items not an array"},
      {{page(json::array(), "p1"), page(json::array(), "p1")}, "repeated page token"},
      {{page(json::array(), "p1"), page(json::array(), "p2"), page(json::array(), "p3"), page(json::array(), "p4")},
       "a fourth page announcing a fifth"},
  };
  for (const auto& c : cases) {
    google.script(c.answers);
    EXPECT_EQ(error_of(week()), "communications.failedLoadCalendar") << c.why;
  }
  EXPECT_EQ(rows(), 0);
  // Dates have to use hyphens; slashes give the same error as a failed load.
  EXPECT_EQ(week(std::nullopt, "2024/05/15").error(), "communications.failedLoadCalendar");

  // Three pages and an empty token end: every event of all three stored.
  google.script({page(json::array({timed_event("a", "2024-05-14T09:00:00Z", "2024-05-14T10:00:00Z")}), "p1"),
                 page(json::array({timed_event("b", "2024-05-15T09:00:00Z", "2024-05-15T10:00:00Z")}), "p2"),
                 page(json::array({timed_event("c", "2024-05-16T09:00:00Z", "2024-05-16T10:00:00Z")}), "")});
  // The failing cases above also sent requests, so the three pages are counted from here.
  const auto seen_before = google.calendar_requests().size();
  const auto paged = week();
  ASSERT_TRUE(paged) << paged.error();
  EXPECT_EQ(paged->items.size(), 3u);
  const auto seen = google.calendar_requests();
  ASSERT_EQ(seen.size(), seen_before + 3);
  // The third request carries the token of the second page. The empty token of the third page is
  // taken as the end and is not sent.
  EXPECT_EQ(seen.back().target, kWeekQuery + "&pageToken=p2");
}

TEST_F(CommunicationsCalendarGoogle, CreateUpdateAndDeleteEvents) {
  // The id contains a slash so that the later update can show it being escaped in the path, and
  // the etag is there to be sent back with that update.
  const json created = {{"id", "g/1"},
                        {"etag", "\"v1\""},
                        {"summary", "Review"},
                        {"start", {{"dateTime", "2025-03-10T09:00:00Z"}}},
                        {"end", {{"dateTime", "2025-03-10T10:00:00Z"}}}};
  google.script({{200, created.dump()}});
  const auto result = communications_calendar_event_create(*state, editor(), options());
  ASSERT_TRUE(result) << result.error();
  // The local event id is made of the local account id, Google's event id and the start time, so
  // it changes when the event is moved.
  EXPECT_EQ(result->event_id, "acc-1:g/1:2025-03-10T09:00:00Z");
  EXPECT_EQ(result->provider_event_id, "g/1");
  auto seen = google.calendar_requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/calendar/v3/calendars/primary/events?sendUpdates=all");
  // Both sides are compared as parsed JSON, so the order of the keys does not matter.
  EXPECT_EQ(json::parse(seen[0].body), build_google_event_body(editor()).value().body.get());

  // The update sends the stored etag, to the id as one path segment.
  google.script({{412, "{}"}});
  // Status 412 means that the If-Match condition did not hold, that is, the event changed at
  // Google in the meantime. The user gets the general saving error.
  CommunicationsCalendarEventUpdateInput update{result->event_id, editor({{"title", "Moved"}})};
  EXPECT_EQ(communications_calendar_event_update(*state, update, options()).error(),
            "communications.calendar.editor.failedSave");
  seen = google.calendar_requests();
  EXPECT_EQ(seen.back().method, "PUT");
  EXPECT_EQ(seen.back().target, "/calendar/v3/calendars/primary/events/g%2F1?sendUpdates=all");
  EXPECT_EQ(seen.back().header("If-Match"), "\"v1\"");
  // The answer moves the event from 10 March to 17 March and makes it an all-day one. As the start
  // is part of the local id, the new row has another id, and the old row must go for the count to
  // stay at one.
  google.script({{200, json{{"id", "g/1"}, {"summary", "Moved"}, {"start", {{"date", "2025-03-17"}}}}.dump()}});
  ASSERT_TRUE(communications_calendar_event_update(*state, update, options()));
  EXPECT_EQ(rows(), 1);
  const auto moved = read_calendar_event_detail(conn, "acc-1:g/1:2025-03-17T00:00:00Z").value();
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->title, "Moved");

  // A refused delete keeps the local row; it goes only after Google has confirmed with 204.
  google.script({{404, "{}"}});
  EXPECT_EQ(communications_calendar_event_delete(*state, moved->id, options()).error(),
            "communications.calendar.editor.failedDelete");
  EXPECT_EQ(rows(), 1);
  google.script({{204, ""}});
  ASSERT_TRUE(communications_calendar_event_delete(*state, moved->id, options()));
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(google.calendar_requests().back().method, "DELETE");
  // The last update's answer carried no etag, and the delete is sent without a condition.
  EXPECT_FALSE(google.calendar_requests().back().header("If-Match"));
  // The row is gone by now, so the id can no longer be resolved locally. That gives the loading
  // error, not the deletion error.
  EXPECT_EQ(communications_calendar_event_delete(*state, moved->id, options()).error(),
            "communications.failedLoadCalendar");
}

TEST_F(CommunicationsCalendarGoogle, EditRefusalsBeforeAnyRequest) {
  // Both sides of a recurring series: a single occurrence that points to its series, and the
  // master that holds the rule. Either one makes the event read-only.
  store(json::array({{{"id", "inst"}, {"recurringEventId", "series"}, {"start", {{"date", "2024-05-14"}}}},
                     {{"id", "master"}, {"recurrence", json::array({"RRULE:FREQ=DAILY"})},
                      {"start", {{"date", "2024-05-15"}}}}}));
  EXPECT_EQ(communications_calendar_event_delete(*state, "acc-1:inst:2024-05-14T00:00:00Z", options()).error(),
            "communications.calendar.editor.recurringReadonly");
  EXPECT_EQ(communications_calendar_event_update(*state, {"acc-1:master:2024-05-15T00:00:00Z", editor()}, options())
                .error(),
            "communications.calendar.editor.recurringReadonly");
  EXPECT_EQ(communications_calendar_event_create(*state, editor({{"title", " "}}), options()).error(),
            "communications.calendar.editor.titleRequired");
  exec(R"(UPDATE connected_provider_accounts SET capabilities_json =
          '{"emailReadonly":true,"calendarReadonly":true,"emailWrite":true,"calendarWrite":false}')");
  // No event has the id "x", yet the answer is about missing write access, so the capability is
  // checked before the event is looked up.
  EXPECT_EQ(communications_calendar_event_delete(*state, "x", options()).error(),
            "communications.account.reconnectForWrites");
  EXPECT_TRUE(google.calendar_requests().empty());
}

TEST_F(CommunicationsCalendarGoogle, WriteFailuresAndAccessExpiry) {
  {
    // Covers the fixture's own setting for this block only, and the fake's address is back
    // afterwards. A connection that cannot be made gets the offline error, distinct from a refusal
    // by the server.
    testing::ScopedEnv unreachable("TOVEMAR_GOOGLE_CALENDAR_API_URL",
                                   "http://127.0.0.1:" + std::to_string(testing::closed_port()));
    EXPECT_EQ(communications_calendar_event_create(*state, editor(), options()).error(),
              "communications.calendar.editor.cannotSaveOffline");
  }
  // A 200 whose body cannot be read is still a failed save, because there is no event to store
  // from it.
  google.script({{200, "not json"}});
  EXPECT_EQ(communications_calendar_event_create(*state, editor(), options()).error(),
            "communications.calendar.editor.failedSave");
  // A 401 on a write has its own error and marks the account, just as it does when a week is
  // loaded.
  google.script({{401, "{}"}});
  EXPECT_EQ(communications_calendar_event_create(*state, editor(), options()).error(),
            "communications.account.accountAccessExpired");
  EXPECT_EQ(column("acc-1", "status || '/' || last_error_message"), "reauth_required/Calendar access expired.");
  EXPECT_EQ(rows(), 0);
}

TEST_F(CommunicationsCalendarGoogle, FreeBusyStatuses) {
  // The attendees include one with blanks and an empty one. The request must carry just "a@x" and
  // "b@x", trimmed and without the empty entry.
  CommunicationsCalendarAvailabilityInput input{"2025-03-10", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                true, "", "", {" a@x ", "", "b@x"}};
  const json busy = {{"busy", json::array({json::object()})}};
  const json errors = {{"errors", json::array({json::object()})}};
  const json free_entry = {{"busy", json::array()}};
  struct Case {
    json calendars;
    CommunicationsCalendarAvailabilityResult expected;
  };
  // The numbers are calendars in the answer, busy ones and failed ones. Failed calendars are left
  // out of the verdict: one failed and two busy give "busy", while one failed, one busy and one
  // free give "mixed". An entry with neither list counts as free, and with no usable entry the
  // status is "unavailable".
  const Case cases[] = {
      {{{"a", errors}, {"b", busy}, {"c", busy}}, {"busy", 3, 2, 1}},
      {{{"a", errors}, {"b", busy}, {"c", free_entry}}, {"mixed", 3, 1, 1}},
      {{{"a", errors}, {"b", errors}}, {"unavailable", 2, 0, 2}},
      {{{"a", free_entry}, {"b", json::object()}}, {"free", 2, 0, 0}},
      {json::object(), {"unavailable", 0, 0, 0}},
  };
  for (const auto& c : cases) {
    google.script({{200, json{{"calendars", c.calendars}}.dump()}});
    const auto result = communications_calendar_freebusy_query(*state, input, options());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, c.expected) << c.calendars;
  }
  const auto sent = google.calendar_requests().back();
  EXPECT_EQ(sent.target, "/calendar/v3/freeBusy");
  // An all-day query runs from midnight to the next midnight, so the end is the day after the
  // given date.
  EXPECT_EQ(json::parse(sent.body),
            (json{{"timeMin", "2025-03-10T00:00:00Z"},
                  {"timeMax", "2025-03-11T00:00:00Z"},
                  {"items", json::array({{{"id", "a@x"}}, {{"id", "b@x"}}})}}));

  // Unlike a week load or a write, a 401 here does not mark the account: it stays connected and
  // only the availability is reported as missing.
  google.script({{401, "{}"}});
  EXPECT_EQ(communications_calendar_freebusy_query(*state, input, options()).error(),
            "communications.calendar.availabilityUnavailable");
  EXPECT_EQ(column("acc-1", "status"), "connected");
  input.all_day = false;
  input.start = "10:00";
  input.end = "09:00";
  EXPECT_EQ(communications_calendar_freebusy_query(*state, input, options()).error(),
            "communications.calendar.availabilityUnavailable");
}

class CommunicationsSyncRefresh : public CommunicationsCalendarGoogle {
 protected:
  // The hook is installed through a free function and so outlives the fixture, while the tests'
  // lambdas capture this. Clearing it keeps a later test from calling into a destroyed object.
  ~CommunicationsSyncRefresh() override { install_mail_folder_refresh({}); }
  // The folder is given as "Sent" with a capital letter; the hook in the first test accepts only
  // "sent", so the refresh has to lower the case before calling it.
  Result<CommunicationsSyncRefreshResult> refresh(std::optional<CommunicationsSyncRefreshInput> input = {
                                                      CommunicationsSyncRefreshInput{"Sent", "2024-05-15"}}) {
    return communications_sync_refresh(*state, input, options());
  }
  std::vector<std::string> folders;
};

TEST_F(CommunicationsSyncRefresh, MailAndWeekWithTheirErrors) {
  // Stands in for the mail side: it records the folder asked for, answers seven messages for
  // "sent" and fails for any other folder, so the choice of folder decides whether the mail part
  // succeeds.
  install_mail_folder_refresh([this](db::DatabaseState&, CalendarDatabase&, const ConnectedProviderAccountRecord&,
                                     const std::string& folder) -> Result<std::int64_t> {
    folders.push_back(folder);
    if (folder == "sent") return 7;
    return fail(std::string("communications.emailUnavailable"));
  });
  google.script({page(json::array({timed_event("a", "2024-05-14T09:00:00Z", "2024-05-14T10:00:00Z")}))});
  auto done = refresh();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->refreshed_email_count, 7);
  EXPECT_EQ(done->refreshed_calendar_count, 1);
  EXPECT_FALSE(done->error_message);
  ASSERT_TRUE(done->account);
  EXPECT_EQ(done->account->status, "connected");
  EXPECT_EQ(google.calendar_requests().back().target, kWeekQuery);

  // The mail fails, the calendar is still fetched; the status comes back.
  auto mail_failed = refresh(CommunicationsSyncRefreshInput{std::nullopt, "2024-05-15T10:00:00Z"});
  ASSERT_TRUE(mail_failed) << mail_failed.error();
  // With no folder given, the inbox is refreshed. The hook refuses that one, which brings about
  // the mail error checked below.
  EXPECT_EQ(folders.back(), "inbox");
  EXPECT_EQ(mail_failed->refreshed_calendar_count, 1);
  EXPECT_EQ(mail_failed->error_code, "email_unavailable");
  EXPECT_EQ(mail_failed->error_message, "communications.emailUnavailable");
  // The account returns to "connected" while the error code stays on the row, so the failure
  // remains visible without blocking the account.
  EXPECT_EQ(column("acc-1", "status || '/' || last_error_code"), "connected/email_unavailable");

  // A week start that cannot be read ends the refresh after the mail.
  EXPECT_EQ(refresh(CommunicationsSyncRefreshInput{"sent", "15/05/2024"}).error(),
            "communications.failedLoadCalendar");
  // The early end must not leave the account marked as syncing.
  EXPECT_EQ(column("acc-1", "status"), "connected");

  // For an account with local tokens the call succeeds but does no work: it carries a message, no
  // error code and zero counts for both parts.
  exec("UPDATE connected_provider_accounts SET token_authority = 'local_desktop_oauth'");
  const auto legacy = refresh().value();
  EXPECT_EQ(legacy.error_message, "communications.account.legacyUnavailable");
  EXPECT_FALSE(legacy.error_code);
  EXPECT_EQ(legacy.refreshed_email_count + legacy.refreshed_calendar_count, 0);
}

TEST_F(CommunicationsSyncRefresh, TheRefreshedAccountNeverStaysSyncing) {
  // Another Google account becomes the newest while the refresh runs.
  install_mail_folder_refresh([this](db::DatabaseState&, CalendarDatabase& db, const ConnectedProviderAccountRecord&,
                                     const std::string&) -> Result<std::int64_t> {
    // The timestamp is far beyond the test's clock, so from here on "acc-2" is the newest Google
    // account. The closing update has to find "acc-1" by its id; one aimed at the newest account
    // would leave "acc-1" syncing.
    insert_account("acc-2", "google", "g-2", 9'000'000'000'000);
    (void)db;
    return fail(std::string("communications.emailUnavailable"));
  });
  google.script({page(json::array())});
  const auto done = refresh();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->error_message, "communications.emailUnavailable");
  EXPECT_EQ(column("acc-1", "status"), "connected");
  EXPECT_EQ(column("acc-1", "last_error_message"), "communications.emailUnavailable");
  // Only some messages have a stored code; a message without one yields no value instead of a
  // general code.
  EXPECT_EQ(sync_error_code_for_message("communications.account.accountAccessExpired"), "account_access_expired");
  EXPECT_FALSE(sync_error_code_for_message("communications.failedLoadCalendar"));
}

class CommunicationsCalendarKinds : public AccountsFixture {
 protected:
  CommunicationsCalendarKinds() { brokered_account(); }
  // Fills in the account ids that the store kinds check. A backendAccountId already in the
  // operation is kept, even a null one, which is how the tests send a wrong owner. An unknown kind
  // and a failed kind are told apart: the first gets a text of its own, the second passes its
  // error on.
  Result<json> run(const std::string& kind, json operation) {
    operation["localAccountId"] = "acc-1";
    if (!operation.contains("backendAccountId")) operation["backendAccountId"] = "bp-1";
    auto ran = run_calendar_store_kind(conn, kind, operation, [this] { return now; });
    if (!ran) return fail(std::string("<not a calendar kind>"));
    if (!*ran) return fail(ran->error());
    return (*ran)->get();
  }
  std::int64_t now = 1'000'000;
};

TEST_F(CommunicationsCalendarKinds, WeeksDetailsOwnershipInputAndRemoval) {
  // A kind that belongs to the mail side gives an empty answer, not an error.
  EXPECT_FALSE(run_calendar_store_kind(conn, "mailList", json::object()));
  const auto empty = run("calendarRead", {{"weekStart", "2024-05-15"}}).value();
  // Nothing has been loaded yet, so the week is empty and not fresh. The Wednesday passed in is
  // turned into the week from Monday to Sunday.
  EXPECT_EQ(empty, (json{{"weekStart", "2024-05-13"}, {"weekEnd", "2024-05-19"}, {"items", json::array()},
                         {"fresh", false}}));
  EXPECT_EQ(run("calendarWeek", {{"weekStart", "2024-05-15"}, {"events", json::object()}}).error(),
            "communications.failedLoadCalendar");
  const auto stored = run("calendarWeek", {{"weekStart", "2024-05-15"},
                                           {"events", json::array({timed_event("e1", "2024-05-14T09:00:00Z",
                                                                                "2024-05-14T10:00:00Z")})}})
                          .value();
  EXPECT_EQ(stored["items"].size(), 1u);
  EXPECT_EQ(stored["fresh"], true);
  EXPECT_EQ(run("calendarRead", {{"weekStart", "2024-05-13"}}).value()["fresh"], true);
  // An age of exactly 300,000 ms is already too old, the same limit as in the week view. The items
  // stay readable; only the flag changes.
  now += 300'000;
  EXPECT_EQ(run("calendarRead", {{"weekStart", "2024-05-13"}}).value()["fresh"], false);

  // Stores one event outside a full week load, so the ownership query below can find it. Its times
  // carry no timeZone field, hence the source "absent".
  const auto detail = run("calendarDetail", {{"weekStart", "2024-05-13"},
                                             {"event", timed_event("e2", "2024-05-15T09:00:00Z", "2024-05-15T10:00:00Z")}})
                          .value();
  EXPECT_EQ(detail["id"], "acc-1:e2:2024-05-15T09:00:00Z");
  EXPECT_EQ(detail["editContext"]["timeZoneSource"], "absent");
  EXPECT_EQ(run("calendarOwned", {{"eventId", "acc-1:e2:2024-05-15T09:00:00Z"}}).value()["title"], "e2");

  // Another account's event, a mismatched backend id, a legacy account.
  insert_account("acc-2", "google", "g-2", 5);
  // Makes the second account a proper brokered one, so that the refusal below is due to whose
  // event it is and not to the account's kind.
  exec("UPDATE connected_provider_accounts SET token_authority = 'backend_brokered_oauth', "
       "backend_provider_account_id = 'bp-2' WHERE id = 'acc-2'");
  auto other = json{{"id", "x"}, {"start", {{"date", "2024-05-16"}}}};
  const auto accounts = list_connected_provider_accounts(conn, "google").value();
  // Looked up by id, so the test does not depend on the order of the listing.
  const auto second = std::find_if(accounts.begin(), accounts.end(), [](const auto& a) { return a.id == "acc-2"; });
  ASSERT_NE(second, accounts.end());
  ASSERT_TRUE(parse_google_calendar_event(conn, *second, "2024-05-13", other));
  EXPECT_EQ(run("calendarOwned", {{"eventId", "acc-2:x:2024-05-16T00:00:00Z"}}).error(), "mail_scope_changed");
  EXPECT_EQ(run("calendarRead", {{"weekStart", "2024-05-13"}, {"backendAccountId", nullptr}}).error(),
            "mail_scope_changed");
  EXPECT_EQ(run("calendarRead", {{"weekStart", "2024-05-13"}, {"backendAccountId", "bp-9"}}).error(),
            "mail_scope_changed");

  const auto body = run("calendarInput", {{"input", {{"title", "T"}, {"date", "2024-05-15"}, {"allDay", true},
                                                     {"start", ""}, {"end", ""}, {"location", ""},
                                                     {"attendees", json::array()}, {"notes", ""}}}})
                        .value();
  EXPECT_EQ(body["weekStart"], "2024-05-13");
  // The end date of an all-day event is exclusive in Google's format, so an event on 15 May ends
  // on the 16th.
  EXPECT_EQ(body["body"]["end"], (json{{"date", "2024-05-16"}}));
  // A missing input and one of the wrong shape both give the date error. The title is checked only
  // once the input can be read.
  EXPECT_EQ(run("calendarInput", json::object()).error(), "communications.calendar.editor.invalidDateTime");
  EXPECT_EQ(run("calendarInput", {{"input", {{"title", 1}}}}).error(), "communications.calendar.editor.invalidDateTime");
  EXPECT_EQ(run("calendarInput", {{"input", {{"title", " "}, {"date", "2024-05-15"}, {"allDay", true},
                                             {"start", ""}, {"end", ""}, {"location", ""},
                                             {"attendees", json::array()}, {"notes", ""}}}})
                .error(),
            "communications.calendar.editor.titleRequired");

  // Removal goes by Google's event id and answers null. Of the two stored events "e2" remains, and
  // the week's sync state is dropped with the removed one.
  EXPECT_EQ(run("calendarRemove", {{"providerEventId", "e1"}}).value(), nullptr);
  EXPECT_EQ(run("calendarRead", {{"weekStart", "2024-05-13"}}).value()["items"].size(), 1u);
  EXPECT_EQ(read_provider_sync_state(conn, "acc-1", kScopeCalendarWeek, "2024-05-13").value(), std::nullopt);

  exec("UPDATE connected_provider_accounts SET token_authority = 'local_desktop_oauth' WHERE id = 'acc-1'");
  EXPECT_EQ(run("calendarRead", {{"weekStart", "2024-05-13"}}).error(), "mail_scope_changed");
}

TEST(CommunicationsAsyncJob, AJobThatDoesNotCompleteAnswersTheFixedKey) {
  testing::TempDir dir;
  // Declared before the runtime and therefore destroyed after it, so the state that the jobs refer
  // to outlives the worker thread.
  db::DatabaseState state(dir.path(), dir.path() / "x.sqlite3");
  platform::AsyncRuntime runtime(1, 1);
  auto thrown = communications_blocking_job<int>(state, kEditorFailedDelete, [](db::DatabaseState&) -> Result<int> {
    // The exception's text must not reach the caller, who gets the fixed key instead. An error
    // that the job returns itself, as in the last case, is passed on unchanged.
    throw std::runtime_error("secret detail");
  });
  EXPECT_EQ(runtime.run_and_wait(std::move(thrown)).error(), "communications.calendar.editor.failedDelete");
  auto answered = communications_blocking_job<int>(state, kEditorFailedDelete,
                                                   [](db::DatabaseState&) -> Result<int> { return 42; });
  EXPECT_EQ(runtime.run_and_wait(std::move(answered)).value(), 42);
  auto refused = communications_blocking_job<void>(state, kEditorFailedDelete,
                                                   [](db::DatabaseState&) -> Status { return fail("own text"); });
  EXPECT_EQ(runtime.run_and_wait(std::move(refused)).error(), "own text");
  runtime.shutdown();
}

}  // namespace
}  // namespace tovemar::communications
