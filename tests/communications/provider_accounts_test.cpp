// The connected provider accounts: how rows read (fallbacks, legacy
// override, column types), the status updates, the scope flags, the legacy
// payload reader and the provider sync state.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "communications/accounts_test_support.h"
#include "features/communications/provider_accounts.h"
#include "features/communications/provider_secrets.h"
#include "features/communications/sync_state.h"
#include "json/json.h"
#include "session/data_protection.h"
#include "support/temp_dir.h"

namespace tovemar::communications {
namespace {

using testing::AccountsFixture;
using Flags = ProviderCapabilityFlagsRecord;

// The subclass adds nothing; it gives these tests a suite name of their own, while the connection
// and the insert, exec, column and secret helpers come from AccountsFixture.
class CommunicationsAccounts : public AccountsFixture {};

// Account a is inserted with 3 and b with 2, so a must come first in the listing. The imap row has
// the highest number, 9, and shows that the filter on the kind is applied whatever the order.
TEST_F(CommunicationsAccounts, RowsReadWithTheirFallbacksNewestFirst) {
  insert_account("a", "google", "g-a", 3);
  insert_account("b", "google", "g-b", 2);
  insert_account("m", "imap", "mail-1", 9);
  // The purposes are trimmed and blank ones dropped: three entries go in and two come out, with "
  // gmail_modify " losing its spaces. The error time is set without a code or a message, so the
  // three health fields can be seen to be read independently.
  exec(R"(UPDATE connected_provider_accounts SET last_error_at = 5,
          broker_lease_verified_purposes_json = '[" gmail_modify ", "", "calendar_events_readwrite"]' WHERE id = 'a')");
  // Row b takes the other branch of each column: explicit capabilities, purposes that are valid
  // JSON but a bare string instead of an array, a lease flag of 0 where a has NULL, and a reauth
  // value of 2, which is neither 0 nor 1.
  exec(R"(UPDATE connected_provider_accounts SET
          capabilities_json = '{"emailReadonly":true,"calendarReadonly":false,"emailWrite":true,"calendarWrite":false}',
          broker_lease_verified_purposes_json = '"gmail_modify"', broker_lease_enabled = 0,
          broker_reauth_required = 2, last_error_code = 'email_unavailable' WHERE id = 'b')");

  const auto google = list_connected_provider_accounts(conn, "google");
  ASSERT_TRUE(google) << google.error();
  ASSERT_EQ(google->size(), 2u);
  const auto& a = (*google)[0];
  const auto& b = (*google)[1];
  EXPECT_EQ(a.id, "a");
  // The column default lacks the write keys: read-only.
  EXPECT_EQ(a.capabilities, (Flags{true, true, false, false}));
  // With both write flags false the summary flag is false too. On b one write flag, emailWrite, is
  // enough to make it true.
  EXPECT_FALSE(a.write_enabled);
  EXPECT_EQ(a.broker_lease_verified_purposes, (std::vector<std::string>{"gmail_modify", "calendar_events_readwrite"}));
  // The health record is present on listed rows even when parts of it are NULL. The record reader
  // further down is different: there a missing syncHealth key gives no record at all.
  EXPECT_EQ(a.sync_health, (ProviderSyncHealthRecord{std::nullopt, std::nullopt, 5}));
  // NULL means the lease flag was never reported and stays an empty optional; it must not collapse
  // into false.
  EXPECT_EQ(a.broker_lease_enabled, std::nullopt);
  EXPECT_EQ(a.token_authority, "local_desktop_oauth");

  EXPECT_EQ(b.capabilities, (Flags{true, false, true, false}));
  EXPECT_TRUE(b.write_enabled);
  // Purposes of the wrong shape are read as an empty list and do not fail the listing, unlike a
  // wrongly typed column such as a text last_synced_at.
  EXPECT_TRUE(b.broker_lease_verified_purposes.empty()) << "not an array of text";
  // An empty optional does not compare equal to false, so this holds only when the stored 0 was
  // read as a real value.
  EXPECT_EQ(b.broker_lease_enabled, false);
  // The stored value is 2: any nonzero number counts as true here, not just 1.
  EXPECT_TRUE(b.broker_reauth_required);
  EXPECT_EQ(b.sync_health, (ProviderSyncHealthRecord{"email_unavailable", std::nullopt, std::nullopt}));

  // The kind is compared exactly.
  EXPECT_TRUE(list_connected_provider_accounts(conn, "GOOGLE").value().empty());
  EXPECT_EQ(list_connected_provider_accounts(conn, "imap").value().size(), 1u);

  // Every key, in order, nulls written.
  EXPECT_EQ(json::to_text(a).value(),
            R"({"id":"a","providerKind":"google","providerAccountId":"g-a","displayLabel":"","email":"",)"
            R"("status":"connected","capabilities":{"emailReadonly":true,"calendarReadonly":true,"emailWrite":false,)"
            R"("calendarWrite":false},"writeEnabled":false,"lastSyncedAt":null,"lastEmailSyncedAt":null,)"
            R"("lastCalendarSyncedAt":null,"syncHealth":{"lastErrorCode":null,"lastErrorMessage":null,"lastErrorAt":5},)"
            R"("tokenAuthority":"local_desktop_oauth","backendProviderAccountId":null,"lastBrokerStatus":null,)"
            R"("lastBrokerScopeStatus":null,"lastBrokerCheckedAt":null,"brokerReauthRequired":false,)"
            R"("brokerLeaseEnabled":null,"brokerLeaseVerifiedAt":null,)"
            R"("brokerLeaseVerifiedPurposes":["gmail_modify","calendar_events_readwrite"]})");
  // And reads back equal.
  EXPECT_EQ(json::from_text<ConnectedProviderAccountRecord>(json::to_text(a).value()).value(), a);
}

TEST_F(CommunicationsAccounts, AValueOfTheWrongTypeFailsTheListing) {
  insert_account("a", "google", "g-a", 3);
  // SQLite keeps text that it cannot turn into a number, even in an integer column, so the bad
  // value reaches the reader and has to be refused there.
  exec("UPDATE connected_provider_accounts SET last_synced_at = 'soon' WHERE id = 'a'");
  const auto listed = list_connected_provider_accounts(conn, "google");
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().starts_with("communications.account.providerUnavailable:")) << listed.error();
  // The bare prefix is not enough: some detail must follow the colon, so that a failed listing can
  // be told from others with the same key.
  EXPECT_NE(listed.error(), "communications.account.providerUnavailable:");
}

// When an account has a stored legacy secret, its scope replaces the row's capabilities_json
// completely. The row grants all four flags here, so each false in the table shows that the row
// was overruled.
TEST_F(CommunicationsAccounts, ALegacyPayloadDecidesTheCapabilities) {
  struct Case {
    std::string payload;
    Flags flags;
  };
  // The flags are in the order email read, calendar read, email write, calendar write. A null or
  // absent scope grants nothing and does not fall back to the row. The last payload is the
  // positional form, where the fourth element is the scope, and it also shows that scopes match in
  // any case.
  const Case cases[] = {
      {R"({"access_token":"t","scope":"https://www.googleapis.com/auth/calendar.events"})", {false, true, false, true}},
      {R"({"access_token":"t","scope":null})", {false, false, false, false}},
      {R"({"access_token":"t","refresh_token":"r"})", {false, false, false, false}},
      {R"(["t", null, -1, "HTTPS://WWW.GOOGLEAPIS.COM/AUTH/GMAIL.MODIFY", null, null])", {true, false, true, false}},
  };
  insert_account("a", "google", "g-a", 3);
  // The row itself says everything is allowed.
  exec(R"(UPDATE connected_provider_accounts SET capabilities_json =
          '{"emailReadonly":true,"calendarReadonly":true,"emailWrite":true,"calendarWrite":true}')");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // The secret is stored again for the same account on each round, so the listing always has one
    // row and front() is that account.
    put_secret("a", c.payload);
    const auto listed = list_connected_provider_accounts(conn, "google");
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->front().capabilities, c.flags);
    // The summary flag follows the overruled capabilities and not the row's own: with a null scope
    // it is false although the row allows both kinds of writing.
    EXPECT_EQ(listed->front().write_enabled, c.flags.email_write || c.flags.calendar_write);
  }

  // A payload that is not one, or a blob sealed for someone else, fails
  // the whole listing with its own text.
  put_secret("a", "{}");
  // The parser's text is appended directly to the key. Column 2 is the closing brace of "{}", the
  // point where the missing field is noticed.
  EXPECT_EQ(list_connected_provider_accounts(conn, "google").error(),
            "communications.account.providerUnavailable:missing field `access_token` at line 1 column 2");
  testing::TempDir other;
  // The protector is built on another directory, so the fixture's own cannot open the blob. This
  // failure comes before any payload is parsed, and its text carries no account key in front.
  put_secret_blob("a", session::DataProtector(other.path()).protect(R"({"access_token":"t"})").value());
  const auto foreign = list_connected_provider_accounts(conn, "google");
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().starts_with("DPAPI decryption failed: ")) << foreign.error();
}

