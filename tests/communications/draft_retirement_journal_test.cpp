// The draft retirement journal: record shapes, record files, sign-out,
// completion with its purge, and the start-up pass.
#include "features/communications/draft_retirement_journal.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "communications/mail_files.h"
#include "db/connection.h"
#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"
#include "util/text.h"

namespace tovemar::communications {
namespace {

using testing::add_draft;
using testing::add_setting;
using testing::drafts_of;
using testing::read_file;
using testing::record_file;
using testing::user_file;
using testing::write_file;

// Exercises the draft retirement journal against real files in a temporary directory, from the
// parsing of one record up to the start-up pass. Records arrive through the journal's own writers
// or as raw text planted by the fixture, and the tests compare returned values and errors with
// what is left on disk. Completion ties the journal to the user databases: it purges the owner's
// drafts and pending sends, and the record goes only when that purge has succeeded. The constant
// here is the error expected for unreadable records, failed journal writes and purges that fail
// outside the drafts delete.
const std::string kPending = "mail_draft_retirement_pending";

// Records hold the hex SHA-256 of a refresh token instead of the token itself, and record file
// names hold the same digest of the user ID, so expected values for both are built with this.
std::string digest(const std::string& token) { return text::sha256_hex(token); }

// GoogleTest builds a new fixture object for each test, so each one starts with its own directory
// and no journal.
class CommunicationsJournal : public ::testing::Test {
 protected:
  // The record as its file holds it; "" when there is none.
  std::string record_text(const std::string& owner) const {
    // An empty record file would read the same as a missing one, so tests that need to tell them
    // apart check the path itself.
    const auto file = record_file(dir.path(), owner);
    return std::filesystem::exists(file) ? read_file(file) : "";
  }
  // Goes around the journal's writer, which would refuse or reshape the corrupt, older and
  // misplaced records that the tests plant. The directory is made first because no journal call
  // may have created it yet.
  void put_record(const std::string& owner, const std::string& text) const {
    std::filesystem::create_directories(draft_retirement_dir(dir.path()));
    write_file(record_file(dir.path(), owner), text);
  }
  std::vector<std::string> journal_entries() const {
    std::vector<std::string> names;
    // The iterator throws when the directory is missing, so call this only after something has
    // been written to the journal.
    for (const auto& e : std::filesystem::directory_iterator(draft_retirement_dir(dir.path()))) {
      names.push_back(e.path().filename().string());
    }
    // Directory iteration has no defined order; sorting makes the result comparable with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Settings keys of the file that hold pending sends.
  std::vector<std::string> pending_send_keys(const std::filesystem::path& file) const {
    std::vector<std::string> keys = testing::setting_keys(file);
    // Only the v1 prefix counts, so a key such as communications.pendingSend.v2:acc-1 is left out
    // here and has to be looked up separately.
    std::erase_if(keys, [](const std::string& k) { return !k.starts_with("communications.pendingSend.v1:"); });
    return keys;
  }

  testing::TempDir dir;
};

// A bare JSON string is owner-wide; the object shapes are told apart by their keys. An object that
// fits several is decided in the order previous_owner, single digest, digest list: with
// previous_owner u1, owner u2 and a digest, the result is OnReplacement for u1 and u2 is ignored.
TEST_F(CommunicationsJournal, RecordShapesAreReadInOrder) {
  const std::vector<std::pair<std::string, Retirement>> fitting = {
      {R"("u1")", OwnerWide{"u1"}},
      {R"({"previous_owner":"u1"})", OnReplacement{"u1"}},
      {R"({"owner":"u1","refresh_sha256":"a"})", ForSession{"u1", "a"}},
      {R"({"owner":"u1","refresh_sha256s":["a","b"]})", ForSessions{"u1", {"a", "b"}}},
      // Other keys are ignored, so the earlier shape wins.
      {R"({"owner":"u1","refresh_sha256":"a","refresh_sha256s":["b"]})", ForSession{"u1", "a"}},
      {R"({"previous_owner":"u1","owner":"u2","refresh_sha256":"a"})", OnReplacement{"u1"}},
      {R"({"refresh_sha256s":[],"owner":"u1","note":1})", ForSessions{"u1", {}}},
  };
  for (const auto& [text, record] : fitting) {
    const auto parsed = parse_retirement(text);
    // Stops before the dereference on the next line, which needs a value.
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, record) << text;
  }
  // Valid JSON is not enough: an owner without digests has no shape, and a wrongly typed value
  // fails the whole record. A list holding a number is refused, while the empty list above is a
  // fitting record.
  for (const char* unreadable : {"", "u1", "5", "null", "[]", R"({"owner":"u1"})", R"({"owner":5,"refresh_sha256":"a"})",
                                 R"({"owner":"u1","refresh_sha256s":[1]})", R"({"previous_owner":null})"}) {
    EXPECT_FALSE(parse_retirement(unreadable)) << unreadable;
  }

