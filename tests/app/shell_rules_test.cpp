// The shell's rules that need no desktop: locale tags, welcome heights,
// request ids, the autostart entry's Exec line, and the interface locale
// settled against the device-local database.
#include <gtest/gtest.h>

#include "shell/locale.h"
#include "shell/main_window.h"
#include "shell/start_with_session.h"
#include "shell/welcome.h"
#include "support/headless.h"
#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"

namespace tovemar::shell {
namespace {

TEST(AppShellRules, LocaleTags) {
  // Blanks around a tag are dropped, the no-break and ideographic spaces included, and case is
  // ignored. The language must be the whole tag or be followed by '-' or '_': "sv-" gives "sv",
  // while "svenska" merely begins with it and gives nothing.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {" sv_SE ", "sv"},  {"EN-us", "en"},   {"sv-", "sv"},       {"en", "en"},
      {"\u00a0sv\u3000", "sv"}, {"svenska", std::nullopt}, {"english", std::nullopt}, {"de", std::nullopt},
      {"e", std::nullopt}, {"", std::nullopt}, {"SV_se", "sv"}, {"sv_", "sv"}, {"se", std::nullopt}};
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_supported_locale(in), out) << "'" << in << "'";
}

TEST(AppShellRules, WelcomeHeightStaysInTheWorkArea) {
  struct Case {
    std::uint32_t requested;
    // In physical pixels; divided by scale it gives the height available to the window, so 1040 at
    // 1.25 leaves 832.
    std::uint32_t work_height;
    double scale;
    std::uint32_t height;
  };
  // The request is first held between 420 and 1400, so 100 becomes 420 and 2000 becomes 1400. The
  // available height caps that afterwards and wins over the floor: 600 / 1.5 leaves 400, and 560
  // ends at 400.
  const Case cases[] = {
      {560, 600, 1.5, 400},    // available 400: below the usual floor
      {560, 1040, 1.25, 560},  // available 832
      {420, 1080, 1.0, 420},  {2000, 4000, 1.0, 1400}, {100, 1080, 1.0, 420},
      {560, 1080, 0.0, 560},   // a scale that is not positive counts as 1
      {560, 675, 2.0, 338},    // 337.5 rounds away from zero
      {560, 1, 4.0, 1},        // at least one pixel
  };
  for (const auto& c : cases) {
    EXPECT_EQ(welcome_height(c.requested, c.work_height, c.scale), c.height)
        << c.requested << " on " << c.work_height << " at " << c.scale;
  }
}