// The scope text is split at whitespace, tabs included, and each piece is compared as a whole
// without regard to case. A write scope also sets the matching read flag: gmail.send gives email
// read and email write.
TEST(CommunicationsScopes, FlagsFollowWholeScopesInAnyCase) {
  struct Case {
    std::optional<std::string> scope;
    Flags flags;
  };
  // In the fifth case a tab separates two scopes and the outer blanks are ignored: the mail scope
  // gives email read and write, calendar.readonly adds calendar read, hence true, true, true,
  // false. A comma is not a separator, so "calendar.events," in the last case matches nothing.
  const Case cases[] = {
      {std::nullopt, {false, false, false, false}},
      {"", {false, false, false, false}},
      {"https://www.googleapis.com/auth/gmail.readonly", {true, false, false, false}},
      {"https://www.googleapis.com/auth/gmail.send", {true, false, true, false}},
      {"  https://mail.google.com/\thttps://www.googleapis.com/auth/calendar.readonly ", {true, true, true, false}},
      {"https://www.googleapis.com/auth/calendar", {false, true, false, true}},
      {"HTTPS://WWW.GOOGLEAPIS.COM/AUTH/GMAIL.COMPOSE", {true, false, true, false}},
      // A known scope as a part of a piece does not count.
      {"https://www.googleapis.com/auth/gmail.modifyx https://www.googleapis.com/auth/calendar.events,",
       {false, false, false, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capabilities_from_scopes(c.scope), c.flags) << c.scope.value_or("<none>");
  }
}

// The reader takes an object or an array of exactly six elements. Unknown keys are skipped, but a
// repeated known key, a wrong type or text after the value is an error, each with its position.
TEST(CommunicationsSecrets, ThePayloadReader) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // The columns count from 1 and usually name the last character read: in the null case the word
  // null fills columns 17 to 20, so 20 is reported. The number 1.5e9 is refused although it is
  // whole, because it is written as a floating point value.
  const Case cases[] = {
      {R"({"access_token":"a"})", ""},
      {R"( {"access_token":"a","expires_at":-1,"unknown":{"x":[1]}} )", ""},
      {R"(["a",null,null,null,null,null])", ""},
      {R"({"access_token":null})", "invalid type: null, expected a string at line 1 column 20"},
      {R"({"access_token":"a","expires_at":1.5e9})", "invalid type: floating point `1500000000.0`, expected i64 at line 1 column 38"},
      {R"({"access_token":"a","scope":"x","scope":"y"})", "duplicate field `scope` at line 1 column 40"},
      {R"({"access_token":"a"} {})", "trailing characters at line 1 column 22"},
      {R"(["a"])", "invalid length 1, expected struct ProviderAccountSecretPayload with 6 elements at line 1 column 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = provider_account_secret_from_json_map(c.text);
    if (c.error.empty()) {
      // gtest evaluates the streamed text only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(read) << read.error();
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
  }
  // A string where a number belongs may be a token: it is not quoted.
  const auto shifted = provider_account_secret_from_json_map(R"(["a", null, "SECRET-REFRESH", null, null, null])");
  ASSERT_FALSE(shifted);
  // The third position holds the expiry, so a refresh token put there by mistake meets a number
  // check. Other type errors quote the value, as with the floating point number above; for strings
  // the message names the type alone, which keeps tokens out of logs.
  EXPECT_EQ(shifted.error().find("SECRET"), std::string::npos) << shifted.error();
  EXPECT_TRUE(shifted.error().starts_with("invalid type: string, expected i64")) << shifted.error();
}

TEST_F(CommunicationsAccounts, StatusAndSyncUpdates) {
  insert_account("a", "google", "g-a", 3);
  // Two fixed clocks make it visible which call wrote a time: 100 belongs to the status updates
  // that set an error, 200 to the later calls.
  const Clock at_100 = [] { return std::int64_t{100}; };
  const Clock at_200 = [] { return std::int64_t{200}; };

  ASSERT_TRUE(update_account_status(conn, "a", "error", std::nullopt, std::string("Email provider unavailable."), at_100));
  // In SQL, joining NULL with || makes the whole result NULL. quote() turns the missing code into
  // the text NULL, so the other parts stay readable.
  EXPECT_EQ(column("a", "status || '|' || quote(last_error_code) || '|' || last_error_message || '|' || last_error_at"),
            "error|NULL|Email provider unavailable.|100");
  // With neither an email nor a calendar time, the success clears the error fields and moves
  // updated_at, but leaves last_synced_at as it was.
  ASSERT_TRUE(record_account_sync_success(conn, "a", std::nullopt, std::nullopt, at_200));
  EXPECT_EQ(column("a", "status"), "error") << "the status stays";
  EXPECT_EQ(column("a", "last_synced_at"), "NULL") << "no sync time given";
  // coalesce returns its first value that is not NULL, so 'cleared' appears only if both the
  // message and the time are gone.
  EXPECT_EQ(column("a", "coalesce(last_error_message, last_error_at, 'cleared')"), "cleared");
  EXPECT_EQ(column("a", "updated_at"), "200");

  // One time is enough to set last_synced_at, and it takes the clock's 200, not the 150 passed in.
  // The 150 goes to the email column, and the calendar column stays NULL.
  ASSERT_TRUE(record_account_sync_success(conn, "a", std::int64_t{150}, std::nullopt, at_200));
  EXPECT_EQ(column("a", "last_synced_at || '|' || last_email_synced_at || '|' || quote(last_calendar_synced_at)"),
            "200|150|NULL");
  // An error code goes onto the row first, so that the following change to connected has something
  // to clear.
  ASSERT_TRUE(update_account_status(conn, "a", "reauth_required", std::string("account_access_expired"),
                                    std::nullopt, at_100));
  ASSERT_TRUE(update_account_status(conn, "a", "connected", std::nullopt, std::nullopt, at_200));
  EXPECT_EQ(column("a", "quote(last_error_at)"), "NULL");
  // No row: nothing changes, no error.
  EXPECT_TRUE(update_account_status(conn, "nobody", "error", std::nullopt, std::nullopt));

  const auto kind = account_provider_kind(conn, "a");
  ASSERT_TRUE(kind);
  EXPECT_EQ(*kind, "google");
  // A missing account is a success holding an empty optional, which callers must keep apart from a
  // failed query.
  EXPECT_EQ(account_provider_kind(conn, "nobody").value(), std::nullopt);

  insert_account("m", "imap", "mail-1", 1);
  EXPECT_EQ(find_imap_account(conn, "mail-1").value().id, "m");
  // The lookup goes by the provider account id, "mail-1", and not by the row id "m". No match is
  // an error here, not an empty optional.
  EXPECT_EQ(find_imap_account(conn, "m").error(), "mail_scope_changed");
}

TEST_F(CommunicationsAccounts, SyncStateFreshness) {
  std::int64_t now = 1000;
  // The clock captures now by reference, so assigning to now moves the time for later calls.
  const Clock clock = [&now] { return now; };
  EXPECT_EQ(read_provider_sync_state(conn, "a", "email_folder", "inbox").value(), std::nullopt);
  EXPECT_TRUE(sync_state_needs_refresh(conn, "a", "email_folder", "inbox", clock).value());

  ASSERT_TRUE(upsert_provider_sync_state(conn, "a", "email_folder", "inbox", std::string("p2"), 1000, 1000 + 300000, clock));
  now = 2000;
  // The second write hits the same account, kind and scope. It replaces every field, and the empty
  // optional overwrites "p2" instead of keeping it.
  ASSERT_TRUE(upsert_provider_sync_state(conn, "a", "email_folder", "inbox", std::nullopt, 2000, 2000 + 300000, clock));
  EXPECT_EQ(read_provider_sync_state(conn, "a", "email_folder", "inbox").value(),
            (ProviderSyncState{std::nullopt, 2000, 302000}));
  // SQLite allows plain columns beside count(*) and returns a single row. A count of 1 proves that
  // the second upsert updated the first row; the id is built from account, kind and scope joined
  // by colons.
  auto rows = conn.prepare("SELECT id || '|' || updated_at, count(*) FROM provider_sync_state");
  ASSERT_TRUE(rows && rows->step().value());
  EXPECT_EQ(rows->column_text(0), "a:email_folder:inbox|2000");
  EXPECT_EQ(rows->column_i64(1), 1);

  // The limit is inclusive: stale_after is 2000 + 300000 = 302000, so 301999 is still fresh and
  // 302000 itself is stale.
  now = 301999;
  EXPECT_FALSE(sync_state_needs_refresh(conn, "a", "email_folder", "inbox", clock).value());
  now = 302000;
  EXPECT_TRUE(sync_state_needs_refresh(conn, "a", "email_folder", "inbox", clock).value());

  // Never stale without stale_after; always stale without synced_at.
  exec("UPDATE provider_sync_state SET stale_after = NULL");
  EXPECT_FALSE(sync_state_needs_refresh(conn, "a", "email_folder", "inbox", clock).value());
  // stale_after is moved far ahead of the clock, which stands at 302000, so the refresh can only
  // be due to the missing synced_at.
  exec("UPDATE provider_sync_state SET synced_at = NULL, stale_after = 9999999");
  EXPECT_TRUE(sync_state_needs_refresh(conn, "a", "email_folder", "inbox", clock).value());
  // The scope is compared exactly.
  EXPECT_EQ(read_provider_sync_state(conn, "a", "email_folder", "INBOX").value(), std::nullopt);
}

}  // namespace
}  // namespace tovemar::communications