  // Compact, keys in declared order.
  EXPECT_EQ(retirement_text(OwnerWide{"u\"1"}).value(), R"("u\"1")");
  // The exact bytes matter, because later tests compare whole record files with literals of this
  // form.
  EXPECT_EQ(retirement_text(ForSessions{"u1", {"a", "b"}}).value(), R"({"owner":"u1","refresh_sha256s":["a","b"]})");
  EXPECT_EQ(retirement_text(ForSession{"u1", "a"}).value(), R"({"owner":"u1","refresh_sha256":"a"})");
  EXPECT_EQ(retirement_text(OnReplacement{"u1"}).value(), R"({"previous_owner":"u1"})");
}

TEST_F(CommunicationsJournal, RecordPathFollowsTheUserFileName) {
  // The user ID is trimmed before it is hashed, so a space in front and a tab behind still lead to
  // the record of u1.
  const auto path = draft_retirement_record_path(dir.path(), " u1\t").value();
  EXPECT_EQ(path, dir.path() / "communications-draft-retirements" /
                      ("tovemar-user-" + digest("u1") + ".sqlite3.json"));
  // Blank after trimming counts as missing, and these six calls answer with the same text.
  // begin_draft_retirement is not among them, since it reports blank owners with a different
  // error, checked in the sign-out test.
  for (const char* blank : {"", "  "}) {
    EXPECT_EQ(draft_retirement_record_path(dir.path(), blank).error(), "User ID is required");
    EXPECT_EQ(read_draft_retirement_record(dir.path(), blank).error(), "User ID is required");
    EXPECT_EQ(is_refresh_token_retired(dir.path(), blank, "T").error(), "User ID is required");
    EXPECT_EQ(complete_draft_retirement(dir.path(), blank, std::nullopt).error(), "User ID is required");
    EXPECT_EQ(purge_owner_communications_drafts(dir.path(), blank).error(), "User ID is required");
    EXPECT_EQ(write_draft_retirement_record(dir.path(), OwnerWide{blank}).error(), "User ID is required");
  }
}

TEST_F(CommunicationsJournal, WithoutADirectoryThereIsNothing) {
  EXPECT_EQ(read_draft_retirement_record(dir.path(), "u1").value(), std::nullopt);
  EXPECT_FALSE(is_refresh_token_retired(dir.path(), "u1", "T").value());
  EXPECT_FALSE(complete_draft_retirement(dir.path(), "u1", std::nullopt).value());
  // The start-up pass must cope with a missing directory and must not create one, which the next
  // line checks.
  resume_draft_retirements_on_startup(dir.path(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(draft_retirement_dir(dir.path())));

  // A journal path that is a file: no record can be there, none can be written.
  write_file(draft_retirement_dir(dir.path()), "not a directory");
  EXPECT_EQ(read_draft_retirement_record(dir.path(), "u1").value(), std::nullopt);
  EXPECT_EQ(write_draft_retirement_record(dir.path(), OwnerWide{"u1"}).error(), kPending);
  // A sign-out that cannot be recorded is reported to its caller as an error, not dropped.
  EXPECT_EQ(begin_draft_retirement(dir.path(), "u1", "T").error(), kPending);
  resume_draft_retirements_on_startup(dir.path(), std::nullopt);
}

TEST_F(CommunicationsJournal, SignOutsCollectDigestsInOrderWithoutDuplicates) {
  // The owner name "local" is refused in either case, along with blank ones, before the journal
  // directory is created.
  for (const char* nobody : {"LOCAL", "local", "  ", ""}) {
    EXPECT_EQ(begin_draft_retirement(dir.path(), nobody, "T").error(), "workspace_access_scope_unavailable") << nobody;
  }
  EXPECT_FALSE(std::filesystem::exists(draft_retirement_dir(dir.path()))) << "nothing written";

  // The four calls bring T1, T1, T2, T1 and leave two digests: T1 keeps the place of its first
  // sign-out and T2 is appended. The padded owner of the first call is stored trimmed, so all four
  // meet in one record.
  ASSERT_TRUE(begin_draft_retirement(dir.path(), " u1 ", "T1"));
  ASSERT_TRUE(begin_draft_retirement(dir.path(), "u1", "T1"));
  ASSERT_TRUE(begin_draft_retirement(dir.path(), "u1", "T2"));
  ASSERT_TRUE(begin_draft_retirement(dir.path(), "u1", "T1"));
  EXPECT_EQ(record_text("u1"), R"({"owner":"u1","refresh_sha256s":[")" + digest("T1") + R"(",")" + digest("T2") +
                                   R"("]})");
  // Comparing the complete listing, not just looking for the record, is what would reveal a
  // leftover from writing it.
  EXPECT_EQ(journal_entries(), std::vector<std::string>{record_file(dir.path(), "u1").filename().string()})
      << "no temporary file left";

