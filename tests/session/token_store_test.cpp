/*
 * Pins down the token store: the JSON forms of its document, the sealed file on disk, and the
 * rules by which a session is loaded, saved or cleared. The file holds a session record, owners
 * whose drafts are retired, or both. Saving a record keeps the owners already in the file, whereas
 * write_token_store replaces the whole contents with its arguments. Loading also asks the
 * retirement journal, and clearing falls back on it when the file cannot take the owners. The
 * fixture gives each of its tests a home folder of its own.
 */
#include "session/token_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "session/data_protection.h"
#include "session/session_test_support.h"
#include "support/temp_dir.h"

namespace tovemar::session {
namespace {

using testing::TempHome;

constexpr std::string_view kAccess = "ACCESS-7f3a9c";
constexpr std::string_view kRefresh = "REFRESH-41be02";

// All optional members are set here, so a form that drops one shows up in a comparison;
// bare_record leaves the same four empty.
TokenStoreRecord full_record() {
  return TokenStoreRecord{std::string(kAccess), std::string(kRefresh), "device-1", "https://api.example", "ws-1",
                          "user-1", 1700000000, 1000, 2000};
}

TokenStoreRecord bare_record() {
  return TokenStoreRecord{"a", "r", "d", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1, 2};
}

// The document the file holds, opened with the user's key.
std::string plain_document(const std::filesystem::path& dir) {
  const auto blob = testing::read_file(token_store_path(dir));
  return dpapi_unprotect(blob).value_or("<unreadable>");
}

// Writes a document in the file as the application would, whatever it says.
void put_document(const std::filesystem::path& dir, const std::string& json) {
  std::filesystem::create_directories(dir);
  testing::write_file(token_store_path(dir), dpapi_protect(json).value());
}

// The mask drops the file type but keeps the set-id and sticky bits, so an unexpected special bit
// fails a comparison too. The call follows links.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class SessionTokenStore : public ::testing::Test {
 protected:
  // home is declared before dir because members are initialised in that order and dir is taken
  // from it.
  TempHome home;
  std::filesystem::path dir = home.app_data();
  DraftRetirementJournal no_journal;
};

TEST_F(SessionTokenStore, WritesEveryFormAsCompactJsonAndReadsItBack) {
  // Empty members are written as null, not left out. The closing brace is missing so that the
  // cases can append an owner list.
  const std::string record_json =
      R"({"accessToken":"a","refreshToken":"r","deviceId":"d","apiBaseUrl":null,"activeWorkspaceId":null,)"
      R"("userId":null,"expiresAt":null,"createdAt":1,"updatedAt":2)";
  // Beside a record even a single owner is written as a list; the single-owner key is for an owner
  // alone. The order u2, u1 shows that the list is not sorted.
  const std::vector<std::pair<TokenStoreContents, std::string>> cases = {
      {bare_record(), record_json + "}"},
      {SessionWithDraftRetirements{bare_record(), {"u2", "u1"}}, record_json + R"(,"retired_draft_owners":["u2","u1"]})"},
      {SessionWithDraftRetirements{bare_record(), {"u1"}}, record_json + R"(,"retired_draft_owners":["u1"]})"},
      {RetiredDraftOwner{"u1"}, R"({"draft_retirement_owner":"u1"})"},
      {RetiredDraftOwners{{"u1", "u2"}}, R"({"retired_draft_owners":["u1","u2"]})"},
      {full_record(),
       R"({"accessToken":"ACCESS-7f3a9c","refreshToken":"REFRESH-41be02","deviceId":"device-1",)"
       R"("apiBaseUrl":"https://api.example","activeWorkspaceId":"ws-1","userId":"user-1","expiresAt":1700000000,)"
       R"("createdAt":1000,"updatedAt":2000})"},
  };
  for (const auto& [contents, json] : cases) {
    ASSERT_TRUE(write_token_store_contents(token_store_path(dir), contents));
    EXPECT_EQ(plain_document(dir), json);
    const auto back = read_token_store(dir);
    ASSERT_TRUE(back) << back.error();
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ(**back, contents) << json;
  }
}

TEST_F(SessionTokenStore, ReadsTheFirstFormThatFits) {
  // The optional members are absent and "extra" is unknown, yet the record counts as complete,
  // with the absent ones read as empty.
  const std::string record =
      R"("accessToken":"a","refreshToken":"r","deviceId":"d","createdAt":1,"updatedAt":2,"extra":true)";
  TokenStoreRecord expected = bare_record();
  // The forms are tried in the order record with owners, record, single owner, owner list. A
  // malformed list rules out the whole first form, so ["o1",5] yields the bare record and not a
  // record with o1.
  const std::vector<std::pair<std::string, TokenStoreContents>> cases = {
      {"{" + record + R"(,"retired_draft_owners":["o2","o1"]})", SessionWithDraftRetirements{expected, {"o2", "o1"}}},
      // A complete record wins over an owner beside it, or a malformed list.
      {"{" + record + R"(,"draft_retirement_owner":"o1"})", expected},
      {"{" + record + R"(,"retired_draft_owners":["o1",5]})", expected},
      {"{" + record + R"(,"retired_draft_owners":null})", expected},
      {"{" + record + "}", expected},
      // Without a complete record the owner forms are read, the single one first.
      {R"({"draft_retirement_owner":"o1","retired_draft_owners":["o2"]})", RetiredDraftOwner{"o1"}},
      {R"({"accessToken":"a","retired_draft_owners":["o1","o2"]})", RetiredDraftOwners{{"o1", "o2"}}},
      {R"({"retired_draft_owners":[]})", RetiredDraftOwners{{}}},
  };
  for (const auto& [json, contents] : cases) {
    const auto read = parse_token_store_contents(json);
    ASSERT_TRUE(read) << json << ": " << read.error();
    EXPECT_EQ(*read, contents) << json;
  }
}

TEST_F(SessionTokenStore, ParseFailuresNeverQuoteTheDocument) {
  const std::string no_form = "Token store parse failed: data did not match any variant of untagged enum TokenStoreContents";
  // The offsets count bytes from 0. The opening brace, the quoted key and the colon take 1 + 13 +
  // 1 = 15 bytes, so the value starts at 15. Its opening quote and the 13 bytes of the token bring
  // the unfinished text to its end at 29; with the closing quote, the brace and a space, the
  // trailing text starts at 32.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Well-formed JSON of no form: a required member missing or mistyped.
      {R"({"accessToken":"ACCESS-7f3a9c","refreshToken":"REFRESH-41be02","deviceId":"d","updatedAt":2})", no_form},
      {R"({"accessToken":"ACCESS-7f3a9c","refreshToken":"REFRESH-41be02","deviceId":"d","createdAt":"1","updatedAt":2})",
       no_form},
      {R"({"draft_retirement_owner":7})", no_form},
      {"[]", no_form},
      {"\"ACCESS-7f3a9c\"", no_form},
      // Not JSON: the kind of error and where, nothing of the text.
      {R"({"accessToken":"ACCESS-7f3a9c)", "Token store parse failed: EOF while parsing a string at byte offset 29"},
      {R"({"accessToken":ACCESS-7f3a9c})", "Token store parse failed: expected value at byte offset 15"},
      {R"({"accessToken":"ACCESS-7f3a9c"} REFRESH-41be02)",
       "Token store parse failed: trailing characters at byte offset 32"},
      {"", "Token store parse failed: EOF while parsing a value at byte offset 0"},
  };
  for (const auto& [json, text] : cases) {
    // The text is sealed properly, so unsealing succeeds and the error comes from the parser.
    put_document(dir, json);
    const auto read = read_token_store(dir);
    ASSERT_FALSE(read) << json;
    EXPECT_EQ(read.error(), text) << json;
    EXPECT_EQ(read.error().find("ACCESS"), std::string::npos);
    EXPECT_EQ(read.error().find("REFRESH"), std::string::npos);
  }
}

