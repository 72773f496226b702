// The schema step: brings a database file, new or written by any earlier
// build, to the current schema. Every statement in it is repeatable; it runs
// each time a file is taken into use.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "db/schema_columns.h"
#include "db/sqlite.h"
#include "util/result.h"

namespace tovemar::db_setup {

// Work that belongs to a file's first use and commits with its schema step:
// it runs inside the step's transaction, after the step's own statements.
using SchemaStepFollowUp = std::function<Status(db::Connection&)>;

// Creates the file's directory, opens a connection, runs the table and index
// definitions, column additions and data repairs, the other features' schema
// steps, (when seed_sample_content) the first-run sample content and then
// follow_up, all in one transaction.
Status migrate_schema(const std::filesystem::path& path, bool seed_sample_content,
                      const db_setup::SchemaStepFollowUp& follow_up = {});

// The once-per-path preparation of a file the schema step has brought up to
// date: the default workspace row, then the system templates put back into
// their canonical state. The start-up installs it as the preparation of the
// database core (install_database_preparation).
Status prepare_database_file(db::Connection& conn);

// Gives note sections with ids that are not UUIDs new UUID ids, and carries
// the change into notes and queued mutations.
Status rewrite_legacy_note_section_ids(db::Connection& conn);

}  // namespace tovemar::db_setup