  EXPECT_TRUE(is_refresh_token_retired(dir.path(), "u1", "T1").value());
  EXPECT_TRUE(is_refresh_token_retired(dir.path(), "u1", "T2").value());
  EXPECT_FALSE(is_refresh_token_retired(dir.path(), "u1", "T3").value());
  EXPECT_FALSE(is_refresh_token_retired(dir.path(), "u1", "T1 ").value()) << "the token is not trimmed";
  // The record is stored under the trimmed owner; another spelling of it does
  // not own the record.
  EXPECT_EQ(is_refresh_token_retired(dir.path(), " u1 ", "T1").error(), kPending);

  // Session records are never completed.
  EXPECT_FALSE(complete_draft_retirement(dir.path(), "u1", std::nullopt).value());
  EXPECT_TRUE(std::filesystem::exists(record_file(dir.path(), "u1")));
}

// What a sign-out keeps depends on the shape it finds. A single-session record hands its digest on
// to the new list, ahead of the new one; a previous-owner record has no digest to hand on, so the
// list starts with the new token.
TEST_F(CommunicationsJournal, OlderRecordKindsAreTakenOver) {
  // One session: the next sign-out turns it into a list.
  put_record("u1", R"({"owner":"u1","refresh_sha256":")" + digest("T1") + R"("})");
  EXPECT_TRUE(is_refresh_token_retired(dir.path(), "u1", "T1").value());
  EXPECT_FALSE(is_refresh_token_retired(dir.path(), "u1", "T2").value());
  // Kept for comparison: a repeated T1 must leave the single-digest shape alone and not rewrite it
  // as a list of one.
  const std::string single = record_text("u1");
  ASSERT_TRUE(begin_draft_retirement(dir.path(), "u1", "T1"));
  EXPECT_EQ(record_text("u1"), single) << "already listed: nothing written";
  ASSERT_TRUE(begin_draft_retirement(dir.path(), "u1", "T2"));
  EXPECT_EQ(record_text("u1"),
            R"({"owner":"u1","refresh_sha256s":[")" + digest("T1") + R"(",")" + digest("T2") + R"("]})");

  // A previous owner's purge retires no token; a sign-out replaces it.
  put_record("u2", R"({"previous_owner":"u2"})");
  EXPECT_FALSE(is_refresh_token_retired(dir.path(), "u2", "T1").value());
  ASSERT_TRUE(begin_draft_retirement(dir.path(), "u2", "T1"));
  EXPECT_EQ(record_text("u2"), R"({"owner":"u2","refresh_sha256s":[")" + digest("T1") + R"("]})");

  // ... and it is completed like an owner-wide record.
  put_record("u3", R"({"previous_owner":"u3"})");
  // The owner has no database file here, yet the result is true, since it reports that a record
  // was completed and not that rows were deleted.
  EXPECT_TRUE(complete_draft_retirement(dir.path(), "u3", std::nullopt).value());
  EXPECT_EQ(record_text("u3"), "");
}

