// The settings table and the reading of stored booleans.
#include <gtest/gtest.h>

#include "db/connection.h"
#include "db/db_test_support.h"
#include "db/settings.h"
#include "support/temp_dir.h"

namespace tovemar::db {
namespace {

using testing::TempDir;

// Each settings_get answer has two layers: the outer one tells success from failure, the inner one
// whether the key has a row. The star in the expectations opens the outer layer, so a missing key
// compares equal to nullopt while a stored empty text remains a value.
TEST(DbSettings, ReadAndWrite) {
  TempDir dir;
  auto conn = open_database_connection(dir / "db.sqlite3");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)"));

  EXPECT_EQ(*settings_get(*conn, "eod_time"), std::nullopt);
  ASSERT_TRUE(settings_set(*conn, "eod_time", ""));
  EXPECT_EQ(*settings_get(*conn, "eod_time"), "");
  ASSERT_TRUE(settings_set(*conn, "eod_time", "17:00"));
  ASSERT_TRUE(settings_set(*conn, "eod_time", "18:30"));
  EXPECT_EQ(*settings_get(*conn, "eod_time"), "18:30");
  // The key has been written three times by now; a count of one shows that a later write replaces
  // the row.
  EXPECT_EQ(testing::query_int(dir / "db.sqlite3", "SELECT COUNT(*) FROM settings"), 1);

  // The stored forms of booleans and numbers are text.
  ASSERT_TRUE(settings_set(*conn, "sync_enabled", bool_setting_text(true)));
  ASSERT_TRUE(settings_set(*conn, "stuck_days_threshold", std::to_string(7)));
  // typeof checks the storage class along with the content.
  EXPECT_EQ(testing::query_text(dir / "db.sqlite3", "SELECT typeof(value) || ':' || value FROM settings "
                                                    "WHERE key = 'sync_enabled'"),
            "text:true");
  EXPECT_EQ(testing::query_text(dir / "db.sqlite3", "SELECT typeof(value) || ':' || value FROM settings "
                                                    "WHERE key = 'stuck_days_threshold'"),
            "text:7");
  EXPECT_TRUE(parse_bool_setting(**settings_get(*conn, "sync_enabled"), false));

  // Inside the caller's transaction.
  ASSERT_TRUE(conn->exec("BEGIN"));
  // A settings_set that committed by itself would end the transaction opened above, and the
  // ROLLBACK below would fail.
  ASSERT_TRUE(settings_set(*conn, "ui_locale", "sv"));
  ASSERT_TRUE(conn->exec("ROLLBACK"));
  EXPECT_EQ(*settings_get(*conn, "ui_locale"), std::nullopt);
}

TEST(DbSettings, FailuresNameTheKey) {
  TempDir dir;
  auto conn = open_database_connection(dir / "db.sqlite3");
  ASSERT_TRUE(conn);
  // No table exists yet, so read and write both fail in SQLite, whose message follows the key.
  EXPECT_EQ(settings_get(*conn, "eod_time").error(), "DB setting read failed for 'eod_time': no such table: settings");
  EXPECT_EQ(settings_set(*conn, "eod_time", "1").error(),
            "DB setting write failed for 'eod_time': no such table: settings");

  // Without a declared type the value column keeps 5 as an integer and x'FF' as a blob; a TEXT
  // column would have turned the 5 into text.
  ASSERT_TRUE(conn->exec("CREATE TABLE settings (key TEXT PRIMARY KEY, value)"));
  ASSERT_TRUE(conn->exec("INSERT INTO settings VALUES ('n', 5), ('b', x'FF')"));
  EXPECT_TRUE(settings_get(*conn, "n").error().starts_with("DB setting read failed for 'n': "));
  EXPECT_TRUE(settings_get(*conn, "b").error().starts_with("DB setting read failed for 'b': "));
}

TEST(DbSettings, ParseBoolSetting) {
  struct Case {
    const char* text;
    bool fallback;
    bool expected;
  };
  // Recognized words carry the opposite fallback, so merely returning the fallback would fail
  // them. Unknown text gives the fallback back, as "2" shows both ways.
  const Case cases[] = {
      {" YES ", false, true}, {"true", false, true}, {"On", false, true},   {"1", false, true},
      {"Off", true, false},   {"no", true, false},   {"FALSE", true, false}, {"0", true, false},
      {"2", true, true},      {"2", false, false},   {"enabled", false, false}, {"", true, true},
      {"\u00a0", false, false}, {"\u2003true\u2003", false, true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_bool_setting(c.text, c.fallback), c.expected) << "'" << c.text << "'";
}

}  // namespace
}  // namespace tovemar::db
