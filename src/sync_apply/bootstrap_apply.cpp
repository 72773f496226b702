// The snapshot apply, its guards and the carry-over of local state.
#include "sync_apply/bootstrap_apply.h"

#include <nlohmann/json.hpp>

#include "db/connection.h"
#include "db/statements.h"
#include "features/invoices/records/invoice_records.h"
#include "features/notes/commands/note_commands.h"
#include "features/tasks/work_items.h"
#include "sync_apply/apply_steps.h"
#include "json/coerce.h"
#include "sync_apply/apply_values.h"
#include "sync/outbox_store.h"
#include "sync_recovery/read.h"
#include "sync_recovery/sweep.h"
#include "util/text.h"
#include "util/time.h"
#include "workspace_access/bootstrap_clear.h"
#include "workspace_access/rejoin.h"
#include "workspace_access/store_manifest.h"
#include "workspace_access/workspace_guard.h"

namespace tovemar::sync_apply {

namespace {

// Replaces a workspace's local rows with a snapshot inside one transaction. Ordinary applies first
// require a settled outbox and set aside local note pins and focus ranks; rejoins check their
// grant instead. The tables are then cleared and refilled in dependency order: tags and sections
// produce the name map and live set that notes and tasks need, and links and focus ranks come
// after the rows they refer to. The cursor is saved last, in the same transaction. A batched
// sweep, meant to run beforehand, settles larger backlogs than the apply itself accepts.
constexpr std::int64_t kInTransactionSweepLimit = 32;
// Batch limit of the sweep ahead of the apply. It can be larger than the limit above because it
// does not run inside the snapshot's transaction.
constexpr std::int64_t kSweepBatchLimit = 128;
// Bounds the sweep when candidates keep remaining: 256 passes with a limit of 128 allow for 32768
// rows before it gives up.
constexpr int kSweepPasses = 256;

// Outbox workspace ids that are not text or not valid UTF-8, or more rows
// than the census reads, break the recovery invariants.
Status check_outbox_census(db::Connection& conn) {
  const auto census = TRY(sync_recovery::census_outbox_workspace_ids(conn));
  // These rows are tested across the whole outbox, before the counts per workspace, because a
  // damaged workspace id may escape a count that selects by id.
  if (census.non_text_count > 0 || census.invalid_utf8_count > 0 || census.scan_incomplete) {
    return fail(std::string(kRecoveryInvariantViolation));
  }
  return {};
}

// An unreadable instant takes the fallback and does not fail the row, so the order in which
// callers chain fallbacks decides the stored times.
std::int64_t instant_or(const json::Value& v, std::int64_t fallback) {
  return json::value_as_i64_lenient(*v).value_or(fallback);
}
// Absent, null and unreadable values all become NULL in the column, for instants where having none
// is a valid state.
std::optional<std::int64_t> optional_instant(const std::optional<json::Value>& v) {
  if (!v || v->is_null()) return std::nullopt;
  return json::value_as_i64_lenient(**v);
}
// Missing, zero and negative versions are all stored as 0: 7 stays 7, while -3 becomes 0.
std::int64_t version_of(const std::optional<std::int64_t>& v) { return v && *v > 0 ? *v : 0; }

std::optional<std::string> trimmed_or_null(const std::optional<std::string>& text) {
  return text::normalize_optional_text(text);
}

// One plain insert per invoice, values as sent: the words, amounts and dates
// are not checked here; a repeated id fails the apply.
Result<std::int64_t> insert_bootstrap_invoices(db::Connection& conn, std::string_view workspace_id, std::int64_t now,
                                               const std::vector<sync::SyncBootstrapInvoiceDto>& invoices) {
  for (const auto& inv : invoices) {
    // Here the creation time is settled first and the update time falls back to it, the reverse of
    // tags, notes and tasks. An invoice with only created_at 500 gets 500 for both; with neither,
    // both are the apply time.
    const std::int64_t created = instant_or(inv.created_at, now);
    const std::int64_t updated = instant_or(inv.updated_at, created);
    std::optional<std::int64_t> paid_at;
    // Parsed with the invoice date reader, not the instant reader used for the other times. Null
    // is kept away from it and stays NULL.
    if (inv.paid_at && !inv.paid_at->is_null()) paid_at = invoices::parse_invoice_date_value(*inv.paid_at);
    // Bound once as ?31 and stored in both version columns, so they start out equal.
    const std::int64_t version = version_of(inv.version);
    TRY(db::run_write(
        conn,
        "INSERT INTO workspace_invoices(id, workspace_id, created_by_user_id, updated_by_user_id, direction, status, "
        "vendor_name, customer_name, invoice_number, invoice_date, due_date, currency, subtotal_minor, tax_minor, "
        "total_minor, category, notes, line_items_json, paid_at, outgoing_approval_status, "
        "submitted_for_approval_at, approved_by_user_id, approved_at, rejected_by_user_id, rejected_at, "
        "rejection_reason, outgoing_template_json, deleted_at, created_at, updated_at, version, server_version) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, "
        "?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30, ?31, ?31)",
        "DB bootstrap invoice insert failed", inv.id, workspace_id, inv.created_by_user_id, inv.updated_by_user_id,
        inv.direction, inv.status, inv.vendor_name, inv.customer_name, inv.invoice_number,
        trimmed_or_null(inv.invoice_date), trimmed_or_null(inv.due_date), inv.currency, inv.subtotal_minor,
        inv.tax_minor, inv.total_minor, inv.category, inv.notes, invoices::json_text_or_null(inv.line_items),
        paid_at, inv.outgoing_approval_status, optional_instant(inv.submitted_for_approval_at),
        inv.approved_by_user_id, optional_instant(inv.approved_at), inv.rejected_by_user_id,
        optional_instant(inv.rejected_at), inv.rejection_reason,
        invoices::json_text_or_null(inv.outgoing_template_json), optional_instant(inv.deleted_at), created, updated,
        version));
  }
  return static_cast<std::int64_t>(invoices.size());
}

// Keeps the first of equal entries and the order of the rest: [" a", "b", "a", ""] gives [a, b].
// Trimming comes before the comparison, so spacing alone does not make two entries differ.
std::vector<std::string> distinct_trimmed_strings(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& entry : list) {
    auto t = text::trimmed(entry);
    if (t.empty() || std::ranges::find(out, t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// Entries without a match in the map pass through unchanged, so a list may mix ids and names. The
// match is exact, which is why callers trim the list first.
std::vector<std::string> replace_tag_ids_with_names(std::vector<std::string> list,
                                                    const std::map<std::string, std::string>& names) {
  for (auto& entry : list) {
    if (const auto it = names.find(entry); it != names.end()) entry = it->second;
  }
  return list;
}

std::string list_text(const std::vector<std::string>& list) {
  try {
    // Dumping throws when a string is not valid UTF-8. The list is then stored as empty, so one
    // bad string neither escapes as an exception nor stops the snapshot.
    return nlohmann::json(list).dump();
  } catch (const nlohmann::json::exception&) {
    return "[]";
  }
}

// Binds two values and reports whether the first step yields a row. A query failure is an error
// and not "no row", so callers can tell a closed task from a broken read.
Result<bool> row_exists(db::Connection& conn, std::string_view sql, std::string_view a, std::string_view b) {
  auto run = [&]() -> db::DbResult<bool> {
    auto stmt = TRY(conn.prepare(sql));
    TRY_VOID(stmt.bind_all(a, b));
    return stmt.step();
  };
  auto found = run();
  if (!found) return fail(found.error().message);
  return *found;
}


// Any failure of a focus rank's write is the one invalid-focus answer, so
// the writes carry no context of their own.
constexpr std::string_view kInsertFocusRank =
    "INSERT INTO personal_work_item_focus_ranks(workspace_id, user_id, task_id, rank, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";

// The switch has no default, so a compiler can warn when a status is added without its text. The
// return after it covers a value outside the enumeration.
std::string_view status_text(tasks::TaskStatus s) {
  switch (s) {
    case tasks::TaskStatus::New: return "new";
    case tasks::TaskStatus::Ongoing: return "ongoing";
    case tasks::TaskStatus::Waiting: return "waiting";
    case tasks::TaskStatus::Blocked: return "blocked";
    case tasks::TaskStatus::Done: return "done";
    case tasks::TaskStatus::OnHold: return "on_hold";
  }
  return "new";
}

std::string_view item_type_text(tasks::WorkItemType t) {
  switch (t) {
    case tasks::WorkItemType::Todo: return "todo";
    case tasks::WorkItemType::Epic: return "epic";
    // Task leaves the switch to share the final return, which also catches a value outside the
    // enumeration.
    case tasks::WorkItemType::Task: break;
  }
  return "task";
}

std::string normalize_priority(const std::optional<std::string>& p) {
  const std::string lowered = text::ascii_lower(text::trim(p.value_or("")));
  // Only low and high survive; the rest, including none, becomes medium: " HIGH " gives "high" and
  // "urgent" gives "medium".
  return lowered == "low" || lowered == "high" ? lowered : std::string("medium");
}

std::optional<std::string> normalize_optional_due_date(const std::optional<std::string>& date) {
  const auto normalized = text::normalize_optional_text(date);
  if (!normalized) return std::nullopt;
  // A date that cannot be read is stored as none rather than refusing the row.
  return time::normalize_date_text(normalized);
}

// Open means not done, not archived and not deleted. With local_owner the row must also belong to
// the user 'local', as needed when this device's own ranks are put back; snapshot ranks are
// checked by workspace alone.
Result<bool> open_task_exists(db::Connection& conn, std::string_view workspace_id, std::string_view task_id,
                              bool local_owner) {
  return row_exists(conn,
                    local_owner ? "SELECT 1 FROM tasks WHERE id = ?1 AND workspace_id = ?2 AND user_id = 'local' AND "
                                  "is_done = 0 AND archived_at IS NULL AND deleted_at IS NULL LIMIT 1"
                                : "SELECT 1 FROM tasks WHERE id = ?1 AND workspace_id = ?2 AND is_done = 0 AND "
                                  "archived_at IS NULL AND deleted_at IS NULL LIMIT 1",
                    task_id, workspace_id);
}

}  // namespace

// Accepts an array, a string holding JSON, or comma-separated text, and returns trimmed, non-blank
// tags. An array's elements are taken as they are, so "a,b" inside an array stays one tag. Other
// values give an empty list.
std::vector<std::string> parse_auto_tags_value(const nlohmann::json& value) {
  std::vector<std::string> out;
  if (value.is_string()) {
    const std::string trimmed = text::trimmed(value.get<std::string>());
    if (trimmed.empty()) return out;
    // With exceptions switched off, text that is not JSON comes back as discarded, which is the
    // normal case for "home, work" and leads to the comma split below.
    auto inner = nlohmann::json::parse(trimmed, nullptr, false);
    // Text that is JSON is read again as the value it holds: the string ["a","b"] gives a and b,
    // and the string null gives no tags. Each round removes one layer of quoting, so the recursion
    // ends.
    if (!inner.is_discarded()) return parse_auto_tags_value(inner);
    std::size_t start = 0;
    while (true) {
      const auto comma = trimmed.find(',', start);
      // Blank pieces are kept for now and dropped by the final trimming: "a, ,b" splits into three
      // pieces and returns a and b.
      out.push_back(trimmed.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else if (value.is_array()) {
    for (const auto& e : value) {
      // Nulls and nested arrays or objects are skipped. The types let through are those that
      // always have a text form, so the optional can be read without a test.
      if (e.is_string() || e.is_number() || e.is_boolean()) out.push_back(*json_value_as_text(e));
    }
  }
  return tasks::trimmed_nonempty_strings(out);
}

// Returns the map from tag id to name that the note and task inserts use to store names in place
// of ids, so it has to run before them.
Result<std::map<std::string, std::string>> insert_bootstrap_tags(db::Connection& conn, std::string_view workspace_id,
                                                                 std::int64_t now,
                                                                 const std::vector<sync::SyncBootstrapTagDto>& tags) {
  constexpr std::string_view kContext = "DB bootstrap tag insert failed";
  constexpr std::string_view kSql =
      "INSERT INTO tags(id, workspace_id, name, color, server_version, deleted_at, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
  std::map<std::string, std::string> names;
  for (const auto& tag : tags) {
    // The update time is settled first because the creation time falls back to it. A tag with only
    // updated_at 900 gets 900 for both; with neither, both are the apply time.
    const std::int64_t updated = instant_or(tag.updated_at, now);
    TRY(db::run_write(conn, kSql, kContext, tag.id, workspace_id, tag.name, text::normalize_optional_text(tag.color),
                    version_of(tag.version), optional_instant(tag.deleted_at), instant_or(tag.created_at, updated),
                    updated));
  }
  // Deleted tags are in the map too, so a note or task that still refers to one gets its name.
  // Pulled changes differ here: they resolve live tags only.
  for (const auto& tag : tags) names[tag.id] = tag.name;
  return names;
}

// Stores deleted sections along with live ones but returns the live ids only. The note insert uses
// that set to drop references, and its size becomes the section count, which can be smaller than
// the number of rows written.
Result<std::set<std::string>> insert_bootstrap_note_sections(db::Connection& conn, std::string_view workspace_id,
                                                             std::int64_t now,
                                                             const std::vector<sync::SyncBootstrapNoteSectionDto>& sections) {
  constexpr std::string_view kContext = "DB bootstrap note section insert failed";
  constexpr std::string_view kSql =
      "INSERT INTO note_sections(id, workspace_id, name, server_version, deleted_at, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
  std::set<std::string> live;
  for (const auto& section : sections) {
    const std::int64_t updated = instant_or(section.updated_at, now);
    TRY(db::run_write(conn, kSql, kContext, section.id, workspace_id, section.name, version_of(section.version),
                    optional_instant(section.deleted_at), instant_or(section.created_at, updated), updated));
  }
  for (const auto& section : sections) {
    if (!section.deleted_at) live.insert(section.id);
  }
  return live;
}

Result<std::int64_t> insert_bootstrap_templates(db::Connection& conn, std::string_view workspace_id, std::int64_t now,
                                                const std::vector<sync::SyncBootstrapTemplateDto>& templates) {
  constexpr std::string_view kContext = "DB bootstrap template insert failed";
  constexpr std::string_view kSql =
      "INSERT INTO templates(id, user_id, workspace_id, created_by_user_id, archived_by_user_id, "
      "name, title_format, body_md, is_system, auto_tags, created_at, updated_at, server_version, "
      "version, archived_at, deleted_at) VALUES (?1, 'local', ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8, ?9, "
      "?10, ?11, ?11, ?12, ?13)";
  // Counts the rows written, so skipped system templates do not appear in the total: five
  // templates with two system ones give 3.
  std::int64_t count = 0;
  for (const auto& t : templates) {
    // System templates belong to this device.
    if (t.is_system == true) continue;
    const std::int64_t updated = instant_or(t.updated_at, now);
    // Auto tags may arrive in several forms, and parse_auto_tags_value brings them to one list, so
    // the column always holds JSON array text. is_system is written as 0, which fits because
    // system templates never get this far.
    TRY(db::run_write(conn, kSql, kContext, t.id, workspace_id, t.created_by_user_id, t.archived_by_user_id, t.name,
                    t.title_format, t.body_md, list_text(parse_auto_tags_value(*t.auto_tags_json)),
                    instant_or(t.created_at, updated), updated, version_of(t.version),
                    optional_instant(t.archived_at), optional_instant(t.deleted_at)));
    ++count;
  }
  return count;
}

// Inserts each note unpinned and without kind, date or archive time. Pins belong to the device and
// are put back afterwards by reapply_note_pins.
Status insert_bootstrap_notes(db::Connection& conn, std::string_view workspace_id, std::int64_t now,
                              const std::vector<sync::SyncBootstrapNoteDto>& notes,
                              const std::map<std::string, std::string>& tag_names,
                              const std::set<std::string>& live_sections) {
  constexpr std::string_view kContext = "DB bootstrap note insert failed";
  constexpr std::string_view kSql =
      "INSERT INTO notes(id, user_id, workspace_id, title, body_md, is_pinned, section_id, "
      "note_kind, note_date, archived_at, tag_ids, shared_with_user_ids, author_user_id, "
      "is_private, created_at, updated_at, server_version, version, deleted_at) VALUES (?1, "
      "'local', ?2, ?3, ?4, 0, ?5, NULL, NULL, NULL, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12, ?13)";
  for (const auto& note : notes) {
    const std::int64_t updated = instant_or(note.updated_at, now);
    // A section that is deleted or not in the snapshot becomes NULL and the note is kept without
    // one. An empty live set would strip every note of its section, so sections must be inserted
    // first.
    const std::optional<std::string> section =
        note.section_id && live_sections.contains(*note.section_id) ? note.section_id : std::nullopt;
    // Tag ids are trimmed and made distinct before the name lookup, since the map matches exact
    // ids only.
    TRY(db::run_write(conn, kSql, kContext, note.id, workspace_id, note.title, note.body_md, section,
                    list_text(replace_tag_ids_with_names(distinct_trimmed_strings(note.tag_ids), tag_names)),
                    list_text(distinct_trimmed_strings(note.shared_with_user_ids)),
                    text::trimmed(note.author_user_id), std::int64_t{note.is_private ? 1 : 0},
                    instant_or(note.created_at, updated), updated, version_of(note.version),
                    optional_instant(note.deleted_at)));
  }
  return {};
}

// Brings each task into a consistent shape before storing it: type, status and visibility are
// settled first, and the done flag, inbox flag and completion time are derived from them. Unusable
// values fall back to defaults, so a single odd field does not fail the snapshot.
Status insert_bootstrap_tasks(db::Connection& conn, std::string_view workspace_id, std::int64_t now,
                              const std::vector<sync::SyncBootstrapTaskDto>& items,
                              const std::map<std::string, std::string>& tag_names) {
  constexpr std::string_view kContext = "DB bootstrap task insert failed";
  constexpr std::string_view kSql =
      "INSERT INTO tasks(id, user_id, workspace_id, work_item_key, item_type, visibility, author_user_id, title, "
      "body_md, start_date, due_date, epic_id, is_done, in_inbox, focus_rank, priority, status, is_recurring, "
      "recur_rule, recur_interval, recur_weekdays, recur_anchor_date, recur_parent_id, recur_instance_key, tag_ids, "
      "assignee_ids, mention_user_ids, last_touched_at, stuck_at, archived_at, is_missed, missed_marked_on, "
      "created_at, updated_at, completed_at, server_version, version, deleted_at) VALUES (?1, 'local', ?2, ?3, ?4, "
      "?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, NULL, ?14, ?15, 0, NULL, 1, NULL, NULL, NULL, NULL, ?16, ?17, ?18, "
      "?19, NULL, ?20, 0, NULL, ?21, ?19, ?22, ?23, ?23, ?24)";
  for (const auto& t : items) {
    const auto type = tasks::parse_work_item_type(t.item_type.value_or("task"));
    // Only the exact text "private" makes a task private; a missing or unknown visibility counts
    // as shared.
    bool shared = t.visibility != std::optional<std::string>("private");
    const auto start = normalize_optional_due_date(t.start_date);
    const auto due = normalize_optional_due_date(t.due_date);
    const auto epic = text::normalize_optional_text(t.epic_id);
    const auto status_read = tasks::parse_work_item_status(type, t.status, t.is_done.value_or(false), false);
    // A status that cannot be read for this type becomes New, whatever the is_done flag says,
    // because the flag has already gone into the reading.
    const tasks::TaskStatus status = status_read ? *status_read : tasks::TaskStatus::New;
    // The check looks at type, visibility and which fields are present, and the visibility it
    // returns replaces the one sent. When it returns none, the task is still stored with the
    // visibility read above.
    if (const auto shape = tasks::validate_work_item_fields(
            type, shared ? tasks::WorkItemVisibility::Shared : tasks::WorkItemVisibility::Private, start.has_value(),
            due.has_value(), epic.has_value(), t.assignee_user_id.has_value())) {
      shared = *shape == tasks::WorkItemVisibility::Shared;
    }
    // Derived from the settled status and not from the is_done sent, so the flag and the status
    // text in the row cannot disagree.
    const bool done = status == tasks::TaskStatus::Done;
    // A done task is never in the inbox, even if sent so. For others the sent flag counts, and
    // without one the due date decides: a task with a readable due date stays out, one without
    // goes in.
    const bool in_inbox = done ? false : t.in_inbox.value_or(!due.has_value());
    const std::int64_t updated = instant_or(t.updated_at, now);
    std::optional<std::int64_t> completed = t.completed_at ? json::value_as_i64_lenient(**t.completed_at) : std::nullopt;
    // A done task needs a completion time, so a missing or unreadable one is taken from the update
    // time. For an open task nothing is filled in.
    if (!completed && done) completed = updated;
    // The update time is bound once and also fills last_touched_at, and the version fills both
    // version columns. Focus rank and the recurrence details start empty, with an interval of 1.
    TRY(db::run_write(
        conn, kSql, kContext, t.id, workspace_id, text::normalize_optional_text(t.work_item_key), item_type_text(type),
        std::string_view(shared ? "shared" : "private"), t.author_user_id, t.title, t.body_md.value_or(""), start, due,
        epic, std::int64_t{done ? 1 : 0}, std::int64_t{in_inbox ? 1 : 0}, normalize_priority(t.priority),
        status_text(status), list_text(replace_tag_ids_with_names(distinct_trimmed_strings(t.tag_ids), tag_names)),
        tasks::assignee_ids_json(text::normalize_optional_text(t.assignee_user_id)),
        list_text(distinct_trimmed_strings(t.mention_user_ids)), updated, optional_instant(t.archived_at),
        instant_or(t.created_at, updated), completed, version_of(t.version), optional_instant(t.deleted_at)));
  }
  return {};
}

// Needs the workspace's tasks and notes in place already, since a link is stored only when both of
// its ends are visible. The result counts links that passed the checks and were inserted, not
// links received.
Result<std::int64_t> insert_bootstrap_task_note_links(db::Connection& conn, std::string_view workspace_id,
                                                      std::int64_t now,
                                                      const std::vector<sync::SyncBootstrapTaskNoteLinkDto>& links) {
  std::int64_t inserted = 0;
  for (const auto& link : links) {
    // A link to a task or note that is not visible is skipped without failing the snapshot, but a
    // failed check does stop it.
    if (!TRY(notes::task_note_link_task_visible(conn, workspace_id, link.task_id))) continue;
    if (!TRY(notes::task_note_link_note_visible(conn, workspace_id, link.note_id))) continue;
    const std::int64_t created = instant_or(link.created_at, now);
    const std::int64_t updated = instant_or(link.updated_at, created);
    // Removes every local link of the task or the note before inserting, so each has at most one
    // link and the later entry wins: (t1, n1) followed by (t1, n2) leaves only (t1, n2).
    TRY(db::run_write(conn, "DELETE FROM task_note_links WHERE user_id = 'local' AND (task_id = ?1 OR note_id = ?2)",
                      "DB bootstrap task-note link clear failed", link.task_id, link.note_id));
    TRY(db::run_write(conn,
                      "INSERT INTO task_note_links(user_id, task_id, note_id, created_at, updated_at) "
                      "VALUES ('local', ?1, ?2, ?3, ?4)",
                      "DB bootstrap task-note link insert failed", link.task_id, link.note_id, created, updated));
    ++inserted;
  }
  return inserted;
}

// Reads the pin state of every note in the workspace, unpinned ones included. It has to run before
// the tables are cleared, as the snapshot insert writes 0 for each note.
Result<std::vector<CapturedNotePin>> capture_note_pins(db::Connection& conn, std::string_view workspace_id) {
  auto prepared = conn.prepare("SELECT id, is_pinned FROM notes WHERE workspace_id = ?1");
  if (!prepared) return fail("DB bootstrap note pin capture prepare failed: " + prepared.error().message);
  db::Statement& stmt = *prepared;
  if (auto bound = stmt.bind_all(workspace_id); !bound) {
    return fail("DB bootstrap note pin capture query failed: " + bound.error().message);
  }
  std::vector<CapturedNotePin> pins;
  // Stepping and column reads share one status here, so a failure at any row discards the partial
  // list and is reported once below.
  auto collect = [&]() -> db::DbStatus {
    while (TRY(stmt.step())) pins.push_back({TRY(stmt.get_text(0)), TRY(stmt.get_i64(1))});
    return {};
  };
  if (auto done = collect(); !done) return fail("DB bootstrap note pin capture parse failed: " + done.error().message);
  return pins;
}

// Matches by note id, so a pin whose note is not in the snapshot updates no row and disappears. It
// must run after the note insert, which would otherwise find nothing to update.
Status reapply_note_pins(db::Connection& conn, std::string_view workspace_id, const std::vector<CapturedNotePin>& pins) {
  for (const auto& pin : pins) {
    TRY(db::run_write(conn, "UPDATE notes SET is_pinned = ?1 WHERE id = ?2 AND workspace_id = ?3 AND user_id = ?4",
                      "DB bootstrap note pin reapply failed", pin.is_pinned, pin.note_id, workspace_id, "local"));
  }
  return {};
}

// Reads the ranks and checks them at once: each is from 1 to 3, and no task or rank appears twice,
// so at most three entries come back. A violation fails the apply before the clearing, so damaged
// local focus is not carried over.
Result<std::vector<CapturedFocusRank>> capture_personal_focus_ranks(db::Connection& conn, std::string_view workspace_id,
                                                                    std::string_view user_id) {
  auto read = [&]() -> std::optional<std::vector<CapturedFocusRank>> {
    // The order is part of the contract: reapply_personal_focus_ranks compares a second reading
    // with its own list element by element.
    auto stmt = conn.prepare(
        "SELECT task_id, rank, updated_at FROM personal_work_item_focus_ranks WHERE workspace_id = ?1 AND "
        "user_id = ?2 ORDER BY rank, task_id");
    if (!stmt || !stmt->bind_all(workspace_id, user_id)) return std::nullopt;
    std::vector<CapturedFocusRank> out;
    std::set<std::string> tasks_seen;
    std::set<std::int64_t> ranks_seen;
    while (true) {
      const auto row = stmt->step();
      // Database errors and broken rules alike return none, which becomes one error code after the
      // lambda. The cause is not passed on.
      if (!row) return std::nullopt;
      if (!*row) break;
      auto task = stmt->get_text(0);
      auto rank = stmt->get_i64(1);
      auto updated = stmt->get_i64(2);
      if (!task || !rank || !updated || *rank < 1 || *rank > 3) return std::nullopt;
      // The insert into each set doubles as the duplicate test. Ranks 1, 2, 2 fail at the third
      // row.
      if (!tasks_seen.insert(*task).second || !ranks_seen.insert(*rank).second) return std::nullopt;
      out.push_back({std::move(*task), *rank, *updated});
    }
    return out;
  };
  auto captured = read();
  if (!captured) return fail(std::string(kInvalidLocalPersonalFocus));
  return std::move(*captured);
}

// Puts captured ranks back for tasks that are still open, then reads the table again to confirm
// the result. It depends on the snapshot's tasks being stored already; before that, every rank
// would be dropped.
Result<std::int64_t> reapply_personal_focus_ranks(db::Connection& conn, std::string_view workspace_id,
                                                  std::string_view user_id,
                                                  const std::vector<CapturedFocusRank>& captured) {
  auto put_back = [&]() -> std::optional<std::vector<CapturedFocusRank>> {
    // Starts from an empty set for this user and workspace, so leftover ranks cannot clash with
    // the captured ones or spoil the comparison at the end.
    if (!db::run_write(conn, "DELETE FROM personal_work_item_focus_ranks WHERE workspace_id = ?1 AND user_id = ?2",
                       std::string_view{}, workspace_id, user_id)) {
      return std::nullopt;
    }
    std::vector<CapturedFocusRank> kept;
    for (const auto& entry : captured) {
      const auto open = open_task_exists(conn, workspace_id, entry.task_id, true);
      if (!open) return std::nullopt;
      // A task that is now closed, deleted or absent loses its rank without an error. The others
      // keep their numbers: if the task at rank 2 is done, ranks 1 and 3 remain and the gap stays.
      if (!*open) continue;
      if (!db::run_write(conn, kInsertFocusRank, std::string_view{}, workspace_id, user_id, entry.task_id, entry.rank,
                         entry.updated_at)) {
        return std::nullopt;
      }
      kept.push_back(entry);
    }
    return kept;
  };
  const auto kept = put_back();
  if (!kept) return fail(std::string(kInvalidLocalPersonalFocus));
  // Reading through the capture function applies its range and uniqueness checks again. Entries
  // were kept in captured order, so both lists are sorted by rank and can be compared directly.
  const auto reread = TRY(capture_personal_focus_ranks(conn, workspace_id, user_id));
  if (reread != *kept) return fail(std::string(kInvalidLocalPersonalFocus));
  return static_cast<std::int64_t>(kept->size());
}

// Stores the ranks a rejoin receives in its snapshot. It is stricter than putting local ranks
// back: one bad entry fails the whole apply, so the returned count is the full number of entries.
Result<std::int64_t> apply_snapshot_focus_ranks(db::Connection& conn, std::string_view workspace_id,
                                                std::string_view user_id,
                                                const std::vector<sync::SyncBootstrapPersonalWorkItemFocusRankDto>& ranks) {
  auto insert_all = [&]() -> bool {
    std::set<std::string> tasks_seen;
    std::set<std::int64_t> ranks_seen;
    for (const auto& r : ranks) {
      // Workspace and user may be left out of an entry, but when present they must be the ones
      // being applied.
      if ((r.workspace_id && *r.workspace_id != workspace_id) || (r.user_id && *r.user_id != user_id)) return false;
      if (r.rank < 1 || r.rank > 3) return false;
      if (!tasks_seen.insert(r.task_id).second || !ranks_seen.insert(r.rank).second) return false;
      const auto open = open_task_exists(conn, workspace_id, r.task_id, false);
      // A closed or missing task is an error here, whereas reapply_personal_focus_ranks skips it.
      // The tasks come from the same snapshot and must already be inserted.
      if (!open || !*open) return false;
      const std::int64_t updated = json::value_as_i64_lenient(*r.updated_at).value_or(time::now_millis());
      // Ranks inserted before a failure are not removed here; the caller's rollback takes them
      // back.
      if (!db::run_write(conn, kInsertFocusRank, std::string_view{}, workspace_id, user_id, r.task_id, r.rank, updated)) return false;
    }
    return true;
  };
  if (!insert_all()) return fail(std::string(kInvalidLocalPersonalFocus));
  return static_cast<std::int64_t>(ranks.size());
}

// Adds up all three partitions, so rows that are neither pending nor sent count as unsettled too.
Result<std::int64_t> count_unsettled_outbox_rows(db::Connection& conn, std::string_view workspace_id) {
  const auto p = TRY(sync::count_outbox_status_partitions(conn, workspace_id));
  return p.pending + p.sent + p.other;
}

// Sweeps the outbox in batches until no candidate is left and returns true only then. False is not
// an error: it means that changes still wait to be sent, that the program is closing, or that the
// passes ran out. A failed check or batch returns an error.
Result<bool> sweep_recovery_before_bootstrap(state::AppRuntimeState& runtime, db::Connection& conn,
                                             std::string_view workspace_id, std::string_view user_id) {
  TRY_VOID(sync_recovery::check_sync_recovery_invariants(conn));
  for (int pass = 0; pass < kSweepPasses; ++pass) {
    // Tested between batches, so a shutdown waits for one batch at most and not for the whole
    // backlog.
    if (runtime.exit_requested.load()) return false;
    const auto p = TRY(sync::count_outbox_status_partitions(conn, workspace_id));
    // Pending and sent rows are the business of the normal sync, so the sweep steps back. It
    // counts anew in each pass because a change may be queued between batches.
    if (p.pending + p.sent > 0) return false;
    const auto batch = TRY(sync_recovery::run_recovery_sweep_batch(conn, workspace_id, user_id, kSweepBatchLimit));
    // Both counts must be zero: the apply refuses to start its clearing while a recovery item has
    // no snapshot, even when no candidate remains.
    if (batch.remaining_candidate_count == 0 && batch.unsnapshotted_count == 0) return true;
  }
  return false;
}

// Runs the checks, the clearing, the inserts and the saved cursor as one unit, so either the whole
// snapshot is stored or the old rows stay. With a rejoin the outbox checks give way to the grant's
// own sweep, focus ranks come from the snapshot, and the commit depends on the scope still being
// current.
Result<SyncBootstrapImportedCounts> apply_bootstrap_snapshot(db::Connection& conn, std::string_view workspace_id,
                                                             std::string_view user_id,
                                                             const SyncBootstrapSnapshotV1& snapshot,
                                                             std::string_view cursor,
                                                             const std::optional<BootstrapRejoin>& rejoin) {
  // BEGIN IMMEDIATE takes SQLite's write lock at once, so no other connection can queue a change
  // between the outbox checks and the clearing.
  auto tx = db::Transaction::begin(conn, "BEGIN IMMEDIATE");
  // A busy database gets its own code so that a caller can try again; other failures share a
  // general one.
  if (!tx) return fail(tx.error().is_busy() ? "database_busy_retryable" : "database_operation_failed");
  // The work sits in a lambda so that an early return from any step arrives at one place, before
  // either way of committing.
  auto body = [&]() -> Result<SyncBootstrapImportedCounts> {
    SyncBootstrapImportedCounts counts;
    std::vector<CapturedNotePin> pins;
    std::vector<CapturedFocusRank> ranks;
    bool keep_pins = false;
    bool keep_ranks = false;
    if (rejoin) {
      // A grant issued for another workspace does not cover this snapshot, so it is refused before
      // the sweep touches any row.
      if (rejoin->grant.workspace_id != workspace_id) return fail(std::string(workspace_access::kRejoinBootstrapStale));
      TRY_VOID(workspace_access::rejoin_safety_sweep(conn, rejoin->grant));
    } else {
      TRY_VOID(check_outbox_census(conn));
      const auto before = TRY(sync::count_outbox_status_partitions(conn, workspace_id));
      // Pending or sent rows block at once, since clearing would lose them. Other rows are allowed
      // up to what one batch can take: 32 go on to the sweep, 33 are refused and need the batched
      // sweep first.
      if (before.pending + before.sent > 0 || before.other > kInTransactionSweepLimit) {
        return fail(std::string(kBootstrapBlockedByLocalChanges));
      }
      // This variant joins the open transaction, so a later refusal also undoes what the sweep
      // did.
      TRY(sync_recovery::run_recovery_sweep_batch_in_tx(conn, workspace_id, user_id, kInTransactionSweepLimit));
      const auto after = TRY(sync::count_outbox_status_partitions(conn, workspace_id));
      // The sweep may not have settled each row, so the outbox is counted again and now has to be
      // completely empty for this workspace.
      if (after.pending + after.sent > 0 || after.other > 0) return fail(std::string(kBootstrapBlockedByLocalChanges));
      // The last check before local rows are removed: recovery items still without a snapshot hold
      // the clearing back.
      if (TRY(sync_recovery::count_recovery_items_without_snapshot(conn, workspace_id)) > 0) {
        return fail(std::string(kBootstrapBlockedByLocalChanges));
      }
      // The store manifest decides whether pins and ranks are carried over, and each capture runs
      // only under its own policy value. A rejoin leaves both flags false and keeps neither.
      keep_pins = workspace_access::store_manifest_policy(workspace_access::store::kNotes) == 1;
      if (keep_pins) pins = TRY(capture_note_pins(conn, workspace_id));
      keep_ranks = workspace_access::store_manifest_policy(workspace_access::store::kFocusRanks) == 2;
      if (keep_ranks) ranks = TRY(capture_personal_focus_ranks(conn, workspace_id, user_id));
    }
    // Everything read from the old rows must be captured above this line, and every insert must
    // come below it.
    TRY_VOID(workspace_access::clear_workspace_tables_for_bootstrap(conn, workspace_id, user_id));
    // One instant serves as the fallback for all the inserts, so rows without times of their own
    // share the same stamp.
    const std::int64_t now = time::now_millis();

    // Tags go first because notes and tasks store tag names, which come from this map.
    const auto tag_names = TRY(insert_bootstrap_tags(conn, workspace_id, now, snapshot.tags));
    counts.tags = static_cast<std::int64_t>(snapshot.tags.size());
    const auto live_sections = TRY(insert_bootstrap_note_sections(conn, workspace_id, now, snapshot.note_sections));
    // Counts live sections only, whereas the counts for tags, notes and tasks take the full lists
    // received.
    counts.note_sections = static_cast<std::int64_t>(live_sections.size());
    counts.templates = TRY(insert_bootstrap_templates(conn, workspace_id, now, snapshot.templates));
    TRY_VOID(insert_bootstrap_notes(conn, workspace_id, now, snapshot.notes, tag_names, live_sections));
    counts.notes = static_cast<std::int64_t>(snapshot.notes.size());
    if (keep_pins) TRY_VOID(reapply_note_pins(conn, workspace_id, pins));
    TRY_VOID(insert_bootstrap_tasks(conn, workspace_id, now, snapshot.tasks, tag_names));
    counts.tasks = static_cast<std::int64_t>(snapshot.tasks.size());
    // A rejoin takes the snapshot's ranks. An ordinary apply ignores them and puts this device's
    // own back, or leaves the count untouched when the policy does not keep them.
    if (rejoin) {
      counts.personal_work_item_focus_ranks =
          TRY(apply_snapshot_focus_ranks(conn, workspace_id, user_id, snapshot.personal_work_item_focus_ranks));
    } else if (keep_ranks) {
      counts.personal_work_item_focus_ranks = TRY(reapply_personal_focus_ranks(conn, workspace_id, user_id, ranks));
    }
    // Links follow both notes and tasks, because a link whose ends are not stored yet would be
    // skipped as not visible.
    counts.task_note_links = TRY(insert_bootstrap_task_note_links(conn, workspace_id, now, snapshot.task_note_links));
    counts.invoices = TRY(insert_bootstrap_invoices(conn, workspace_id, now, snapshot.invoices));
    TRY_VOID(apply_bootstrap_booking_rows(conn, workspace_id, now, snapshot, counts));
    TRY_VOID(apply_bootstrap_hiring_rows(conn, workspace_id, now, snapshot, counts));

    const std::string completed = time::now_rfc3339();
    // Inserts or updates the workspace's single sync_state row. The snapshot's cursor goes into
    // both cursor columns, old errors are cleared, and a start time stored earlier is kept;
    // without one, the completion time stands in for it.
    auto save = [&]() -> db::DbStatus {
      auto stmt = TRY(conn.prepare(
          "INSERT INTO sync_state(workspace_id, cursor, last_sync_at, last_success_at, last_error, last_error_at, "
          "bootstrap_status, bootstrap_cursor, bootstrap_started_at, bootstrap_completed_at, bootstrap_error_code) "
          "VALUES (?1, ?2, ?3, ?4, NULL, NULL, 'completed', ?2, ?4, ?4, NULL) ON CONFLICT(workspace_id) DO UPDATE "
          "SET cursor = excluded.cursor, last_sync_at = excluded.last_sync_at, last_success_at = "
          "excluded.last_success_at, last_error = NULL, last_error_at = NULL, bootstrap_status = 'completed', "
          "bootstrap_cursor = excluded.bootstrap_cursor, bootstrap_started_at = "
          "COALESCE(sync_state.bootstrap_started_at, excluded.bootstrap_started_at), bootstrap_completed_at = "
          "excluded.bootstrap_completed_at, bootstrap_error_code = NULL"));
      TRY_VOID(stmt.bind_all(workspace_id, cursor, time::now_millis(), completed));
      return stmt.run();
    };
    // Saving the cursor inside the transaction ties it to the rows: if this fails, the inserts are
    // undone too, and a cursor is never stored for data that is not there.
    if (auto saved = save(); !saved) return fail("DB bootstrap sync state save failed: " + saved.error().message);
    return counts;
  };
  // Every failure below ends in the transaction's rollback.
  auto counts = TRY(body());
  if (!rejoin) {
    // An ordinary apply commits directly. A failed commit is an error, so counts are returned only
    // for rows that are stored.
    if (auto committed = tx->commit(); !committed) {
      return fail(db::db_error_code_with_context(committed.error(), "DB bootstrap transaction commit failed"));
    }
    return counts;
  }
  // The rejoin is marked complete before the commit and in the same transaction, so its completion
  // and the imported rows take effect together.
  TRY_VOID(workspace_access::complete_rejoin_bootstrap(conn, rejoin->grant));
  // The transaction is handed over here and must not be used afterwards. The callee commits only
  // while the grant's scope is still current, which guards against access that changed during the
  // import.
  const bool committed = TRY(workspace_access::commit_if_scope_current(
      rejoin->runtime, rejoin->state, rejoin->lifecycle, rejoin->grant.scope, std::move(*tx),
      "DB bootstrap transaction commit failed"));
  // False is not a database error but a scope that is no longer current, so it gets the same stale
  // answer as a grant for the wrong workspace.
  if (!committed) return fail(std::string(workspace_access::kRejoinBootstrapStale));
  return counts;
}

}  // namespace tovemar::sync_apply