TEST_F(SessionTokenStore, NoFileIsNoSession) {
  const auto read = read_token_store(dir);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->has_value());
  const auto loaded = load_token_store(dir, std::nullopt, no_journal);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());
  // No record and no owners means that no file should exist, so this call and the removal both
  // succeed when there is nothing to remove.
  EXPECT_TRUE(write_token_store(dir, std::nullopt, {}));
  EXPECT_TRUE(remove_token_store_file(token_store_path(dir)));

  // A folder that cannot exist because a file stands on its path.
  testing::write_file(dir / "plain-file", "x");
  // The path runs through a plain file, which the system reports differently from a missing name;
  // it has to count as no file all the same.
  const auto under_file = read_token_store(dir / "plain-file");
  ASSERT_TRUE(under_file) << under_file.error();
  EXPECT_FALSE(under_file->has_value());
}

TEST_F(SessionTokenStore, LoadHidesRetiredAndClearingSessions) {
  const TokenStoreRecord record = full_record();
  const TokenSessionIdentity identity = *token_session_identity(record);
  EXPECT_EQ(identity.owner_id, "user-1");
  EXPECT_EQ(identity.refresh_digest, "58da5617b362788921051ab6ddee87e3df2c768883fb6dcdda3d61f5129f0ad2");
  EXPECT_EQ(token_session_identity(bare_record()), std::nullopt);

  struct Case {
    std::string name;
    std::vector<std::string> owners;
    std::optional<TokenSessionIdentity> marker;
    Result<bool> retired;
    bool visible;
  };
  // A session is hidden when the marker matches both its user and its digest, when its user is
  // among the owners in the file, or when the journal calls the token retired. The third case
  // shares only the user with the marker and stays visible; the fifth has owners that differ by a
  // space or by case and match nothing. Hidden means an empty success, not an error.
  const std::vector<Case> cases = {
      {"plain", {}, std::nullopt, false, true},
      {"being cleared", {}, identity, false, false},
      {"other session cleared", {}, TokenSessionIdentity{"user-1", std::string(64, '0')}, false, true},
      {"owner retired", {"x", "user-1"}, std::nullopt, false, false},
      {"owner spelled apart", {" user-1", "USER-1"}, std::nullopt, false, true},
      {"journal retires token", {}, std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_token_store(dir, record, c.owners));
    std::vector<std::string> asked;
    DraftRetirementJournal journal;
    journal.is_refresh_token_retired = [&](const std::filesystem::path& d, const std::string& owner,
                                           const std::string& token) -> Result<bool> {
      EXPECT_EQ(d, dir);
      asked.push_back(owner + "/" + token);
      return c.retired;
    };
    const auto loaded = load_token_store(dir, c.marker, journal);
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error();
    EXPECT_EQ(loaded->has_value(), c.visible) << c.name;
    if (c.visible) {
      EXPECT_EQ(**loaded, record);
      // The single entry means that the journal was asked exactly once about a visible session.
      // For hidden sessions the test leaves open whether it was asked.
      EXPECT_EQ(asked, std::vector<std::string>{"user-1/REFRESH-41be02"}) << c.name;
    }
  }

  DraftRetirementJournal broken;
  // A journal that cannot answer fails the load: the session is neither shown nor treated as
  // absent.
  broken.is_refresh_token_retired = [](auto&&...) -> Result<bool> { return fail("mail_draft_retirement_pending"); };
  ASSERT_TRUE(write_token_store(dir, record, {}));
  EXPECT_EQ(load_token_store(dir, std::nullopt, broken).error(), "mail_draft_retirement_pending");

  // A record without a user is never hidden, not even by a broken journal.
  ASSERT_TRUE(write_token_store(dir, bare_record(), {"user-1"}));
  // The marker, the owner in the file and the broken journal are all there at once, and none of
  // them applies to a record without a user.
  const auto anonymous = load_token_store(dir, identity, broken);
  ASSERT_TRUE(anonymous) << anonymous.error();
  EXPECT_EQ(*anonymous, bare_record());
}

