/*
 * Seals strings with a key kept in a file and checks that the result opens again, and only with
 * that key. Most tests build a DataProtector over a folder in a TempDir, call protect and pass the
 * blob to unprotect on the same or a second protector, so the key file on disk is what two
 * protectors share. The last test uses dpapi_protect and dpapi_unprotect, where the home folder in
 * force decides the key. Failures come back as error values whose prefix tells protecting from
 * unprotecting.
 */
#include "session/data_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "support/temp_dir.h"

namespace tovemar::session {
namespace {

using testing::TempDir;
using testing::TempHome;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask keeps the permission, set-id and sticky bits and drops the file type, so a folder
  // compares equal to plain 0700. A failed stat is reported but does not stop the test; the zeroed
  // struct then gives mode 0.
  return st.st_mode & 07777;
}

TEST(SessionDataProtection, RoundTripsUnderAKeyCreatedOnFirstUse) {
  TempDir dir;
  const DataProtector protector(dir / "keys");
  // The length is given because the text holds a NUL: 6 bytes before it, the NUL itself, 7 bytes
  // after it and 0xff make 15. Without it the string would end after "token ".
  const std::string plain = std::string("token \0 bytes \xff", 15);

  // Without a key nothing was ever protected, and unprotecting makes none.
  const auto early = protector.unprotect("TVDP" + std::string(60, 'x'));
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().starts_with("DPAPI decryption failed: ")) << early.error();
  EXPECT_FALSE(std::filesystem::exists(protector.key_file()));

  const auto blob = protector.protect(plain);
  ASSERT_TRUE(blob) << blob.error();
  EXPECT_TRUE(blob->starts_with("TVDP\x01"));
  EXPECT_EQ(blob->find("token"), std::string::npos);
  EXPECT_EQ(mode_of(dir / "keys"), 0700u);
  EXPECT_EQ(mode_of(protector.key_file()), 0600u);
  EXPECT_EQ(std::filesystem::file_size(protector.key_file()), 32u);

  // The key is kept: a later protector of the same folder opens the blob,
  // and the same plain text never seals to the same bytes twice.
  const auto again = DataProtector(dir / "keys").unprotect(*blob);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, plain);
  EXPECT_NE(*protector.protect(plain), *blob);
  EXPECT_EQ(*protector.unprotect(*protector.protect("")), "");
}

TEST(SessionDataProtection, RefusesAlteredShortAndForeignData) {
  TempDir dir;
  const DataProtector mine(dir / "mine");
  // Both sides seal the same text, so the "another key" case can fail only because of the key.
  const DataProtector theirs(dir / "theirs");
  const std::string blob = *mine.protect("the session");
  const std::string foreign = *theirs.protect("the session");

  std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"short", blob.substr(0, 20)},
      {"not a blob", std::string(80, 'a')},
      {"truncated tag", blob.substr(0, blob.size() - 1)},
      {"another key", foreign},
  };
  // One flipped bit anywhere: magic, version, nonce, cipher text, tag.
  for (const std::size_t at : {std::size_t{0}, std::size_t{4}, std::size_t{10}, std::size_t{30}, blob.size() - 1}) {
    std::string altered = blob;
    // Flipping the lowest bit turns the magic's 'T' (0x54) into 'U' (0x55) and the version 1 into
    // 0.
    altered[at] = static_cast<char>(altered[at] ^ 0x01);
    cases.emplace_back("bit flipped at " + std::to_string(at), altered);
  }
  for (const auto& [name, data] : cases) {
    const auto out = mine.unprotect(data);
    ASSERT_FALSE(out) << name;
    EXPECT_TRUE(out.error().starts_with("DPAPI decryption failed: ")) << name << ": " << out.error();
    // The error has to carry a reason after the prefix, not the prefix alone.
    EXPECT_GT(out.error().size(), std::string_view("DPAPI decryption failed: ").size()) << name;
  }
}

TEST(SessionDataProtection, RacingFirstUsersShareOneKey) {
  TempDir dir;
  constexpr int kThreads = 8;
  // Sized before the threads start, so each one writes its own element and the vector is not
  // resized under them.
  std::vector<std::string> blobs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread builds its own protector, so they meet only at the key file. The index is
    // captured by value because the loop goes on changing it. A failed protect becomes an empty
    // blob, which unprotect refuses below.
    threads.emplace_back([&, i] { blobs[i] = DataProtector(dir / "keys").protect("x" + std::to_string(i)).value_or(""); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    // Reads the key that ended up on disk. Had a thread sealed with a key that lost the race, its
    // blob would not open here.
    const auto plain = DataProtector(dir / "keys").unprotect(blobs[i]);
    ASSERT_TRUE(plain) << i << ": " << plain.error();
    EXPECT_EQ(*plain, "x" + std::to_string(i));
  }
  // No temporary key file is left beside the key.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "keys"), {}), 1);
}

TEST(SessionDataProtection, KeyProblemsAreProtectFailures) {
  TempDir dir;
  // A key file of the wrong size is not a key.
  testing::write_file(dir / "keys" / "user.key", "short");
  const auto out = DataProtector(dir / "keys").protect("x");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "DPAPI encryption failed: key file is not a key of this user");
  // A key folder that cannot be made.
  testing::write_file(dir / "file", "x");
  // The parent of this folder is a regular file, so the path cannot be resolved and the system
  // reports ENOTDIR, which is 20 on Linux.
  const auto blocked = DataProtector(dir / "file" / "keys").protect("x");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "DPAPI encryption failed: key file unreadable: Not a directory (os error 20)");
}

TEST(SessionDataProtection, TheUsersKeyLivesInTheLocalDataFolder) {
  TempHome home;
  const auto blob = dpapi_protect("secret");
  ASSERT_TRUE(blob) << blob.error();
  EXPECT_EQ(mode_of(home.app_data() / "data-protection"), 0700u);
  EXPECT_EQ(mode_of(home.app_data() / "data-protection" / "user.key"), 0600u);
  EXPECT_EQ(*dpapi_unprotect(*blob), "secret");

  // Another user (another home) cannot open it.
  TempHome other;
  const auto foreign = dpapi_unprotect(*blob);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().starts_with("DPAPI decryption failed: "));
}

}  // namespace
}  // namespace tovemar::session
