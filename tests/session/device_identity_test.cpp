// The device id of a database file.
#include "session/device_identity.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/sqlite_helpers.h"

namespace tovemar::session {
namespace {

class SessionDeviceIdentity : public testing::PreparedDatabaseTest {
 protected:
  // A shorter name for the connection the base class holds, not a second connection.
  db::Connection& conn = conn_;
};

TEST_F(SessionDeviceIdentity, IsMadeOnceAndNamedForTheDesktop) {
  const auto first = sync_get_or_create_device_id(conn);
  ASSERT_TRUE(first) << first.error();
  // The pattern is that of a random (version 4) UUID in lower case: the third group starts with 4
  // and the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(*first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << *first;
  EXPECT_EQ(sync_get_or_create_device_id(conn).value(), *first);
  EXPECT_EQ(testing::query_rows(conn, "SELECT id, name FROM device"),
            std::vector<std::string>{*first + "|Tovemar Desktop"});
  EXPECT_GT(testing::query_int(conn, "SELECT created_at FROM device"), 0);
}

TEST_F(SessionDeviceIdentity, TheOldestRowWinsAndANullIdIsReplaced) {
  testing::exec_sql(conn, "INSERT INTO device(id, created_at, name) VALUES ('newer', 20, NULL), ('older', 10, 'x')");
  // Age is judged by created_at and not by the order of insertion: 10 comes before 20.
  EXPECT_EQ(sync_get_or_create_device_id(conn).value(), "older");

  testing::exec_sql(conn, "INSERT INTO device(id, created_at, name) VALUES (NULL, 5, NULL)");
  // The NULL row is now the oldest, with 5 against 10. Its missing id leads to a new device and
  // not to a fall back on 'older'.
  const auto made = sync_get_or_create_device_id(conn).value();
  EXPECT_NE(made, "older");
  EXPECT_EQ(testing::query_int(conn, "SELECT COUNT(*) FROM device WHERE id IS NULL"), 1) << "the NULL row stays";
  EXPECT_EQ(testing::query_value(conn, "SELECT name FROM device WHERE id = '" + made + "'"), "Tovemar Desktop");
}

TEST_F(SessionDeviceIdentity, FailuresNameTheStep) {
  // The table is empty, so the read finds nothing and an insert has to follow. The trigger lets
  // the read through and aborts that insert.
  testing::exec_sql(conn,
                    "CREATE TRIGGER no_devices BEFORE INSERT ON device BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(sync_get_or_create_device_id(conn).error(), "DB device insert failed: refused");
  // Dropping the table takes its trigger along and makes the earlier step, the read, fail instead.
  testing::exec_sql(conn, "DROP TABLE device");
  EXPECT_EQ(sync_get_or_create_device_id(conn).error(), "DB device read failed: no such table: device");
}

}  // namespace
}  // namespace tovemar::session