TEST_F(CommunicationsJournal, AnOwnerWideRecordIsNeverReplaced) {
  ASSERT_TRUE(write_draft_retirement_record(dir.path(), ForSessions{"u1", {"a"}}));
  // In this direction replacement is allowed: the digest "a" is lost, but an owner-wide record
  // retires every token of the owner, so nothing that was retired becomes valid again.
  ASSERT_TRUE(write_draft_retirement_record(dir.path(), OwnerWide{"u1"}));
  EXPECT_EQ(record_text("u1"), R"("u1")");
  const std::vector<Retirement> others = {ForSessions{"u1", {"b"}}, ForSession{"u1", "b"}, OnReplacement{"u1"},
                                          OwnerWide{"u1"}};
  // The writes report success although the file stays the same, so a caller cannot conclude from
  // the result that its own record is the one on disk.
  for (const auto& other : others) ASSERT_TRUE(write_draft_retirement_record(dir.path(), other));
  ASSERT_TRUE(begin_draft_retirement(dir.path(), "u1", "T9"));
  EXPECT_EQ(record_text("u1"), R"("u1")");
  // The token was never signed out; the owner-wide record answers for it without any digest to
  // compare.
  EXPECT_TRUE(is_refresh_token_retired(dir.path(), "u1", "any token").value());
}

// An unreadable record is an error and not an absent record. Treating it as absent would let a
// retired token pass as valid or let a new record overwrite the old one.
TEST_F(CommunicationsJournal, AnUnreadableRecordHoldsEveryOperationOfItsOwner) {
  // Corrupt, of no shape, or moved here from another owner's name.
  for (const std::string& bad : {std::string("{not json"), std::string(R"({"owner":"u1"})"), std::string(R"("u2")"),
                                 std::string(R"({"owner":"u2","refresh_sha256s":[]})")}) {
    put_record("u1", bad);
    EXPECT_EQ(read_draft_retirement_record(dir.path(), "u1").error(), kPending) << bad;
    EXPECT_EQ(is_refresh_token_retired(dir.path(), "u1", "T").error(), kPending) << bad;
    EXPECT_EQ(begin_draft_retirement(dir.path(), "u1", "T").error(), kPending) << bad;
    // Even an owner-wide record, which replaces any readable one, must not overwrite a record that
    // cannot be read.
    EXPECT_EQ(write_draft_retirement_record(dir.path(), OwnerWide{"u1"}).error(), kPending) << bad;
    EXPECT_EQ(write_draft_retirement_record(dir.path(), ForSessions{"u1", {}}).error(), kPending) << bad;
    EXPECT_EQ(complete_draft_retirement(dir.path(), "u1", std::nullopt).error(), kPending) << bad;
    EXPECT_EQ(record_text("u1"), bad) << "left as it was";
  }
  // A record path that cannot be read as a file.
  std::filesystem::remove(record_file(dir.path(), "u1"));
  // The file left by the loop has to be removed first, since a directory cannot be created over
  // it. With a directory in its place the path exists but cannot be read, which must give the
  // error and not the empty result of a missing record.
  std::filesystem::create_directories(record_file(dir.path(), "u1"));
  EXPECT_EQ(read_draft_retirement_record(dir.path(), "u1").error(), kPending);
  // Other owners are not affected.
  EXPECT_EQ(read_draft_retirement_record(dir.path(), "u2").value(), std::nullopt);
}

