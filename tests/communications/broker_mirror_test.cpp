// The brokered Google account mirror and the broker metadata update.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "communications/accounts_test_support.h"
#include "features/communications/broker_mirror.h"
#include "json/json.h"
#include "util/ids.h"

namespace tovemar::communications {
namespace {

using testing::AccountsFixture;

class CommunicationsBrokerMirror : public AccountsFixture {
 protected:
  // The defaults describe a healthy account. The text fields carry surrounding blanks on purpose,
  // so that tests can see them trimmed, while the status and scope status are passed through
  // exactly as given.
  static CommunicationsBrokerAccountMirrorInput input(std::string status = "CONNECTED",
                                                      std::string scope_status = "full", bool reauth = false,
                                                      std::optional<bool> lease = true) {
    CommunicationsBrokerAccountMirrorInput in;
    in.backend_provider_account_id = " bp-1 ";
    in.provider_account_id = " g-1 ";
    in.email = " ann@example.com ";
    in.display_name = " Ann ";
    // Gmail modify and calendar events together yield all four capability flags, reading and
    // writing for both mail and calendar.
    in.scopes = {"https://www.googleapis.com/auth/gmail.modify", "https://www.googleapis.com/auth/calendar.events"};
    in.status = std::move(status);
    in.scope_status = std::move(scope_status);
    in.broker_reauth_required = reauth;
    in.broker_lease_enabled = lease;
    return in;
  }
  // Reads the member at each call, so a test moves time by assigning to now. It is declared before
  // now, which does no harm because nothing calls it during construction.
  Clock clock = [this] { return now; };
  std::int64_t now = 1000;
};

TEST_F(CommunicationsBrokerMirror, TheBackendsVerdict) {
  struct Case {
    std::string status, scope_status;
    bool reauth;
    std::optional<bool> lease;
    std::string want_status;
    bool want_reauth;
    std::optional<std::string> want_broker_status;
    std::optional<bool> want_lease;
  };
  // An account counts as connected only if the status is "connected" and the scope status "full",
  // both regardless of case, and no reauthorisation is asked for. A lease switched off changes the
  // broker status to LEASE_DISABLED, but only when the account is otherwise connected: with reauth
  // set, the backend's "CONNECTED" is stored instead.
  const Case cases[] = {
      {"CONNECTED", "Full", false, true, "connected", false, "CONNECTED", true},
      {"connected", "full", false, std::nullopt, "connected", false, "connected", std::nullopt},
      {"CONNECTED", "partial", false, true, "reauth_required", true, "CONNECTED", true},
      {"CONNECTED", "full", true, true, "reauth_required", true, "CONNECTED", true},
      // The lease switched off: the account itself may stay connected.
      {"Connected", "full", false, false, "connected", false, "LEASE_DISABLED", false},
      {"CONNECTED", "full", true, false, "reauth_required", true, "CONNECTED", false},
      // Compared untrimmed, stored trimmed.
      {" connected ", "full", false, std::nullopt, "reauth_required", true, "connected", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + "/" + c.scope_status);
    // All cases name the same provider account, so each one is written over the row of the case
    // before. This also shows that a missing lease value clears an earlier true.
    const auto account = ensure_broker_mirror(conn, input(c.status, c.scope_status, c.reauth, c.lease), clock);
    ASSERT_TRUE(account) << account.error();
    EXPECT_EQ(account->status, c.want_status);
    EXPECT_EQ(account->broker_reauth_required, c.want_reauth);
    EXPECT_EQ(account->last_broker_status, c.want_broker_status);
    EXPECT_EQ(account->broker_lease_enabled, c.want_lease);
    // Unlike the comparison, the stored scope status keeps its original case: "Full" stays "Full".
    EXPECT_EQ(account->last_broker_scope_status, c.scope_status);
  }
}

TEST_F(CommunicationsBrokerMirror, MirroringAgainKeepsTheAccountsOwnState) {
  const auto first = ensure_broker_mirror(conn, input(), clock);
  ASSERT_TRUE(first) << first.error();
  // The local id is a generated UUID, separate from both the backend's id and Google's.
  EXPECT_TRUE(ids::is_uuid_text(first->id)) << first->id;
  EXPECT_EQ(first->provider_account_id, "g-1");
  EXPECT_EQ(first->backend_provider_account_id, "bp-1");
  EXPECT_EQ(first->display_label, "Ann");
  EXPECT_EQ(first->email, "ann@example.com");
  EXPECT_EQ(first->token_authority, "backend_brokered_oauth");
  EXPECT_EQ(first->capabilities, (ProviderCapabilityFlagsRecord{true, true, true, true}));
  EXPECT_TRUE(first->write_enabled);
  EXPECT_EQ(first->last_broker_checked_at, 1000);
  EXPECT_TRUE(first->broker_lease_verified_purposes.empty());

  // None of these columns come from the mirror input. They are filled by hand so that the second
  // mirroring could be seen to wipe them.
  exec(R"(UPDATE connected_provider_accounts SET last_synced_at = 7, last_error_code = 'x',
          broker_lease_verified_at = 8, broker_lease_verified_purposes_json = '["gmail_modify"]')");
  now = 2000;
  auto again = input();
  // The name is blank after trimming and the scopes shrink to reading mail, so both the label and
  // the capabilities have to be worked out anew.
  again.display_name = "  ";
  again.scopes = {"https://www.googleapis.com/auth/gmail.readonly"};
  const auto second = ensure_broker_mirror(conn, again, clock);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->display_label, "ann@example.com") << "a blank name gives the address";
  // Capabilities follow the latest scopes and are not merged with the earlier ones: gmail.readonly
  // alone leaves only the first flag set.
  EXPECT_EQ(second->capabilities, (ProviderCapabilityFlagsRecord{true, false, false, false}));
  EXPECT_EQ(second->last_synced_at, 7);
  EXPECT_EQ(second->sync_health.value().last_error_code, "x");
  EXPECT_EQ(second->broker_lease_verified_at, 8);
  EXPECT_EQ(second->broker_lease_verified_purposes, std::vector<std::string>{"gmail_modify"});
  // The row was updated in place: created_at keeps the first clock value, 1000, and updated_at
  // takes the second, 2000.
  EXPECT_EQ(column(first->id, "created_at || '|' || updated_at"), "1000|2000");