TEST_F(SessionTokenStore, SaveKeepsTheRetiredOwnersInTheirOrder) {
  put_document(dir, R"({"retired_draft_owners":["u2","u1"]})");
  // The save is given no owners: it takes them from the file and writes them back beside the
  // record.
  ASSERT_TRUE(save_token_record(dir, bare_record()));
  EXPECT_EQ(**read_token_store(dir), TokenStoreContents(SessionWithDraftRetirements{bare_record(), {"u2", "u1"}}));

  // The owner moves from the single-owner key to a list of one, the form used beside a record.
  put_document(dir, R"({"draft_retirement_owner":"u3"})");
  ASSERT_TRUE(save_token_record(dir, full_record()));
  EXPECT_EQ(**read_token_store(dir), TokenStoreContents(SessionWithDraftRetirements{full_record(), {"u3"}}));

  // An unreadable file is left alone.
  put_document(dir, "{not json");
  const std::string before = testing::read_file(token_store_path(dir));
  // The owners cannot be known from a file that does not parse, so the save has to fail rather
  // than drop them.
  const auto saved = save_token_record(dir, bare_record());
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Token store parse failed: "));
  EXPECT_EQ(testing::read_file(token_store_path(dir)), before);
}

TEST_F(SessionTokenStore, WriteChoosesTheFormFromItsArguments) {
  struct Case {
    std::optional<TokenStoreRecord> record;
    std::vector<std::string> owners;
    std::optional<TokenStoreContents> expected;
  };
  // The order counts: the last case runs while the file of the fourth is still there, so finding
  // no file proves a deletion.
  const std::vector<Case> cases = {
      {bare_record(), {}, TokenStoreContents(bare_record())},
      {bare_record(), {"u1"}, TokenStoreContents(SessionWithDraftRetirements{bare_record(), {"u1"}})},
      {std::nullopt, {"u1"}, TokenStoreContents(RetiredDraftOwner{"u1"})},
      {std::nullopt, {"u2", "u1"}, TokenStoreContents(RetiredDraftOwners{{"u2", "u1"}})},
      {std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_token_store(dir, c.record, c.owners));
    EXPECT_EQ(*read_token_store(dir), c.expected);
    EXPECT_EQ(std::filesystem::exists(token_store_path(dir)), c.expected.has_value());
  }
}