TEST_F(CommunicationsJournal, CompletionPurgesTheOwnersFileAndRemovesTheRecord) {
  const auto file = user_file(dir.path(), "u1");
  testing::prepare_user_database(dir.path(), "u1");
  // Four rows for three owner spellings: the purge matches the stored owner byte for byte, so d1
  // and d2 go, while d3 and the row owned by " u1" stay.
  add_draft(file, "d1", "u1");
  add_draft(file, "d2", "u1");
  add_draft(file, "d3", "someone else");
  add_draft(file, "d4", " u1");
  // Two accounts show that the v1 keys are deleted by prefix and not for one account; the v2 key
  // shows where the prefix ends.
  add_setting(file, "communications.pendingSend.v1:acc-1", "[]");
  add_setting(file, "communications.pendingSend.v1:acc-2", "[]");
  add_setting(file, "communications.pendingSend.v2:acc-1", "kept");
  ASSERT_TRUE(write_draft_retirement_record(dir.path(), OwnerWide{"u1"}));

  // The owner's own session keeps its drafts.
  EXPECT_FALSE(complete_draft_retirement(dir.path(), "u1", "u1").value());
  EXPECT_EQ(drafts_of(file).size(), 4u);
  EXPECT_EQ(record_text("u1"), R"("u1")");

  // The last argument names the owner whose drafts are protected. It is not trimmed, so " u1" does
  // not protect u1 and the purge runs.
  EXPECT_TRUE(complete_draft_retirement(dir.path(), "u1", " u1").value()) << "protection is byte-equal";
  EXPECT_EQ(drafts_of(file), (std::vector<std::string>{"d3|someone else", "d4| u1"}));
  EXPECT_TRUE(pending_send_keys(file).empty());
  const auto keys = testing::setting_keys(file);
  EXPECT_NE(std::find(keys.begin(), keys.end(), "communications.pendingSend.v2:acc-1"), keys.end());
  EXPECT_EQ(record_text("u1"), "");
  EXPECT_FALSE(complete_draft_retirement(dir.path(), "u1", std::nullopt).value()) << "nothing left";

  // Without a database file there is nothing to purge.
  ASSERT_TRUE(write_draft_retirement_record(dir.path(), OwnerWide{"u2"}));
  EXPECT_TRUE(complete_draft_retirement(dir.path(), "u2", std::nullopt).value());
  EXPECT_EQ(record_text("u2"), "");
  EXPECT_FALSE(std::filesystem::exists(user_file(dir.path(), "u2"))) << "the purge creates no file";
}

TEST_F(CommunicationsJournal, AFileWithoutTheDraftsTableStillLosesItsPendingSends) {
  const auto file = user_file(dir.path(), "u1");
  testing::prepare_user_database(dir.path(), "u1");
  // A database without this table must count as having no drafts to delete. If it were a failure,
  // the record could never be completed.
  testing::run_sql(file, "DROP TABLE communications_email_drafts");
  add_setting(file, "communications.pendingSend.v1:acc-1", "[]");
  ASSERT_TRUE(write_draft_retirement_record(dir.path(), OwnerWide{"u1"}));

  auto conn = testing::open_test_db(file);
  EXPECT_FALSE(communications_drafts_table_exists(conn).value());
  // Closed before completion so that the purge does not have to share the file with this handle.
  conn.close();
  EXPECT_TRUE(complete_draft_retirement(dir.path(), "u1", std::nullopt).value());
  EXPECT_TRUE(pending_send_keys(file).empty());
  EXPECT_EQ(record_text("u1"), "");
}

TEST_F(CommunicationsJournal, AFailedPurgeChangesNothingAndKeepsTheRecord) {
  const auto file = user_file(dir.path(), "u1");
  testing::prepare_user_database(dir.path(), "u1");
  add_draft(file, "d1", "u1");
  add_setting(file, "communications.pendingSend.v1:acc-1", "[]");
  ASSERT_TRUE(write_draft_retirement_record(dir.path(), OwnerWide{"u1"}));
  // Reads the files anew at each call, so it can follow every failure below: the draft, the
  // pending send and the record must all still be there.
  const auto unchanged = [&] {
    EXPECT_EQ(drafts_of(file), std::vector<std::string>{"d1|u1"});
    EXPECT_EQ(pending_send_keys(file).size(), 1u);
    EXPECT_EQ(record_text("u1"), R"("u1")");
  };

  // The drafts store refuses the delete: its own text.
  testing::run_sql(file, R"(CREATE TRIGGER keep_drafts BEFORE DELETE ON communications_email_drafts
                            BEGIN SELECT RAISE(ABORT, 'kept'); END)");
  // The trigger aborts the delete inside SQLite. The error comes from the drafts store and is
  // passed on as it is, unlike the other failures in this test.
  EXPECT_EQ(complete_draft_retirement(dir.path(), "u1", std::nullopt).error(), "mail_draft_storage_failed");
  unchanged();
  testing::run_sql(file, "DROP TRIGGER keep_drafts");

  // The pending sends cannot be deleted: the drafts' delete is rolled back.
  testing::run_sql(file, "ALTER TABLE settings RENAME TO settings_elsewhere");
  EXPECT_EQ(complete_draft_retirement(dir.path(), "u1", std::nullopt).error(), kPending);
  // Only the drafts can be checked here, because the helper for pending sends needs the settings
  // table under its usual name. The full check follows once the table is renamed back.
  EXPECT_EQ(drafts_of(file), std::vector<std::string>{"d1|u1"});
  testing::run_sql(file, "ALTER TABLE settings_elsewhere RENAME TO settings");
  unchanged();

  // Another writer holds the file past the busy time-out.
  db::set_busy_timeout_for_tests(1);
  {
    // The inner scope ends this connection, and with it the exclusive lock, before the checks
    // below read the same file.
    auto holder = testing::open_test_db(file);
    testing::exec_sql(holder, "BEGIN EXCLUSIVE");
    EXPECT_EQ(complete_draft_retirement(dir.path(), "u1", std::nullopt).error(), kPending);
  }
  db::set_busy_timeout_for_tests(0);
  unchanged();

  // Not a database at all.
  ASSERT_TRUE(write_draft_retirement_record(dir.path(), OwnerWide{"u2"}));
  // The content lacks the SQLite file header, so the failure comes when the file is used as a
  // database, although it exists and can be opened.
  write_file(user_file(dir.path(), "u2"), std::string(4096, 'x'));
  EXPECT_EQ(complete_draft_retirement(dir.path(), "u2", std::nullopt).error(), kPending);
  EXPECT_EQ(record_text("u2"), R"("u2")");

  // Healed: the next completion finishes the work.
  EXPECT_TRUE(complete_draft_retirement(dir.path(), "u1", std::nullopt).value());
  EXPECT_TRUE(drafts_of(file).empty());
}

