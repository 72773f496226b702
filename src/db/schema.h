// The schema step: brings a database file, new or written by any earlier
// build, to the current schema. Every statement in it is repeatable; it runs
// each time a file is taken into use.
#pragma once

#include <filesystem>
#include <string_view>

#include "db/sqlite.h"
#include "util/result.h"

namespace tovemar::db {

// Creates the file's directory, opens a connection, runs the table and index
// definitions, column additions and data repairs, the other features' schema
// steps, and (when seed_sample_content) the first-run sample content.
Status migrate_schema(const std::filesystem::path& path, bool seed_sample_content);

// Adds a column unless the table already has one of that name (ASCII case
// folded); alter_sql is the complete ALTER TABLE ... ADD COLUMN statement.
Status ensure_column_exists(Connection& conn, std::string_view table, std::string_view column,
                            std::string_view alter_sql);

// Gives note sections with ids that are not UUIDs new UUID ids, and carries
// the change into notes and queued mutations.
Status rewrite_legacy_note_section_ids(Connection& conn);

bool table_exists(Connection& conn, std::string_view table);

}  // namespace tovemar::db
