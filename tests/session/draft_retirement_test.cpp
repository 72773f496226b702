// Working off the retired draft owners, and matching a stored session.
#include "session/draft_retirement.h"

#include <gtest/gtest.h>

#include "json/json.h"
#include "session/session_test_support.h"
#include "util/text.h"

namespace tovemar::session {
namespace {

using testing::FakeJournal;
using testing::stored_record;

// Each test puts a token store document in place, sets how the fake journal behaves, runs the
// retirement and then compares both the returned outcome and the document left on disk.
class SessionDraftRetirement : public testing::SessionFixture {
 protected:
  std::string record_json(const std::string& user) {
    return json::to_text(stored_record(user)).value();
  }
  // The record's members followed by the owners, as the file keeps them.
  std::string with_owners(const std::string& user, const std::string& owners) {
    std::string doc = record_json(user);
    // Takes off the closing brace so that the owners can follow as the last member, and the brace
    // is put back after them. The owners must be the text of a JSON array. Tests compare the whole
    // document as text, so the place of this member matters.
    doc.pop_back();
    return doc + R"(,"retired_draft_owners":)" + owners + "}";
  }
  FakeJournal fake;
};

TEST_F(SessionDraftRetirement, NoFileIsNothingToDo) {
  const auto out = persist_draft_retirement_metadata(dir, fake.journal());
  ASSERT_TRUE(out) << out.error();
  EXPECT_FALSE(out->record);
  EXPECT_TRUE(out->owners.empty());
  EXPECT_TRUE(out->purged.empty());
  EXPECT_EQ(document(), "");
}

TEST_F(SessionDraftRetirement, RetiresASessionWhoseUserIsARetiredOwner) {
  // The owners come in descending order and name the stored user; nothing
  // can be purged or journalled.
  put_document(with_owners("u2", R"(["u3","u2"])"));
  // With both ways of getting rid of an owner closed, u2 and u3 must stay listed, which makes the
  // sorted rewrite visible.
  fake.purge_fails = true;
  fake.write_fails = true;
  const auto out = persist_draft_retirement_metadata(dir, fake.journal());
  ASSERT_TRUE(out) << out.error();
  EXPECT_FALSE(out->record);
  EXPECT_EQ(out->owners, (std::vector<std::string>{"u2", "u3"}));
  EXPECT_EQ(document(), R"({"retired_draft_owners":["u2","u3"]})");
}

TEST_F(SessionDraftRetirement, RetiresASessionWhoseTokenTheJournalRetired) {
  store(stored_record("u1"));
  // The owner list is absent here. The session is recognised by the digest of its refresh token,
  // which the journal holds under the user.
  fake.digests["u1"].insert(text::sha256_hex("REFRESH-1"));
  const auto out = persist_draft_retirement_metadata(dir, fake.journal());
  ASSERT_TRUE(out) << out.error();
  EXPECT_FALSE(out->record);
  // The user was queued as an owner and purged within the same run, so nothing is left to hand
  // back.
  EXPECT_TRUE(out->owners.empty());
  EXPECT_EQ(out->purged, std::vector<std::string>{"u1"});
  EXPECT_EQ(document(), "") << "the session and its only owner are gone";
}

TEST_F(SessionDraftRetirement, KeepsOnlyOwnersThatCanBeNeitherPurgedNorJournalled) {
  put_document(with_owners("u1", R"(["  ","local","u4","u5"])"));
  // Of the four owners u5 can be purged. u4 is refused but fits into the journal, so it leaves the
  // list too. The first two can have neither and stay.
  fake.purge_refused = {"  ", "local", "u4"};
  const auto out = persist_draft_retirement_metadata(dir, fake.journal());
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(out->record);
  EXPECT_EQ(out->record->user_id, "u1");
  // Blank and "local" name nobody: no journal record can be written for them.
  EXPECT_EQ(out->owners, (std::vector<std::string>{"  ", "local"}));
  EXPECT_EQ(out->purged, std::vector<std::string>{"u5"});
  EXPECT_EQ(fake.whole_owners, std::set<std::string>{"u4"});
  // The stored user u1 is not among the owners, so its record comes through the rewrite unchanged.
  EXPECT_EQ(document(), with_owners("u1", R"(["  ","local"])"));
}

TEST_F(SessionDraftRetirement, ErrorsOfTheStoreAndTheJournalAreTheResult) {
  put_document("not json");
  // A search from position 0 that has to match at 0 is a test for the prefix; the parser's own
  // words after it are left open.
  EXPECT_EQ(persist_draft_retirement_metadata(dir, fake.journal()).error().rfind("Token store parse failed: ", 0), 0u);
  store(stored_record("u1"));
  // Without the journal it cannot be known whether this session's token was retired, so the run
  // ends with an error instead of taking the session as good.
  fake.read_fails = true;
  EXPECT_EQ(persist_draft_retirement_metadata(dir, fake.journal()).error(), "mail_draft_retirement_pending");
  EXPECT_EQ(document(), record_json("u1")) << "nothing written";
}

TEST_F(SessionDraftRetirement, AFailedRewriteLeavesTheOwnersForLater) {
  put_document(with_owners("u1", R"(["u4"])"));
  // A folder where the writers' lock goes makes every write fail.
  testing::block_token_store_writes(dir);
  ::testing::internal::CaptureStderr();
  const auto out = persist_draft_retirement_metadata(dir, fake.journal());
  // The capture is ended before the ASSERT below, which could leave the test early with stderr
  // still redirected. The message is the one sign of the failed write, since the result itself is
  // a success.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[tovemar] Scoped draft cleanup metadata will be retried.\n");
  ASSERT_TRUE(out) << out.error();
  // The outcome already counts u4 as done while the file still lists it, so a later run will meet
  // u4 again after its purge.
  EXPECT_TRUE(out->owners.empty());
  EXPECT_EQ(out->purged, std::vector<std::string>{"u4"});
  EXPECT_EQ(document(), with_owners("u1", R"(["u4"])"));
}

TEST(SessionMatching, ComparesTrimmedUsersAndExactRefreshTokens) {
  struct Case {
    std::optional<std::string> stored_user;
    std::optional<std::string> expected_user;
    std::string expected_refresh;
    bool matches;
  };
  // Users are trimmed, so " u1\t" equals "u1", but letter case counts. A blank user equals no user
  // at all, on either side. Refresh tokens are compared as they are: a leading space or another
  // case makes them differ.
  const Case cases[] = {
      {"u1", " u1\t", "R", true},      {"u1", "U1", "R", false},         {"u1", std::nullopt, "R", false},
      {std::nullopt, std::nullopt, "R", true}, {"  ", std::nullopt, "R", true}, {std::nullopt, "", "R", true},
      {"u1", "u1", " R", false},       {"u1", "u1", "r", false},
  };
  for (const auto& c : cases) {
    auto record = stored_record(c.stored_user, "A", "R");
    EXPECT_EQ(token_record_matches_user(record, c.expected_user, c.expected_refresh), c.matches)
        << c.stored_user.value_or("<none>") << " / " << c.expected_user.value_or("<none>") << " / "
        << c.expected_refresh;
  }
}

TEST(SessionMatching, OwnerListsAreSortedByBytes) {
  // By bytes 'B' (0x42) comes before 'a' (0x61), and the two-byte letter starting with 0xc3 comes
  // last, which needs an unsigned comparison. The list also loses its duplicate: six entries go in
  // and five come out.
  std::vector<std::string> owners = {"b", "a", "ab", "\xc3\xa9", "a", "B"};
  sort_owner_list(owners);
  EXPECT_EQ(owners, (std::vector<std::string>{"B", "a", "ab", "b", "\xc3\xa9"}));
}

}  // namespace
}  // namespace tovemar::session