  // The last step of the label's fallback: with no name and a blank address it becomes "Google".
  // The new provider account id keeps this apart from the row above.
  auto anonymous = input();
  anonymous.provider_account_id = "g-2";
  anonymous.display_name.reset();
  anonymous.email = " ";
  EXPECT_EQ(ensure_broker_mirror(conn, anonymous, clock).value().display_label, "Google");

  auto blank = input();
  blank.backend_provider_account_id = " ";
  EXPECT_EQ(ensure_broker_mirror(conn, blank, clock).error(), "communications.account.providerUnavailable");
}

TEST_F(CommunicationsBrokerMirror, ALegacySecretKeepsTheLocalTokenAuthority) {
  // The row is matched by its provider account id, "g-1", which equals the input's " g-1 " once
  // trimmed. Hence the result keeps the id "old" and no second row is made.
  insert_account("old", "google", "g-1", 1);
  put_secret("old", R"({"access_token":"t","scope":"https://mail.google.com/"})");
  auto kept = ensure_broker_mirror(conn, input(), clock);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->id, "old");
  EXPECT_EQ(kept->token_authority, "local_desktop_oauth");

  // Once the backend's token source is chosen, it stays.
  CommunicationsBrokerMetadataUpdateInput choose;
  // The secret is still stored here, so the next mirroring has a reason to go back to local tokens
  // and must not do so.
  choose.local_account_id = "old";
  choose.use_broker_token_source = true;
  ASSERT_TRUE(update_broker_metadata(conn, choose, clock));
  EXPECT_EQ(ensure_broker_mirror(conn, input(), clock).value().token_authority, "backend_brokered_oauth");

  // Without a secret an account becomes brokered.
  exec("DELETE FROM provider_account_secrets");
  // The authority is put back by hand because the step before had already made it brokered; now
  // the missing secret alone has to bring about the change.
  exec("UPDATE connected_provider_accounts SET token_authority = 'local_desktop_oauth'");
  EXPECT_EQ(ensure_broker_mirror(conn, input(), clock).value().token_authority, "backend_brokered_oauth");

  // A secret that cannot be unprotected stops the mirror before it writes.
  put_secret_blob("old", "not a sealed blob");
  // The clock moves to 5000 before the failing call, so any write to the row would show up as a
  // changed updated_at.
  const std::string before = column("old", "updated_at");
  now = 5000;
  const auto failed = ensure_broker_mirror(conn, input(), clock);
  ASSERT_FALSE(failed);
  // Only the start of the message is compared, as the rest describes the particular decryption
  // failure.
  EXPECT_TRUE(failed.error().starts_with("DPAPI decryption failed: ")) << failed.error();
  EXPECT_EQ(column("old", "updated_at"), before);
}

TEST_F(CommunicationsBrokerMirror, BothAnswerTheRowTheyWrote) {
  // Another Google account updated later than the clock (a clock set back).
  insert_account("other", "google", "g-9", 9'999'999);
  // The other row's updated_at of 9,999,999 is far above the clock's 1000. Had the function
  // answered with the newest Google account, it would return "g-9" here.
  const auto mirrored = ensure_broker_mirror(conn, input(), clock);
  ASSERT_TRUE(mirrored) << mirrored.error();
  EXPECT_EQ(mirrored->provider_account_id, "g-1");

  // The scope status and the token source are left out on purpose: the first is cleared by its
  // absence, while the second keeps its stored value.
  CommunicationsBrokerMetadataUpdateInput update;
  update.local_account_id = mirrored->id;
  update.backend_provider_account_id = "bp-2";
  update.last_broker_status = "REAUTH_REQUIRED";
  update.broker_reauth_required = true;
  update.broker_lease_enabled = false;
  const auto updated = update_broker_metadata(conn, update, clock);
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(updated->id, mirrored->id);
  EXPECT_EQ(updated->backend_provider_account_id, "bp-2");
  EXPECT_EQ(updated->last_broker_status, "REAUTH_REQUIRED");
  EXPECT_EQ(updated->last_broker_scope_status, std::nullopt) << "absence clears";
  EXPECT_TRUE(updated->broker_reauth_required);
  EXPECT_EQ(updated->broker_lease_enabled, false);
  EXPECT_EQ(updated->token_authority, "backend_brokered_oauth") << "kept when not given";

  // Only the id: the broker columns are cleared, the authority kept.
  now = 3000;
  const auto cleared = update_broker_metadata(conn, {.local_account_id = mirrored->id}, clock);
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(cleared->backend_provider_account_id, std::nullopt);
  EXPECT_EQ(cleared->last_broker_status, std::nullopt);
  EXPECT_FALSE(cleared->broker_reauth_required);
  EXPECT_EQ(cleared->broker_lease_enabled, std::nullopt);
  // Clearing still counts as a check: the time is stamped from the clock even though no broker
  // value was given.
  EXPECT_EQ(cleared->last_broker_checked_at, 3000);

  // An id that names no Google row changes nothing and is no success.
  insert_account("mailbox", "imap", "mail-1", 5);
  // In SQLite, joining text with NULL gives NULL, which would hide the timestamp. quote() turns
  // NULL into the word, so the mailbox row reads "5NULL".
  const std::string other_before = column("other", "updated_at || quote(last_broker_status)");
  // An unknown id, an existing row of another kind, and the right id with a leading blank: the
  // local id is compared exactly, without trimming.
  for (const std::string& id : std::vector<std::string>{"nobody", "mailbox", " " + mirrored->id}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(update_broker_metadata(conn, {.local_account_id = id, .last_broker_status = "X"}, clock).error(),
              "communications.account.providerUnavailable");
  }
  EXPECT_EQ(column("mailbox", "updated_at || quote(last_broker_status)"), "5NULL");
  EXPECT_EQ(column("other", "updated_at || quote(last_broker_status)"), other_before);
}

TEST(CommunicationsMirrorInputs, TheirForms) {
  using Mailbox = CommunicationsMailAccountMirrorInput;
  // The array form is read by position, in the order id, email, displayName, status.
  const auto by_position = json::from_value<Mailbox>(nlohmann::json::array({"m-1", "a@b.c", nullptr, "CONNECTED"}));
  ASSERT_TRUE(by_position) << by_position.error();
  EXPECT_EQ(*by_position, (Mailbox{"m-1", "a@b.c", std::nullopt, "CONNECTED"}));
  // In the object form a missing optional field reads as absent and an unknown key is ignored.
  EXPECT_EQ(json::from_value<Mailbox>(nlohmann::json{{"id", "m-1"}, {"email", "a@b.c"}, {"status", "X"}, {"more", 1}})
                .value(),
            (Mailbox{"m-1", "a@b.c", std::nullopt, "X"}));
  // An absent display name is written as an explicit null and not left out.
  EXPECT_EQ(json::to_text(*by_position).value(), R"({"id":"m-1","email":"a@b.c","displayName":null,"status":"CONNECTED"})");
  // By position even an optional field needs its place, so three elements are refused although an
  // object may leave displayName out.
  EXPECT_EQ(json::from_value<Mailbox>(nlohmann::json::array({"m-1", "a@b.c", nullptr})).error(),
            "invalid length 3, expected struct CommunicationsMailAccountMirrorInput with 4 elements");

  EXPECT_EQ(json::from_value<CommunicationsBrokerMetadataUpdateInput>(nlohmann::json::object()).error(),
            "missing field `localAccountId`");
  EXPECT_EQ(json::from_value<CommunicationsBrokerMetadataUpdateInput>(
                nlohmann::json::array({"a", nullptr, nullptr, nullptr, nullptr, nullptr}))
                .error(),
            "invalid length 6, expected struct CommunicationsBrokerMetadataUpdateInput with 7 elements");
  // The scopes are required as a list: null is refused and not read as empty. The lease, by
  // contrast, may be missing or null, as the last check shows.
  auto mirror = nlohmann::json{{"backendProviderAccountId", "b"}, {"providerAccountId", "p"}, {"scopes", nullptr},
                               {"status", "s"}, {"scopeStatus", "f"}, {"brokerReauthRequired", false}};
  EXPECT_EQ(json::from_value<CommunicationsBrokerAccountMirrorInput>(mirror).error(),
            "invalid type: null, expected a sequence");
  mirror["scopes"] = nlohmann::json::array({7});
  EXPECT_EQ(json::from_value<CommunicationsBrokerAccountMirrorInput>(mirror).error(),
            "invalid type: integer `7`, expected a string");
  mirror["scopes"] = nlohmann::json::array();
  mirror["brokerLeaseEnabled"] = nullptr;
  EXPECT_TRUE(json::from_value<CommunicationsBrokerAccountMirrorInput>(mirror));
}

}  // namespace
}  // namespace tovemar::communications