namespace tovemar::communications {
namespace {

// The record forms the mail store and the lease read back from values.
TEST(CommunicationsRecords, AccountAndCapabilityReaders) {
  // These are the eleven keys the reader insists on. The record has 21 fields; the other ten are
  // optional and may be absent or null.
  const nlohmann::json required = {
      {"id", "a"}, {"providerKind", "google"}, {"providerAccountId", "g"}, {"displayLabel", ""}, {"email", ""},
      {"status", "connected"},
      {"capabilities", {{"emailReadonly", true}, {"calendarReadonly", true}, {"emailWrite", false}, {"calendarWrite", false}}},
      {"writeEnabled", false}, {"tokenAuthority", "backend_brokered_oauth"}, {"brokerReauthRequired", false},
      {"brokerLeaseVerifiedPurposes", nlohmann::json::array()}};
  const auto read = json::from_value<ConnectedProviderAccountRecord>(required);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->sync_health, std::nullopt);
  EXPECT_EQ(read->broker_lease_enabled, std::nullopt);

  struct Case {
    std::string name;
    std::function<void(nlohmann::json&)> change;
    std::string error;
  };
  // Each change breaks one rule of the reader. When several keys are missing, the first in field
  // order is reported, so email comes before tokenAuthority. The 22 zeros fail on the type of the
  // first element before their number matters, and 9223372036854775808 is one more than a signed
  // 64-bit integer can hold.
  const Case cases[] = {
      {"no email, no authority", [](auto& v) { v.erase("email"); v.erase("tokenAuthority"); }, "missing field `email`"},
      {"null label", [](auto& v) { v["displayLabel"] = nullptr; }, "invalid type: null, expected a string"},
      {"null capabilities", [](auto& v) { v["capabilities"] = nullptr; },
       "invalid type: null, expected struct ProviderCapabilityFlagsRecord"},
      {"null purposes", [](auto& v) { v["brokerLeaseVerifiedPurposes"] = nullptr; },
       "invalid type: null, expected a sequence"},
      {"numeric flag", [](auto& v) { v["writeEnabled"] = 1; }, "invalid type: integer `1`, expected a boolean"},
      {"fraction", [](auto& v) { v["lastSyncedAt"] = 1.5; }, "invalid type: floating point `1.5`, expected i64"},
      {"too large", [](auto& v) { v["lastSyncedAt"] = 9223372036854775808ull; },
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"no write key", [](auto& v) { v["capabilities"].erase("calendarWrite"); }, "missing field `calendarWrite`"},
      {"key case", [](auto& v) { v["ID"] = v["id"]; v.erase("id"); }, "missing field `id`"},
      {"22 elements", [](auto& v) { v = nlohmann::json(std::vector<int>(22, 0)); },
       "invalid type: integer `0`, expected a string"},
      {"empty health array", [](auto& v) { v["syncHealth"] = nlohmann::json::array(); },
       "invalid length 0, expected struct ProviderSyncHealthRecord with 3 elements"},
  };
  for (const auto& c : cases) {
    // Every case starts from a fresh copy, so one change cannot hide or cause the error of the
    // next.
    auto v = required;
    c.change(v);
    const auto r = json::from_value<ConnectedProviderAccountRecord>(v);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  nlohmann::json ok = required;
  ok["syncHealth"] = nullptr;
  ok["lastSyncedAt"] = -5;
  // Unknown keys are ignored however deeply their values are nested.
  ok["unknown"] = {{"deep", {{"er", nlohmann::json::array({1, 2})}}}};
  EXPECT_EQ(json::from_value<ConnectedProviderAccountRecord>(ok).value().last_synced_at, -5);

  // The array form: every position, optional ones as null.
  nlohmann::json positional = nlohmann::json::array();
  // The written text keeps the field order; its values are the positions.
  const auto written = nlohmann::ordered_json::parse(json::to_text(*read).value());
  // A plain nlohmann::json object sorts its keys, which would put the values in the wrong
  // positions; ordered_json keeps the written order. Each value is dumped and parsed again to turn
  // it into the plain json type that from_value takes.
  for (const auto& [key, value] : written.items()) positional.push_back(nlohmann::json::parse(value.dump()));
  EXPECT_EQ(json::from_value<ConnectedProviderAccountRecord>(positional).value(), *read);
  // The first 21 elements are valid, so now the surplus one is what fails, unlike the 22 zeros
  // above.
  positional.push_back(nullptr);
  EXPECT_EQ(json::from_value<ConnectedProviderAccountRecord>(positional).error(),
            "invalid length 22, expected fewer elements in array");
  // This removes the extra null and also the purposes, leaving 20. The array form needs its full
  // length even when the elements present are good.
  positional.erase(positional.end() - 2, positional.end());
  EXPECT_EQ(json::from_value<ConnectedProviderAccountRecord>(positional).error(),
            "invalid length 20, expected struct ConnectedProviderAccountRecord with 21 elements");
}

}  // namespace
}  // namespace tovemar::communications