TEST(AppShellRules, RequestIdsReadInEveryUsualSpelling) {
  const std::string digits = "0f8fad5bd9cb469fa16570867728950e";
  // Each accepted spelling comes back as the same 32 lowercase digits, so ids can be compared
  // without regard to case, hyphens, braces or prefix.
  for (const char* form : {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
                           "0f8fad5bd9cb469fa16570867728950e", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                           "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", "URN:UUID:0F8FAD5B-D9CB-469F-A165-70867728950E"}) {
    EXPECT_EQ(uuid_digits(form), digits) << form;
  }
  // Braces and the urn prefix are taken only around the hyphenated form, and not both together.
  // Hyphens must stand in their usual places, and a leading blank is refused, not trimmed as it is
  // for locale tags.
  for (const char* bad : {"abc", "", "0f8fad5b-d9cb-469f-a165-70867728950", "{0f8fad5bd9cb469fa16570867728950e}",
                          "0f8fad5b-d9cb-469f-a165-70867728950g", "0f8fad5bd-9cb-469f-a165-70867728950e",
                          "urn:uuid:0f8fad5bd9cb469fa16570867728950e", "urn:uuid:{0f8fad5b-d9cb-469f-a165-70867728950e}",
                          "uuid:0f8fad5b-d9cb-469f-a165-70867728950e", " 0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    EXPECT_FALSE(uuid_digits(bad)) << bad;
  }
}

TEST(AppShellRules, AutostartExecLineQuotesTheProgram) {
  // The flag stands outside the quotes, so it is an argument of its own and not part of the
  // program's path.
  EXPECT_EQ(autostart_exec_line("/opt/tovemar/tovemar", true), "\"/opt/tovemar/tovemar\" --start-hidden");
  EXPECT_EQ(autostart_exec_line("/opt/tovemar/tovemar", false), "\"/opt/tovemar/tovemar\"");
  // Inside the quotes '"', '`', '$' and '\' take a backslash, which the
  // file's own string escaping writes twice; '%' is doubled.
  EXPECT_EQ(autostart_exec_line("/a b/$x\"y`z\\w%", false), R"("/a b/\\$x\\"y\\`z\\\\w%%")");
}

// The locale settled against what is stored, through the host.
TEST(AppShellRules, LocaleIsSettledOncePerInstallation) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> stored;
    nlohmann::json args;
    nlohmann::json result;
    // An empty value here or in the marker means that the row must not exist after the call.
    std::optional<std::string> locale_after;
    std::optional<std::string> marker_after;
  };
  // A supported stored locale wins over the caller's, with or without the marker. When nothing
  // usable is offered the answer is null and both rows stay as they were, so no marker is written
  // and an odd one such as "true" is kept.
  const Case cases[] = {
      {{{"ui_locale_installation_v1", "1"}, {"ui_locale", "sv"}}, {{"fallbackLocale", "en"}}, "sv", "sv", "1"},
      {{{"ui_locale_installation_v1", "1"}}, {{"fallbackLocale", "sv-SE"}}, "sv", "sv", "1"},
      {{{"ui_locale_installation_v1", "1"}}, {{"effectiveLocale", "sv"}}, nullptr, std::nullopt, "1"},
      {{}, {{"fallbackLocale", "en_GB"}}, "en", "en", "1"},
      {{}, {{"currentUserLegacyLocale", "sv"}, {"localLegacyLocale", "en"}}, "sv", "sv", "1"},
      {{{"ui_locale", "sv"}}, {{"localLegacyLocale", "en"}}, "sv", "sv", "1"},
      {{}, {{"localLegacyLocale", "EN"}}, "en", "en", "1"},
      {{}, nlohmann::json::object(), nullptr, std::nullopt, std::nullopt},
      {{{"ui_locale_installation_v1", "true"}}, {{"fallbackLocale", "svenska"}}, nullptr, std::nullopt, "true"},
  };
  for (const auto& c : cases) {
    // A new home for each case keeps one case's settled locale out of the next.
    testing::TempDir home;
    testing::HeadlessProcess host(home.path().string());
    ASSERT_EQ(host.call("hotkey_status")["ok"], true);  // started: the file exists
    const auto file = home.path() / ".local/share/cloud.oderin.tovemar/tovemar.sqlite3";
    {
      // The inner block ends this connection before the host is asked for the locale.
      auto conn = testing::open_test_db(file);
      for (const auto& [key, value] : c.stored) {
        // The values are pasted into the SQL text, so a case must not contain a single quote. A
        // key that already has a row is overwritten.
        testing::exec_sql(conn, "INSERT OR REPLACE INTO settings(key, value) VALUES ('" + key + "', '" + value + "')");
      }
    }
    const auto answer = host.call("app_locale_get", c.args);
    EXPECT_EQ(answer["result"], c.result) << c.args << answer;
    // Read from the file again, since the answer alone would not show whether the choice was
    // stored.
    auto conn = testing::open_test_db(file);
    EXPECT_EQ(testing::query_value(conn, "SELECT value FROM settings WHERE key = 'ui_locale'"), c.locale_after) << c.args;
    EXPECT_EQ(testing::query_value(conn, "SELECT value FROM settings WHERE key = 'ui_locale_installation_v1'"),
              c.marker_after)
        << c.args;
  }
}

}  // namespace
}  // namespace tovemar::shell