TEST_F(CommunicationsJournal, StartUpCompletesTheRecordsUnderTheirOwnersNames) {
  // Each owner gets one draft, so an empty file afterwards shows that this owner's purge ran.
  for (const char* owner : {"a", "b", "c", "d", "e", "f"}) {
    testing::prepare_user_database(dir.path(), owner);
    add_draft(user_file(dir.path(), owner), std::string("d-") + owner, owner);
  }
  const auto journal = draft_retirement_dir(dir.path());
  ASSERT_TRUE(write_draft_retirement_record(dir.path(), OwnerWide{"a"}));
  put_record("b", R"({"previous_owner":"b"})");
  ASSERT_TRUE(write_draft_retirement_record(dir.path(), OwnerWide{"c"}));  // the protected owner
  ASSERT_TRUE(begin_draft_retirement(dir.path(), "d", "T"));                // sessions only
  put_record("e", R"("d")");  // d's record under e's name
  // Not records: a stray temporary file, another extension, a directory, a
  // corrupt record (which does not stop the others).
  write_file(journal / "0b7f5e0c-8c4e-4a4f-9d2e-2f0d8a1b6c3d.tmp", R"("f")");
  // The text in these files would be a valid owner-wide record for f. Only their names keep them
  // from being acted on, which the surviving draft of f proves.
  write_file(journal / (record_file(dir.path(), "f").filename().string() + ".bak"), R"("f")");
  write_file(journal / (record_file(dir.path(), "f").stem().string() + ".JSON"), R"("f")");
  std::filesystem::create_directories(journal / "folder.json");
  write_file(journal / "broken.json", "{");

  // The pass returns no result, so its outcome is read from the files: broken entries are skipped,
  // and c is protected by the second argument.
  resume_draft_retirements_on_startup(dir.path(), "c");

  const std::vector<std::pair<std::string, bool>> purged = {{"a", true},  {"b", true},  {"c", false},
                                                            {"d", false}, {"e", false}, {"f", false}};
  for (const auto& [owner, gone] : purged) {
    EXPECT_EQ(drafts_of(user_file(dir.path(), owner)).empty(), gone) << owner;
  }
  EXPECT_EQ(record_text("a"), "");
  EXPECT_EQ(record_text("b"), "");
  EXPECT_EQ(record_text("c"), R"("c")");
  EXPECT_NE(record_text("d"), "");
  EXPECT_EQ(record_text("e"), R"("d")");
  // Ten entries were there: records for a to e, three files with the text of f, the folder and the
  // broken file. Completing a and b leaves eight.
  EXPECT_EQ(journal_entries().size(), 8u) << "only the records of a and b went";
}

}  // namespace
}  // namespace tovemar::communications
