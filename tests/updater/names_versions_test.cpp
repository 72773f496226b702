// Installer names, safe basenames, the release order and the redaction of
// failure details.
#include <gtest/gtest.h>

#include <string>

#include "features/updater/file_names.h"
#include "features/updater/versions.h"

namespace tovemar::updater {
namespace {

// Checks the updater's string handling against tables of inputs and expected results. The first
// test builds an installer name from a version and feeds it to the two name checks, which have to
// catch what the builder lets through. The second compares pairs of versions and derives the
// newer-than answer from the same expected order. The third covers what a failure detail may still
// show once paths, queries and excess length are cut.
TEST(UpdaterNames, InstallerNamesAndSafeBasenames) {
  EXPECT_EQ(installer_file_name("1.2.3"), "Tovemar_1.2.3_x64-setup.exe");
  EXPECT_TRUE(is_installer_file_name("Tovemar_1.2.3_x64-setup.exe"));
  EXPECT_TRUE(is_installer_file_name("Tovemar_x_x64-setup.exe"));
  // The two fixed parts alone (22 bytes) name no release.
  EXPECT_FALSE(is_installer_file_name("Tovemar__x64-setup.exe"));
  EXPECT_FALSE(is_installer_file_name("tovemar_1.2.3_x64-setup.exe"));
  EXPECT_FALSE(is_installer_file_name("Tovemar_1.2.3_x64-setup.exe.part"));

  // Two adjacent dots are refused wherever they stand, so "a..b" fails without any separator,
  // while single dots in front of or inside a name pass below.
  for (const char* name : {"", ".", "..", "a/b", "a\\b", "c:x", "a..b", "..a", "a..", "Tovemar_1..2_x64-setup.exe"}) {
    EXPECT_FALSE(is_safe_basename(name)) << name;
  }
  for (const char* name : {"ready.json", ".lock", "a.b.c", "download.part", "x"}) {
    EXPECT_TRUE(is_safe_basename(name)) << name;
  }
  // A version carrying path pieces never gives a name the cache trusts.
  for (const char* version : {"1/2", "1\\2", "1:2", "../1.2.3", "1..2"}) {
    EXPECT_FALSE(is_safe_basename(installer_file_name(version))) << version;
    EXPECT_FALSE(is_installer_file_name(installer_file_name(version))) << version;
  }
}

TEST(UpdaterVersions, OrderOfReleases) {
  struct Case {
    const char* a;
    const char* b;
    // Empty means that one side is not a valid version, which is a different answer from 0 for
    // equal rank.
    std::optional<int> order;
  };
  // Numbers rank by value, so 1.10.0 beats 1.9.0 and beta.2 comes before beta.11. The two long
  // prerelease numbers do not fit 64 bits, and comparing them as text would wrongly rank the 9s
  // higher.
  const Case cases[] = {
      {"1.10.0", "1.9.0", 1},
      {"1.2.0", "1.2.0-beta.1", 1},
      {"1.2.0-beta.1", "1.2.0", -1},
      {" 1.2.4 \t", "1.2.3", 1},
      {"1.2.3", "1.2.3", 0},
      {"1.2.3+build.7", "1.2.3", 0},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"2.0.0", "10.0.0", -1},
      {"1.0.0-99999999999999999999999", "1.0.0-100000000000000000000000", -1},
      {"v1.2.3", "1.2.3", std::nullopt},
      {"1.2", "1.2.3", std::nullopt},
      {"01.2.3", "1.2.3", std::nullopt},
      {"1.2.3-01", "1.2.3", std::nullopt},
      {"1.2.3-", "1.2.3", std::nullopt},
      {"1.2.3-a..b", "1.2.3", std::nullopt},
      {"1.2.3+", "1.2.3", std::nullopt},
      {"1.2.3-a_b", "1.2.3", std::nullopt},
      {"1.2.3", "latest", std::nullopt},
      {"1.2.3.4", "1.2.3", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    // An empty order does not equal 1, so an unreadable version on either side must not count as
    // newer.
    EXPECT_EQ(is_newer_version(c.a, c.b), c.order == 1) << c.a << " vs " << c.b;
  }
  // Leading zeros are allowed inside alphanumeric identifiers and build metadata.
  EXPECT_TRUE(compare_versions("1.2.3-0a+001", "1.2.3"));
}

TEST(UpdaterRedaction, PathsQueriesAndLength) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A path may run across spaces, as in "Jane Doe", and the colon after it stays. A "?" behind a
  // "#" belongs to the fragment, so "#frag?q=1." becomes one marker plus the full stop.
  const Case cases[] = {
      {"C:\\Users\\Jane Doe\\AppData\\Local\\x.exe: Access is denied. (os error 5)",
       "<path-redacted>: Access is denied. (os error 5)"},
      {"failed (https://example.com/dl/setup.exe?token=abc&x=1) now",
       "failed (https://example.com/dl/setup.exe?<query-redacted>) now"},
      {"see https://example.com/a#frag?q=1.", "see https://example.com/a#<fragment-redacted>."},
      {"HTTPS://Example.com/a?b", "HTTPS://Example.com/a?<query-redacted>"},
      {"open /tmp/x failed", "open /tmp/x failed"},
      {"a\t\tb  c \n", "a b c"},
      {"\"/home/jane/updates/download.part\": gone", "\"<path-redacted>\": gone"},
      {"\\\\server\\share\\file denied", "<path-redacted> denied"},
      {"file:///etc/passwd", "<path-redacted>"},
      // The span runs to the last token with a slash; tokens before a web address stay.
      {"/home/a b/c d https://x/y?z", "<path-redacted> d https://x/y?<query-redacted>"},
      {"/home/a (b/c) d", "<path-redacted> (b/c) d"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_update_detail(c.in), c.out) << c.in;

  const std::string long_detail(500, 'a');
  const std::string capped = redact_update_detail(long_detail);
  // The ellipsis counts towards the limit: 299 letters and the mark make 300 characters.
  EXPECT_EQ(capped, std::string(299, 'a') + "\u2026");
  // The cap counts characters, not bytes.
  std::string wide;
  // Each of these letters takes two bytes in UTF-8, so a cap on bytes would cut the text at about
  // half the length.
  for (int i = 0; i < 301; ++i) wide += "\u00e9";
  std::string expected;
  for (int i = 0; i < 299; ++i) expected += "\u00e9";
  EXPECT_EQ(redact_update_detail(wide), expected + "\u2026");
  std::string exact;
  // Exactly 300 characters pass unchanged; 301 is the first length that is cut.
  for (int i = 0; i < 300; ++i) exact += "\u00e9";
  EXPECT_EQ(redact_update_detail(exact), exact);
}

}  // namespace
}  // namespace tovemar::updater
