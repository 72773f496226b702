// The Google token lease against a loopback fake of the backend.
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "communications/accounts_test_support.h"
#include "features/communications/google_http.h"
#include "features/communications/token_lease.h"
#include "db/db_test_support.h"
#include "db/active_database.h"
#include "session/token_commands.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"
#include "util/time.h"
#include "workspace_access/operation_token.h"

namespace tovemar::communications {
namespace {

using nlohmann::json;
using testing::AccountsFixture;
using testing::LoopbackServer;

constexpr std::string_view kMail = "https://www.googleapis.com/auth/gmail.modify";
constexpr std::string_view kCalendar = "https://www.googleapis.com/auth/calendar.events";

// The backend's lease path, answering what the test scripts.
class FakeBackend {
 public:
  FakeBackend() {
    server_.server().Post(std::string(kTokenLeasePath), [this](const httplib::Request&, httplib::Response& res) {
      // The handler runs on one of the server's threads while the test may be calling answer(), so
      // status and body are read and written under the same mutex and always belong together.
      std::lock_guard lock(mutex_);
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    server_.start();
  }
  void answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  std::string origin() const { return server_.origin(); }
  std::vector<testing::SeenRequest> seen() const { return server_.seen(); }

 private:
  LoopbackServer server_;
  std::mutex mutex_;
  // Until a test scripts an answer, a request gets a 500, so a forgotten script cannot pass as a
  // lease.
  int status_ = 500;
  std::string body_ = "{}";
};

// A complete, acceptable answer that tests then alter. Purpose and scope have to be changed
// together, because a lease is accepted only with the scope its purpose needs; the extra openid
// does no harm.
json lease_answer(std::string_view purpose = "gmail_modify", std::string_view scope = kMail) {
  return json{{"accessToken", "LEASED-TOKEN-1"},
              {"expiresAt", "2030-01-01T00:00:00Z"},
              {"scopes", json::array({std::string(scope), "openid"})},
              {"purpose", purpose},
              {"providerAccount", {{"id", "bp-1"}, {"status", "CONNECTED"}, {"scopeStatus", "full"}}}};
}

// The expiry in milliseconds, the unit of the cache entries and of the test clock.
const std::int64_t kExpiry = time::parse_rfc3339("2030-01-01T00:00:00Z").value();

class CommunicationsLease : public AccountsFixture {
 protected:
  CommunicationsLease() {
    // The device id has blanks around it on purpose: the request and the cache key must both show
    // plain dev-1.
    sign_in(backend.origin(), " dev-1 ");
    backend.answer(200, lease_answer().dump());
  }
  Result<std::string> lease(const ConnectedProviderAccountRecord& account,
                            BrokerLeasePurpose purpose = BrokerLeasePurpose::GmailModify) {
    // No row_writes are given here, so the rows are written in the default way; the test of
    // relocked writes calls lease_broker_token itself.
    return lease_broker_token(*state, conn, account, purpose, {.clock = clock});
  }
  // Returns a copy. The temporary lock lives until the end of the return expression, so the copy
  // is made while it is held, and no test keeps the cache locked during a lease.
  std::map<std::string, db::ProviderTokenLease> cache() { return **state->token_leases->lock(); }

  FakeBackend backend;
  std::int64_t now = 1'000'000;
  Clock clock = [this] { return now; };
};

TEST_F(CommunicationsLease, AccountsThatMayNotBeLeasedForAreRefusedBeforeAnyRequest) {
  // The cases alter copies of this record and never the row, so the refusals go by the record
  // handed in.
  const auto usable = brokered_account();
  struct Case {
    std::string name;
    std::function<void(ConnectedProviderAccountRecord&)> change;
    BrokerLeasePurpose purpose;
    std::string error;
  };
  // The order of the checks shows in the errors. An unreported lease flag counts like a disabled
  // one. The reauth case also has a status other than connected, yet it gets the leasing error, so
  // that check comes before the one on the status that refuses syncing. A backend id of one blank
  // counts as missing.
  const Case cases[] = {
      {"legacy", [](auto& a) { a.token_authority = "local_desktop_oauth"; }, BrokerLeasePurpose::GmailModify,
       "communications.account.legacyUnavailable"},
      {"never reported", [](auto& a) { a.broker_lease_enabled.reset(); }, BrokerLeasePurpose::GmailModify,
       "broker token leasing unavailable"},
      {"reauth", [](auto& a) { a.broker_reauth_required = true; a.status = "reauth_required"; },
       BrokerLeasePurpose::GmailModify, "broker token leasing unavailable"},
      {"syncing", [](auto& a) { a.status = "syncing"; }, BrokerLeasePurpose::GmailModify,
       "broker token source not ready"},
      {"no calendar write", [](auto& a) { a.capabilities.calendar_write = false; },
       BrokerLeasePurpose::CalendarEventsReadwrite, "broker token source not ready"},
      {"blank backend id", [](auto& a) { a.backend_provider_account_id = " "; }, BrokerLeasePurpose::GmailModify,
       "broker provider account missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto account = usable;
    c.change(account);
    EXPECT_EQ(lease(account, c.purpose).error(), c.error);
  }
  // Nobody signed in, or a session without a token.
  auto record = testing::stored_record("u1", "  ");
  // The stored session points at the working fake, so a request sent by mistake would be recorded
  // and caught by the last check.
  record.api_base_url = backend.origin();
  store(record);
  EXPECT_EQ(lease(usable).error(), "communications.account.signInRequired");
  ASSERT_TRUE(session::auth_load_tokens(*state));
  std::filesystem::remove(dir / "auth.json.enc");
  EXPECT_EQ(lease(usable).error(), "communications.account.signInRequired");
  // The fake would have answered 200 to each of these calls, so the empty list shows that they
  // were refused locally.
  EXPECT_TRUE(backend.seen().empty());
}

TEST_F(CommunicationsLease, TheRequestTheSuccessAndTheCache) {
  auto account = brokered_account();
  const auto token = lease(account);
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(*token, "LEASED-TOKEN-1");

  const auto seen = backend.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/communications/google/token-lease");
  // The body carries the backend's id for the account, bp-1, and not the local row id acc-1, and
  // the device id has lost its blanks.
  EXPECT_EQ(seen[0].body, R"({"deviceId":"dev-1","providerAccountId":"bp-1","purpose":"gmail_modify"})");
  // The whole list is compared, so an additional header, a user agent for example, would fail the
  // test.
  EXPECT_EQ(seen[0].header_names(),
            (std::vector<std::string>{"accept", "authorization", "content-length", "content-type", "host"}));
  EXPECT_EQ(seen[0].header("authorization"), "Bearer ACCESS-1");
  EXPECT_EQ(seen[0].header("accept"), "application/json");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");

  // The success on the row, keyed by the account's id.
  EXPECT_EQ(column("acc-1", "broker_lease_verified_at || '|' || broker_lease_verified_purposes_json || '|' || "
                            "last_broker_status || '|' || last_broker_checked_at || '|' || broker_reauth_required || "
                            "'|' || broker_lease_enabled || '|' || updated_at"),
            "1000000|[\"gmail_modify\"]|CONNECTED|1000000|0|1|1000000");
  // The key joins backend account id, purpose and device id, so a token is not reused for another
  // purpose or device.
  EXPECT_EQ(cache().at("bp-1:gmail_modify:dev-1").expires_at_ms, kExpiry);

  // Reused until a minute before the expiry: 60,001 ms ahead is reused,
  // 60,000 ms ahead is leased again.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(lease(account).value(), "LEASED-TOKEN-1");
  now = kExpiry - 60'001;
  ASSERT_TRUE(lease(account));
  // Seven calls have been made by now, the first one, five in the loop and one just before the
  // limit, and one request has reached the backend.
  EXPECT_EQ(backend.seen().size(), 1u) << "a burst of calls costs one lease";
  now = kExpiry - 60'000;
  ASSERT_TRUE(lease(account));
  EXPECT_EQ(backend.seen().size(), 2u);

  // Another purpose is another key; its purpose joins the list, sorted.
  backend.answer(200, lease_answer("calendar_events_readwrite", kCalendar).dump());
  // The lease takes the record as const and cannot update it, so the purpose the first lease
  // recorded on the row is put into the record by hand, as a fresh listing would show it.
  account.broker_lease_verified_purposes = {"gmail_modify"};
  ASSERT_TRUE(lease(account, BrokerLeasePurpose::CalendarEventsReadwrite));
  EXPECT_EQ(column("acc-1", "broker_lease_verified_purposes_json"),
            R"(["calendar_events_readwrite","gmail_modify"])");
  // The clock is within the last minute before the expiry, so neither entry could be reused, but
  // both are still stored: being in the cache does not mean being usable.
  EXPECT_EQ(cache().size(), 2u);

  // A sign-in change empties the cache: the next call leases again.
  session::TokenStoreUpsertInput tokens{.access_token = "ACCESS-2", .refresh_token = "R2", .device_id = " dev-1 ",
                                        .api_base_url = backend.origin(), .user_id = "u1"};
  ASSERT_TRUE(session::auth_save_tokens(*state, tokens));
  // At this point of the clock a new lease would be needed anyway, so the emptiness of the cache
  // is checked directly and not inferred from the next request.
  EXPECT_TRUE(cache().empty());
  backend.answer(200, lease_answer().dump());
  ASSERT_TRUE(lease(account));
  EXPECT_EQ(backend.seen().back().header("authorization"), "Bearer ACCESS-2");

  // The leased token lives in memory only.
  conn.close();
  // SQLite can leave recent pages in its side files, so these are searched as well as the
  // database. Which of them exist depends on the journal mode, hence the check.
  for (const char* suffix : {"", "-wal", "-journal"}) {
    const auto file = dir / (std::string("tovemar.sqlite3") + suffix);
    if (std::filesystem::exists(file)) {
      EXPECT_EQ(testing::read_file(file).find("LEASED-TOKEN"), std::string::npos);
    }
  }
}

TEST_F(CommunicationsLease, TheExpiryAndTheKeyWithoutADevice) {
  // A blank device id counts as none: the cache key ends in an empty part and the request leaves
  // the field out altogether.
  sign_in(backend.origin(), "  ");
  const auto account = brokered_account();
  struct Case {
    json expires_at;
    json ttl;
    std::int64_t want;
  };
  // A readable expiresAt wins over ttlSeconds. Otherwise the ttl is added to the clock: 3600 s
  // make 3,600,000 ms, giving 4,600,000. A negative ttl counts as zero, and with neither value the
  // token expires at the moment it arrives.
  const Case cases[] = {
      {"2030-01-01T00:00:00Z", 5, kExpiry},
      {nullptr, 3600, 1'000'000 + 3'600'000},
      {"not a date", 3600, 1'000'000 + 3'600'000},
      {nullptr, -5, 1'000'000},
      {nullptr, nullptr, 1'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_at.dump() + " " + c.ttl.dump());
    // The cases share one cache key, so without clearing, the first token, good until 2030, would
    // be served for the rest.
    ASSERT_TRUE(db::clear_provider_token_cache(*state));
    auto answer = lease_answer();
    answer["expiresAt"] = c.expires_at;
    answer["ttlSeconds"] = c.ttl;
    backend.answer(200, answer.dump());
    ASSERT_TRUE(lease(account));
    EXPECT_EQ(cache().at("bp-1:gmail_modify:").expires_at_ms, c.want);
  }
  EXPECT_EQ(backend.seen().back().body, R"({"providerAccountId":"bp-1","purpose":"gmail_modify"})");
  // A token that expires at once is never reused.
  const auto before = backend.seen().size();
  // The last case left an entry that expires at 1,000,000, the current time, so this call has to
  // go to the backend again.
  ASSERT_TRUE(lease(account));
  EXPECT_EQ(backend.seen().size(), before + 1);
}

TEST_F(CommunicationsLease, AnswersThatAreNotTheLeaseAskedForWriteNothing) {
  const auto account = brokered_account();
  // updated_at is part of the snapshot, so even a write that left the lease columns alone would be
  // noticed.
  const std::string row_before = column("acc-1", "updated_at || quote(broker_lease_verified_at)");
  struct Case {
    std::string name;
    int status;
    std::string body;
  };
  // Builds the body of a good answer with a single thing changed, so each case fails for that one
  // reason.
  auto with = [](auto change) {
    auto a = lease_answer();
    change(a);
    return a.dump();
  };
  // Purpose, account, status and scopes are compared exactly, including case and blanks, unlike
  // the scope flags of a legacy payload. The ttl must be an integer even though expiresAt is valid
  // here and would decide the expiry; 3600.0 spoils the whole answer.
  const Case cases[] = {
      {"other purpose", 200, with([](json& a) { a["purpose"] = "calendar_events_readwrite"; })},
      {"other account", 200, with([](json& a) { a["providerAccount"]["id"] = "bp-2"; })},
      {"lower-case status", 200, with([](json& a) { a["providerAccount"]["status"] = "connected"; })},
      {"partial scopes", 200, with([](json& a) { a["providerAccount"]["scopeStatus"] = "Full"; })},
      {"scope in capitals", 200,
       with([](json& a) { a["scopes"] = json::array({"HTTPS://WWW.GOOGLEAPIS.COM/AUTH/GMAIL.MODIFY"}); })},
      {"scope with a space", 200, with([](json& a) { a["scopes"] = json::array({std::string(kMail) + " "}); })},
      {"scopes as text", 200, with([](json& a) { a["scopes"] = std::string(kMail); })},
      {"ttl not an integer", 200, with([](json& a) { a["ttlSeconds"] = 3600.0; })},
      {"no account", 200, with([](json& a) { a.erase("providerAccount"); })},
      {"not JSON", 200, "<html>"},
      {"refused, not JSON", 403, "<html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend.answer(c.status, c.body);
    // The caller gets the same key whatever was wrong with the answer; the details do not reach
    // it.
    EXPECT_EQ(lease(account).error(), "communications.account.providerUnavailable");
    EXPECT_EQ(column("acc-1", "updated_at || quote(broker_lease_verified_at)"), row_before);
    EXPECT_TRUE(cache().empty());
  }
}

TEST_F(CommunicationsLease, RefusalCodesAndTheirEffects) {
  struct Case {
    std::string body;
    std::string row;  // status|last error code|reauth|lease enabled|broker status|checked at
    bool cache_kept;
  };
  // The row as brokered_account() leaves it: codes that are not recognised must not change it.
  const std::string untouched = "connected|NULL|0|1|NULL|NULL";
  // code is read first and error is the fallback. A code that is not text, such as 7, is passed
  // over and the trimmed error is used; a blank code is still text and hides the error. A disabled
  // lease clears the lease flag and notes the time of the check, while the reauth codes change the
  // status and leave both alone.
  const Case cases[] = {
      {R"({"code":"provider_oauth_lease_disabled"})", "connected|NULL|0|0|'LEASE_DISABLED'|1000000", false},
      {R"({"error":"provider_oauth_lease_disabled"})", "connected|NULL|0|0|'LEASE_DISABLED'|1000000", false},
      {R"({"code":7,"error":" provider_oauth_reauth_required "})",
       "reauth_required|'account_access_expired'|1|1|'REAUTH_REQUIRED'|NULL", false},
      {R"({"code":"provider_oauth_refresh_token_missing"})",
       "reauth_required|'account_access_expired'|1|1|'REAUTH_REQUIRED'|NULL", false},
      {R"({"code":"provider_oauth_missing_required_scopes"})",
       "reauth_required|'account_access_expired'|1|1|'REAUTH_REQUIRED'|NULL", false},
      {R"({"code":"  ","error":"provider_oauth_lease_disabled"})", untouched, true},
      {R"({"code":"something_else"})", untouched, true},
      {R"([1,2])", untouched, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The earlier case may have changed the row, so each one starts with a newly inserted account.
    exec("DELETE FROM connected_provider_accounts");
    const auto account = brokered_account();
    // A cached entry that is too close to its expiry to be used.
    (**state->token_leases->lock())["bp-1:gmail_modify:dev-1"] = {"OLD", now};
    backend.answer(403, c.body);
    EXPECT_EQ(lease(account).error(), "communications.account.providerUnavailable");
    EXPECT_EQ(column("acc-1", "status || '|' || quote(last_error_code) || '|' || broker_reauth_required || '|' || "
                              "broker_lease_enabled || '|' || quote(last_broker_status) || '|' || "
                              "quote(last_broker_checked_at)"),
              c.row);
    // The entry put in above expires at the current time, so it forces a request; whether it is
    // still there afterwards shows if the refusal dropped it.
    EXPECT_EQ(cache().contains("bp-1:gmail_modify:dev-1"), c.cache_kept);
    if (!c.cache_kept) {
      EXPECT_EQ(column("acc-1", "quote(last_error_message)"), "NULL");
    }
  }
}

TEST_F(CommunicationsLease, NoAnswerIsProviderUnavailable) {
  const auto account = brokered_account();
  // Nobody listens.
  sign_in("http://127.0.0.1:" + std::to_string(testing::closed_port()));
  EXPECT_EQ(lease(account).error(), "communications.account.providerUnavailable");
  // The session token never goes to a plain http host that is not this
  // machine: refused before anything is sent.
  sign_in("http://tovemar-backend.invalid/");
  EXPECT_EQ(lease(account).error(), "communications.account.providerUnavailable");

  // A backend slower than the bound.
  LoopbackServer slow;
  slow.server().Post(std::string(kTokenLeasePath), [&](const httplib::Request&, httplib::Response& res) {
    // The handler blocks until the gate opens, so the client's time limit is certain to run out
    // first.
    slow.gate().wait();
    res.set_content(lease_answer().dump(), "application/json");
  });
  slow.start();
  sign_in(slow.origin());
  // The limit is shortened to keep the test quick. It is a setting outside the fixture and has to
  // be reset, or later tests would run with 200 ms.
  set_google_http_timeout_for_testing(std::chrono::milliseconds(200));
  EXPECT_EQ(lease(account).error(), "communications.account.providerUnavailable");
  set_google_http_timeout_for_testing(std::nullopt);
  // Releases the waiting handler; otherwise its thread would still be blocked when the server is
  // torn down.
  slow.gate().open();
  EXPECT_EQ(column("acc-1", "quote(broker_lease_verified_at)"), "NULL");
}

TEST_F(CommunicationsLease, APoisonedCacheIsProviderUnavailable) {
  const auto account = brokered_account();
  testing::poison(*state->token_leases);
  EXPECT_EQ(lease(account).error(), "communications.account.providerUnavailable");
  EXPECT_EQ(db::clear_provider_token_cache(*state).error(), "communications.account.providerUnavailable");
  // The cache lock is taken before the request, so a poisoned one stops the lease before a token
  // is fetched that could not be stored.
  EXPECT_TRUE(backend.seen().empty());
}

TEST_F(CommunicationsLease, RelockedWritesHappenOnlyWhileTheFileIsCurrent) {
  const auto account = brokered_account();
  state::NativeWorkspaceOperationToken token;
  {
    // The block ends the lock before the lease starts. The row writes take the lifecycle lock
    // themselves and could not get it while the test held it.
    auto lifecycle = state->lifecycle->lock();
    ASSERT_TRUE(lifecycle);
    token = workspace_access::capture_bound_operation_token(*state, conn, **lifecycle, "default").value();
  }
  const auto writes = relocking_row_writes(*state, conn, token);
  ASSERT_TRUE(lease_broker_token(*state, conn, account, BrokerLeasePurpose::GmailModify,
                                 {.clock = clock, .row_writes = writes}));
  EXPECT_EQ(column("acc-1", "broker_lease_verified_at"), "1000000");

  // The file moved on (a purge or quarantine bumps its generation): the
  // token is stale and the success is not recorded.
  {
    auto lifecycle = state->lifecycle->lock();
    ASSERT_TRUE(lifecycle);
    (*lifecycle)->bump_file_generation(db::active_database_path(*state).value());
  }
  // Without this the lease from above would be served from memory, and no write would be tried.
  ASSERT_TRUE(db::clear_provider_token_cache(*state));
  // The clock moves on so that a success recorded by mistake would show as 2000000 in place of the
  // old 1000000.
  now = 2'000'000;
  EXPECT_EQ(lease_broker_token(*state, conn, account, BrokerLeasePurpose::GmailModify,
                               {.clock = clock, .row_writes = writes})
                .error(),
            "mail_scope_changed");
  EXPECT_EQ(column("acc-1", "broker_lease_verified_at"), "1000000");
  // The refused write also keeps the leased token out of the cache, so a later call cannot pick it
  // up for a file that has changed.
  EXPECT_TRUE(cache().empty());

  // A poisoned lifecycle lock is a changed scope too.
  testing::poison(*state->lifecycle);
  const auto fresh = relocking_row_writes(*state, conn, token);
  EXPECT_EQ(lease_broker_token(*state, conn, account, BrokerLeasePurpose::GmailModify,
                               {.clock = clock, .row_writes = fresh})
                .error(),
            "mail_scope_changed");
}

TEST(CommunicationsGoogleHttp, OfflineKeysAndApiHosts) {
  net::HttpError refused;
  refused.connect_failed = true;
  net::HttpError late;
  late.timed_out = true;
  // Neither flag is set, which stands for a failure after the connection was made: that is not
  // being offline.
  net::HttpError other;
  EXPECT_EQ(offline_aware_error_key(refused, "offline", "failed"), "offline");
  EXPECT_EQ(offline_aware_error_key(late, "offline", "failed"), "offline");
  EXPECT_EQ(offline_aware_error_key(other, "offline", "failed"), "failed");

  // A real exchange that reaches nobody.
  const auto client = build_google_http_client().value();
  // The regular limit is 20 seconds; it also shows that no shortened limit is left over from
  // another test.
  EXPECT_EQ(client.timeout(), std::chrono::milliseconds(20000));
  const auto sent = client.send({.url = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/x"});
  ASSERT_FALSE(sent);
  EXPECT_EQ(offline_aware_error_key(sent.error(), "communications.email.cannotArchiveOffline",
                                    "communications.email.failedArchive"),
            "communications.email.cannotArchiveOffline");

  {
    // Both variables are unset for this block, so values in the environment of the machine running
    // the tests cannot change the defaults.
    testing::ScopedEnv gmail("TOVEMAR_GMAIL_API_URL", std::nullopt);
    testing::ScopedEnv calendar("TOVEMAR_GOOGLE_CALENDAR_API_URL", std::nullopt);
    EXPECT_EQ(gmail_api_base_url(), "https://gmail.googleapis.com");
    EXPECT_EQ(google_calendar_api_base_url(), "https://www.googleapis.com");
  }
  testing::ScopedEnv gmail("TOVEMAR_GMAIL_API_URL", " http://127.0.0.1:9/ ");
  // Blanks around the override and its trailing slash are removed, so a path beginning with a
  // slash can be appended directly.
  EXPECT_EQ(gmail_api_base_url(), "http://127.0.0.1:9");
}

TEST_F(CommunicationsLease, TheInterfaceLocale) {
  // Without a settings row the answer is English, not an error.
  EXPECT_EQ(ui_locale_or_default(conn), "en");
  exec("INSERT INTO settings (key, value) VALUES ('ui_locale', ' SV_se ')");
  // The value is trimmed, lower-cased and cut at the region, so " SV_se " becomes sv. A language
  // that is not offered, such as de below, falls back to en.
  EXPECT_EQ(ui_locale_or_default(conn), "sv");
  exec("UPDATE settings SET value = 'de' WHERE key = 'ui_locale'");
  EXPECT_EQ(ui_locale_or_default(conn), "en");
}

}  // namespace
}  // namespace tovemar::communications