TEST_F(SessionTokenStore, ReplacesTheFileThroughATemporaryFileOfItsOwn) {
  ASSERT_TRUE(write_token_store(dir, bare_record(), {}));
  const auto file = token_store_path(dir);
  const std::string old_bytes = testing::read_file(file);
  // A second name for the old file.
  std::filesystem::create_hard_link(file, dir / "old-link");

  // A hard link shares the file's data. Writing in place would change what both names show, while
  // putting a new file at the store's name leaves the old data under old-link.
  ASSERT_TRUE(write_token_store(dir, full_record(), {}));
  EXPECT_EQ(testing::read_file(dir / "old-link"), old_bytes);  // not rewritten in place
  EXPECT_EQ(**read_token_store(dir), TokenStoreContents(full_record()));
  EXPECT_EQ(mode_of(file), 0600u);
  // Nothing is left beside the store but its lock file.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"auth.json.enc", "auth.json.enc.lock", "data-protection", "old-link"}));
}

// What someone else put at the store's names, a link to the user's file
// above all, is never written through: the user's file keeps its content.
TEST_F(SessionTokenStore, NoLinkAtItsNamesIsWrittenThrough) {
  TempHome other;
  const auto users_file = other.path() / "notes.txt";
  const auto file = token_store_path(dir);
  const auto tmp = dir / "auth.json.enc.tmp";
  struct Case {
    const char* name;
    std::function<void()> plant;
    // The store's own name holds a link: it is unreadable until replaced.
    bool store_is_link;
  };
  const Case cases[] = {
      {"a link at the old temporary name", [&] { std::filesystem::create_symlink(users_file, tmp); }, false},
      {"a file at the old temporary name", [&] { testing::write_file(tmp, "left over"); }, false},
      {"a link at the store's name", [&] {
         std::filesystem::remove(file);
         std::filesystem::create_symlink(users_file, file);
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, so what the previous one planted has to go before the next
    // starts.
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(write_token_store(dir, bare_record(), {}));
    testing::write_file(users_file, "the user's own");
    c.plant();
    // symlink_status looks at the name itself and does not follow it, so a planted link is seen as
    // a link. In the last case nothing stands there, before or after.
    const auto status_before = std::filesystem::symlink_status(tmp).type();

    if (c.store_is_link) {
      const auto read = read_token_store(dir);
      ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().starts_with("Token store open failed: ")) << read.error();
      // The unreadable file is never overwritten by a save.
      EXPECT_FALSE(save_token_record(dir, full_record()));
      EXPECT_TRUE(std::filesystem::is_symlink(file));
    }
    // The save above has to read the old owners and so fails at the link. This call does not
    // depend on the old contents and replaces the link itself, not its target.
    ASSERT_TRUE(write_token_store(dir, full_record(), {}));
    EXPECT_EQ(testing::read_file(users_file), "the user's own");
    EXPECT_FALSE(std::filesystem::is_symlink(file));
    EXPECT_EQ(**read_token_store(dir), TokenStoreContents(full_record()));
    EXPECT_EQ(std::filesystem::symlink_status(tmp).type(), status_before);
  }
}

TEST_F(SessionTokenStore, WriteFailuresLeaveTheOldFile) {
  ASSERT_TRUE(write_token_store(dir, bare_record(), {}));
  const auto file = token_store_path(dir);
  const std::string old_bytes = testing::read_file(file);

  // The writers' lock cannot be taken (a folder at its name).
  testing::block_token_store_writes(dir);
  const auto open_failed = write_token_store(dir, full_record(), {});
  ASSERT_FALSE(open_failed);
  EXPECT_TRUE(open_failed.error().starts_with("Token store temp write open failed: ")) << open_failed.error();
  EXPECT_EQ(testing::read_file(file), old_bytes);
  testing::unblock_token_store_writes(dir);

  // A text that is not UTF-8 cannot be written as JSON.
  TokenStoreRecord bad = full_record();
  // The byte 0xff occurs nowhere in valid UTF-8, so the serialiser has to refuse the record.
  bad.device_id = "\xff";
  const auto unserialisable = write_token_store(dir, bad, {});
  ASSERT_FALSE(unserialisable);
  EXPECT_TRUE(unserialisable.error().starts_with("Token store serialization failed: ")) << unserialisable.error();
  EXPECT_EQ(testing::read_file(file), old_bytes);

  // The rename fails (the target is a folder): the temporary file goes too.
  const auto other = dir / "other";
  // A file cannot be renamed onto a folder, so the write gets through its earlier steps and fails
  // at the last one, when a temporary file already exists.
  std::filesystem::create_directories(other / "auth.json.enc" / "x");
  const auto rename_failed = write_token_store(other, full_record(), {});
  ASSERT_FALSE(rename_failed);
  EXPECT_TRUE(rename_failed.error().starts_with("Token store rename failed: ")) << rename_failed.error();
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(other)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // No data-protection folder appears here: the key is kept in the user's application data, not in
  // the folder being written.
  EXPECT_EQ(left, (std::vector<std::string>{"auth.json.enc", "auth.json.enc.lock"}));

  // The folder cannot be made.
  testing::write_file(dir / "plain-file", "x");
  const auto no_dir = write_token_store(dir / "plain-file" / "sub", full_record(), {});
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(no_dir.error().starts_with("Token store directory create failed: ")) << no_dir.error();
}

TEST_F(SessionTokenStore, TheFileHoldsNoTokenTextAndOnlyTheUserMayReadIt) {
  ASSERT_TRUE(write_token_store(dir, full_record(), {"retired-owner"}));
  const std::string on_disk = testing::read_file(token_store_path(dir));
  // The needles include a member name and a retired owner, so the test also fails if the structure
  // or the owners stay readable beside sealed tokens.
  for (const std::string_view needle : {kAccess, kRefresh, std::string_view("user-1"), std::string_view("accessToken"),
                                        std::string_view("retired-owner")}) {
    EXPECT_EQ(on_disk.find(needle), std::string::npos) << needle;
  }
  EXPECT_EQ(mode_of(token_store_path(dir)), 0600u);
  // Whoever can read the key can open the store, so the key needs the same protection as the file,
  // and its folder is closed to others as well.
  EXPECT_EQ(mode_of(dir / "data-protection"), 0700u);
  EXPECT_EQ(mode_of(dir / "data-protection" / "user.key"), 0600u);
}

TEST_F(SessionTokenStore, AlteredOrForeignFilesFailAtUnprotecting) {
  ASSERT_TRUE(write_token_store(dir, full_record(), {}));
  const auto file = token_store_path(dir);
  std::string bytes = testing::read_file(file);
  // Flipping one bit is certain to change the byte whatever it was; a fixed value could by chance
  // be the one already there.
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x40);
  // A complete document sealed with a key from another folder, so that the key is all that is
  // wrong with it.
  const std::string foreign =
      *DataProtector(home.path() / "another-user").protect(*token_store_contents_text(full_record()));

  // A file that exists but is empty belongs to the failures; it is not the same as no file.
  for (const auto& data : {bytes, foreign, std::string()}) {
    testing::write_file(file, data);
    const auto read = read_token_store(dir);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().starts_with("DPAPI decryption failed: ")) << read.error();
    // Loading passes the read error on unchanged and does not turn an unreadable file into "no
    // session".
    EXPECT_EQ(load_token_store(dir, std::nullopt, no_journal).error(), read.error());
    EXPECT_EQ(testing::read_file(file), data);  // a failed read never repairs
  }

  // A folder where the file should be cannot be read as one.
  std::filesystem::remove(file);
  // The failure shows at the read step, under another message than the link in the earlier test,
  // which already fails to open.
  std::filesystem::create_directories(file);
  const auto not_a_file = read_token_store(dir);
  ASSERT_FALSE(not_a_file);
  EXPECT_TRUE(not_a_file.error().starts_with("Token store read failed: ")) << not_a_file.error();
}

