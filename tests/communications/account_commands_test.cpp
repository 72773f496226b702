// The account reads and the Google OAuth client id they check.
#include <gtest/gtest.h>

#include "features/communications/account_commands.h"
#include "communications/accounts_test_support.h"
#include "db/db_test_support.h"
#include "support/temp_dir.h"

namespace tovemar::communications {
namespace {

using testing::ScopedEnv;

TEST(CommunicationsClientId, PlaceholdersAndTheOrderOfTheSources) {
  EXPECT_EQ(normalize_google_client_id("  id-1.apps  "), "id-1.apps");
  // The values differ in case and surrounding blanks, so the comparison with the placeholders has
  // to trim and ignore case.
  for (const char* refused : {"", "  ", " ChangeMe ", "DUMMY", "replace_me", "Placeholder", "your-client-id",
                              "YOUR_GOOGLE_CLIENT_ID"}) {
    EXPECT_EQ(normalize_google_client_id(refused), std::nullopt) << refused;
  }
  struct Case {
    std::optional<std::string> first, second;
    std::string built_in;
    std::optional<std::string> want;
  };
  // A first value that is set but refused moves on to the built-in id: " CHANGEME " with "b" and
  // "c" gives "c". The byte 0xff is not valid UTF-8 and counts as if the variable were unset, so
  // there the second value "b" wins.
  const Case cases[] = {
      {" a ", "b", "c", "a"},
      {std::nullopt, " b ", "c", "b"},
      // A refused first value falls back to the built-in id, not to the second.
      {" CHANGEME ", "b", "c", "c"},
      {" CHANGEME ", "b", "dummy", std::nullopt},
      {std::string("\xff"), "b", "c", "b"},
      {std::nullopt, std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    // Both variables are controlled in each case, so values from the machine's own environment
    // cannot decide the result.
    ScopedEnv first("TOVEMAR_GOOGLE_COMMUNICATIONS_CLIENT_ID", c.first);
    ScopedEnv second("GOOGLE_CLIENT_ID", c.second);
    EXPECT_EQ(google_client_id(c.built_in), c.want) << c.first.value_or("-") << " " << c.second.value_or("-");
  }
}

class CommunicationsAccountCommands : public testing::AccountsFixture {};

TEST_F(CommunicationsAccountCommands, TheNewestGoogleAccountOrTheClientIdCheck) {
  // Signed out: nothing is read.
  EXPECT_EQ(communications_account_get(*state).value(), std::nullopt);
  EXPECT_TRUE(communications_accounts_get(*state, "google").value().empty());

  sign_in("https://api.example");
  {
    // With a client id configured, having no account is an empty answer and not an error.
    ScopedEnv id("TOVEMAR_GOOGLE_COMMUNICATIONS_CLIENT_ID", "desktop-1");
    EXPECT_EQ(communications_account_get(*state).value(), std::nullopt);
  }
  // A build that carries its own client id passes the check even with both variables unset, so the
  // error can only be expected without one.
  if (built_in_google_client_id().empty()) {
    ScopedEnv first("TOVEMAR_GOOGLE_COMMUNICATIONS_CLIENT_ID", std::nullopt);
    ScopedEnv second("GOOGLE_CLIENT_ID", std::nullopt);
    EXPECT_EQ(communications_account_get(*state).error(), "communications.account.providerUnavailable");
  }
  // The mailbox has the highest updated_at, 9, yet must not be chosen: among the Google rows 6
  // beats 5, which gives "newer".
  insert_account("older", "google", "g-1", 5);
  insert_account("newer", "google", "g-2", 6);
  insert_account("box", "imap", "mail-1", 9);
  EXPECT_EQ(communications_account_get(*state).value().value().id, "newer");
  EXPECT_EQ(communications_accounts_get(*state, "imap").value().front().id, "box");
  EXPECT_TRUE(communications_accounts_get(*state, "outlook").value().empty());

  // The account rows are still stored, so the error comes from the poisoned lifecycle and not from
  // missing data.
  testing::poison(*state->lifecycle);
  EXPECT_EQ(communications_account_get(*state).error(), "mail_scope_changed");
}

}  // namespace
}  // namespace tovemar::communications
