// Note sections of earlier builds had ids that are not UUIDs. They get new
// UUID ids here, and every reference follows: the notes filed in them, the
// queued section mutations and the "sectionId" of queued note mutations.
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db_setup/schema.h"
#include "db/statements.h"
#include "json/json.h"
#include "json/writer.h"
#include "util/ids.h"
#include "util/time.h"

namespace tovemar::db_setup {

namespace {

Result<std::vector<std::string>> collect_section_ids(db::Connection& conn) {
  auto stmt = conn.prepare("SELECT id FROM note_sections WHERE id <> ''");
  if (!stmt) return fail("DB legacy note-section scan prepare failed: " + stmt.error().message);
  std::vector<std::string> ids;
  while (true) {
    auto has_row = stmt->step();
    if (!has_row) return fail("DB legacy note-section id parse failed: " + has_row.error().message);
    if (!*has_row) break;
    auto id = stmt->get_text(0);
    if (!id) return fail("DB legacy note-section id parse failed: " + id.error().message);
    ids.push_back(std::move(*id));
  }
  return ids;
}

// True when a payload member holds the old id: the same string, or a number
// or boolean written the same way.
bool member_reads_as(const nlohmann::json& v, const std::string& id) {
  if (v.is_string()) return v.get_ref<const std::string&>() == id;
  if (v.is_number() || v.is_boolean()) return json::dump(v) == id;
  return false;
}

struct PayloadRow {
  std::string mutation_id;
  std::string payload_json;
};

Result<std::vector<PayloadRow>> note_payloads_mentioning(db::Connection& conn, const std::string& old_id) {
  // A coarse filter only (the id is not escaped); the member test decides.
  auto stmt = conn.prepare("SELECT mutation_id, payload_json FROM outbox WHERE entity = 'note' AND payload_json LIKE ?1");
  if (!stmt) return fail("DB legacy note-section outbox prepare failed: " + stmt.error().message);
  if (auto r = stmt->bind(1, "%" + old_id + "%"); !r) {
    return fail("DB legacy note-section outbox query failed: " + r.error().message);
  }
  std::vector<PayloadRow> rows;
  while (true) {
    auto has_row = stmt->step();
    if (!has_row) return fail("DB legacy note-section outbox parse failed: " + has_row.error().message);
    if (!*has_row) break;
    auto mutation_id = stmt->get_text(0);
    if (!mutation_id) return fail("DB legacy note-section outbox parse failed: " + mutation_id.error().message);
    auto payload = stmt->get_text(1);
    if (!payload) return fail("DB legacy note-section outbox parse failed: " + payload.error().message);
    rows.push_back({std::move(*mutation_id), std::move(*payload)});
  }
  return rows;
}

Status rewrite_note_payloads(db::Connection& conn, const std::string& old_id, const std::string& new_id,
                             std::int64_t now) {
  const auto rows = TRY(note_payloads_mentioning(conn, old_id));
  for (const auto& row : rows) {
    auto parsed = json::parse(row.payload_json);
    if (!parsed) continue;
    nlohmann::json& payload = parsed->get();
    if (!payload.is_object()) continue;
    auto it = payload.find("sectionId");
    if (it == payload.end() || !member_reads_as(*it, old_id)) continue;
    *it = new_id;
    // Free values keep their members in ascending byte order of the names.
    json::Writer writer;
    writer.value(*parsed);
    if (!writer.ok()) return fail("DB legacy note-section payload encode failed: " + writer.error());
    const std::string encoded = writer.take();
    auto stmt = conn.prepare("UPDATE outbox SET payload_json = ?1, updated_at = ?2 WHERE mutation_id = ?3");
    if (!stmt) return fail("DB legacy note-section outbox rewrite failed: " + stmt.error().message);
    if (auto r = stmt->bind_all(encoded, now, row.mutation_id); !r) {
      return fail("DB legacy note-section outbox rewrite failed: " + r.error().message);
    }
    if (auto r = stmt->run(); !r) return fail("DB legacy note-section outbox rewrite failed: " + r.error().message);
  }
  return {};
}

}  // namespace

Status rewrite_legacy_note_section_ids(db::Connection& conn) {
  const auto ids = TRY(collect_section_ids(conn));
  std::vector<std::pair<std::string, std::string>> renames;
  for (const auto& id : ids) {
    if (!ids::parses_as_uuid(id)) renames.emplace_back(id, ids::new_uuid_v4());
  }
  // Each pair is carried through completely before the next; a later run
  // skips the pairs already done, since their ids are UUIDs by then.
  for (const auto& [old_id, new_id] : renames) {
    const std::int64_t now = time::now_millis();
    TRY_VOID(execute(conn, "UPDATE note_sections SET id = ?1, updated_at = ?2 WHERE id = ?3",
                     db::prefixed{"DB legacy note-section id repair failed: "}, new_id, now, old_id));
    TRY_VOID(execute(conn, "UPDATE notes SET section_id = ?1, updated_at = ?2 WHERE section_id = ?3",
                     db::prefixed{"DB legacy note-section note repair failed: "}, new_id, now, old_id));
    TRY_VOID(execute(conn,
                     "UPDATE outbox SET entity_id = ?1, updated_at = ?2 "
                     "WHERE entity = 'note_section' AND entity_id = ?3",
                     db::prefixed{"DB legacy note-section outbox id repair failed: "}, new_id, now, old_id));
    TRY_VOID(rewrite_note_payloads(conn, old_id, new_id, now));
  }
  return {};
}

}  // namespace tovemar::db_setup