TEST_F(SessionTokenStore, ClearKeepsTheOwnersInTheFile) {
  ASSERT_TRUE(write_token_store(dir, full_record(), {}));
  // The returned list names the owners whose drafts had to be purged. It is empty here because the
  // file could keep both.
  const auto kept = clear_token_store(dir, {"u2", "u1"}, no_journal);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_TRUE(kept->empty());
  EXPECT_EQ(**read_token_store(dir), TokenStoreContents(RetiredDraftOwners{{"u2", "u1"}}));

  // The owners passed in replace the list in the file and are not added to it, so u2 is gone
  // afterwards.
  const auto one = clear_token_store(dir, {"u1"}, no_journal);
  ASSERT_TRUE(one);
  EXPECT_EQ(**read_token_store(dir), TokenStoreContents(RetiredDraftOwner{"u1"}));

  const auto none = clear_token_store(dir, {}, no_journal);
  ASSERT_TRUE(none);
  EXPECT_FALSE(std::filesystem::exists(token_store_path(dir)));
}

TEST_F(SessionTokenStore, ClearJournalsOrPurgesOwnersItCannotKeep) {
  std::vector<std::string> journalled, purged;
  DraftRetirementJournal journal;
  // Refuses one owner and takes the others, so that a single clear goes through both the journal
  // and the purge.
  journal.retire_owner = [&](const std::filesystem::path&, const std::string& owner) -> Status {
    if (owner == "u-unjournalled") return fail("mail_draft_retirement_pending");
    journalled.push_back(owner);
    return {};
  };
  journal.purge_owner_drafts = [&](const std::filesystem::path&, const std::string& owner) -> Status {
    if (owner == "u-stuck") return fail("purge failed");
    purged.push_back(owner);
    return {};
  };
  // The owners-only form cannot be written: its writers' lock is a folder.
  ASSERT_TRUE(write_token_store(dir, full_record(), {}));
  testing::block_token_store_writes(dir);

  // The file cannot take the owners, so the journal is tried for each: u1 and u2 are taken,
  // u-unjournalled is refused and its drafts are purged at once. Only that one is returned, and
  // the session file is removed although the writers' lock is blocked.
  const auto result = clear_token_store(dir, {"u1", "u-unjournalled", "u2"}, journal);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, std::vector<std::string>{"u-unjournalled"});
  EXPECT_EQ(journalled, (std::vector<std::string>{"u1", "u2"}));
  EXPECT_EQ(purged, std::vector<std::string>{"u-unjournalled"});
  EXPECT_FALSE(std::filesystem::exists(token_store_path(dir)));

  // A purge that fails is the result, and the session stays in the file.
  testing::unblock_token_store_writes(dir);
  ASSERT_TRUE(write_token_store(dir, full_record(), {}));
  testing::block_token_store_writes(dir);
  // Now the journal refuses everyone and the purge is the last resort. If that fails too, removing
  // the session would leave the owner's drafts with no record of their retirement, so the clear
  // has to stop.
  journal.retire_owner = [](auto&&...) -> Status { return fail("mail_draft_retirement_pending"); };
  EXPECT_EQ(clear_token_store(dir, {"u-stuck"}, journal).error(), "purge failed");
  EXPECT_TRUE(std::filesystem::exists(token_store_path(dir)));

  // Without a journal nothing can be retired elsewhere.
  EXPECT_EQ(clear_token_store(dir, {"u1"}, no_journal).error(), "mail_draft_retirement_pending");
}

TEST(SessionTokenOwners, MatchByteForByte) {
  // Neither case nor a trailing space is overlooked, so callers have to pass the spelling that is
  // stored. An empty owner is not found in an empty list.
  const std::vector<std::string> owners = {"a", "User-1"};
  EXPECT_TRUE(owner_list_contains(owners, "User-1"));
  EXPECT_FALSE(owner_list_contains(owners, "user-1"));
  EXPECT_FALSE(owner_list_contains(owners, "User-1 "));
  EXPECT_FALSE(owner_list_contains({}, ""));
}

}  // namespace
}  // namespace tovemar::session
