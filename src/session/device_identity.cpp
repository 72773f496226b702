// The device table.
#include "session/device_identity.h"

#include <fmt/format.h>

#include "util/ids.h"
#include "util/time.h"

namespace tovemar::session {

namespace {

std::string read_failed(const db::DbError& e) { return fmt::format("DB device read failed: {}", e.message); }
std::string insert_failed(const db::DbError& e) { return fmt::format("DB device insert failed: {}", e.message); }

}  // namespace

Result<std::string> sync_get_or_create_device_id(db::Connection& conn) {
  {
    auto stmt = conn.prepare(R"sql(SELECT id FROM device ORDER BY created_at ASC LIMIT 1)sql");
    if (!stmt) return fail(read_failed(stmt.error()));
    auto row = stmt->step();
    if (!row) return fail(read_failed(row.error()));
    if (*row) {
      auto id = stmt->get_optional_text(0);
      if (!id) return fail(read_failed(id.error()));
      if (*id) return std::move(**id);
    }
  }
  std::string id = ids::new_uuid_v4();
  auto insert = conn.prepare(R"sql(INSERT INTO device(id, created_at, name) VALUES (?1, ?2, ?3))sql");
  if (!insert) return fail(insert_failed(insert.error()));
  if (auto bound = insert->bind_all(id, time::now_millis(), kDeviceName); !bound) {
    return fail(insert_failed(bound.error()));
  }
  if (auto ran = insert->run(); !ran) return fail(insert_failed(ran.error()));
  return id;
}

}  // namespace tovemar::session
