// The recovery commands in process: the scope gate of the reads, the
// actionable list and its locators, the review actions and the exports.
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "state/runtime_state.h"
#include "db/connection.h"
#include "db/database_files.h"
#include "db/database_state.h"
#include "db_setup/database_selection.h"
#include "json/json.h"
#include "session/token_store.h"
#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"
#include "sync_recovery/commands.h"
#include "sync_recovery/locators.h"
#include "sync_recovery/recovery_rows.h"

namespace tovemar::testing {
namespace {

using namespace sync_recovery;
constexpr const char* kWs = kRecoveryWs;
const std::string kEntity = "00000000-0000-4000-8000-000000000abc";

// A test gets its own home folder with a local and a u1 database, kWs accessible and active with
// the role member, and a session record updated at 2. Locators and reads depend on these facts, so
// tests change one of them and expect a refusal. conn is a separate connection to the user file,
// through which rows are planted and inspected.
class SyncRecoveryCommands : public ::testing::Test {
 protected:
  SyncRecoveryCommands() {
    user_file = home.app_data() / *db::user_database_file_name("u1");
    copy_prepared_database(home.app_data() / "tovemar.sqlite3");
    copy_prepared_database(user_file);
    state = std::make_unique<db::DatabaseState>(home.app_data(), home.app_data() / "tovemar.sqlite3");
    {
      auto lifecycle = state->lifecycle->lock();
      EXPECT_TRUE(db_setup::select_active_database(*state, **lifecycle, std::string("u1"), user_file));
    }
    conn = open_test_db(user_file);
    exec_sql(conn, std::string("INSERT OR REPLACE INTO workspace_server_catalog(account_user_id, workspace_id, "
                               "access_state, first_seen_at, transition_generation) VALUES ('u1', '") +
                       kWs + "', 'accessible', 1, 0)");
    exec_sql(conn, std::string("INSERT OR REPLACE INTO settings(key, value) VALUES ('active_workspace_id', '") + kWs +
                       "')");
    exec_sql(conn, std::string("INSERT INTO workspaces_local(id, name, role, updated_at) VALUES ('") + kWs +
                       "', 'W', 'member', 1)");
    store_session(record());
  }

  // updated_at is the one field that callers vary: the same tokens with a newer time stand for a
  // rewritten record, which makes earlier locators stale.
  session::TokenStoreRecord record(std::int64_t updated_at = 2) const {
    return session::TokenStoreRecord{"A", "R", "device-1", std::nullopt, std::string(kWs), std::string("u1"),
                                     std::nullopt, 1, updated_at};
  }
  void store_session(std::optional<session::TokenStoreRecord> r) {
    ASSERT_TRUE(session::write_token_store(home.app_data(), r, {}));
  }

  // Listing has a side effect: it issues new locators and supersedes the earlier ones of the same
  // scope. A test must take its tokens from its latest listing.
  SyncRecoveryActionableDocument list(std::optional<std::int64_t> limit = std::nullopt) {
    auto doc = sync_recovery_list_actionable(runtime, *state, kWs, limit);
    EXPECT_TRUE(doc) << doc.error();
    return doc.value_or(SyncRecoveryActionableDocument{});
  }
  std::string locator_of(const SyncRecoveryActionableDocument& doc, std::size_t i = 0) {
    // An index past the end gives a text that is no locator, so a short list shows up as a failed
    // comparison and not as a read out of bounds.
    return i < doc.items.size() ? doc.items[i].action_locator : std::string("<none>");
  }
  // Folds success and error into one text, so a single comparison checks the whole result:
  // "discarded|discarded|erased", for example, or the bare error code.
  std::string outcome(const Result<SyncRecoveryActionResult>& r) {
    if (!r) return r.error();
    return r->outcome + "|" + r->lifecycle + "|" + r->content_availability;
  }
  std::string discard(const std::string& token, bool confirmed = true, const std::string& ws = kWs) {
    return outcome(sync_recovery_discard(runtime, *state, ws, token, confirmed));
  }

  TempHome home;
  std::filesystem::path user_file;
  std::unique_ptr<db::DatabaseState> state;
  state::AppRuntimeState runtime;
  db::Connection conn;
};

TEST_F(SyncRecoveryCommands, ScopeGate) {
  // Empty, blank and "default" ids are refused ahead of the token check: discard is given a token
  // that was never issued and still reports the workspace.
  for (const std::string ws : {"", "   ", "default"}) {
    EXPECT_EQ(sync_recovery_diagnostics(runtime, *state, ws).error(), "sync_recovery_explicit_workspace_required");
    EXPECT_EQ(sync_recovery_list_safe(runtime, *state, ws, std::nullopt).error(),
              "sync_recovery_explicit_workspace_required");
    EXPECT_EQ(sync_recovery_full_export_estimate(runtime, *state, ws).error(),
              "sync_recovery_explicit_workspace_required");
    EXPECT_EQ(sync_recovery_list_actionable(runtime, *state, ws, std::nullopt).error(),
              "sync_recovery_explicit_workspace_required");
    EXPECT_EQ(discard("tok", true, ws), "sync_recovery_explicit_workspace_required");
  }
  // The comparison with "default" is exact. With a leading blank the id passes that first check
  // and fails later, because it is not the active workspace.
  EXPECT_EQ(sync_recovery_diagnostics(runtime, *state, " default").error(), "sync_recovery_scope_stale");
  ASSERT_TRUE(sync_recovery_diagnostics(runtime, *state, kWs));
  // No session record, another active workspace in the record or the
  // settings: stale. A record without an active workspace leaves it to the
  // setting.
  auto other = record();
  other.active_workspace_id = "7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";
  store_session(other);
  EXPECT_EQ(sync_recovery_diagnostics(runtime, *state, kWs).error(), "sync_recovery_scope_stale");
  other.active_workspace_id = std::nullopt;
  store_session(other);
  EXPECT_TRUE(sync_recovery_diagnostics(runtime, *state, kWs));
  store_session(std::nullopt);
  EXPECT_EQ(sync_recovery_diagnostics(runtime, *state, kWs).error(), "sync_recovery_scope_stale");
  store_session(record());
  // The session record is valid again at this point, so the refusal comes from the setting alone.
  exec_sql(conn, "UPDATE settings SET value = 'x' WHERE key = 'active_workspace_id'");
  EXPECT_EQ(sync_recovery_list_safe(runtime, *state, kWs, 5).error(), "sync_recovery_scope_stale");
  exec_sql(conn, std::string("UPDATE settings SET value = '") + kWs + "' WHERE key = 'active_workspace_id'");
  // With record and setting back in place, lost access gets its own error instead of the stale
  // one.
  exec_sql(conn, "UPDATE workspace_server_catalog SET access_state = 'retired'");
  EXPECT_EQ(sync_recovery_diagnostics(runtime, *state, kWs).error(), "workspace_access_denied");
  // Another database active (here the local one): stale.
  exec_sql(conn, "UPDATE workspace_server_catalog SET access_state = 'accessible'");
  {
    // Access was restored first, so the selected database is the only difference. The block
    // releases the lifecycle lock before the command runs.
    auto lifecycle = state->lifecycle->lock();
    ASSERT_TRUE(db_setup::select_active_database(*state, **lifecycle, std::nullopt, home.app_data() / "tovemar.sqlite3"));
  }
  EXPECT_EQ(sync_recovery_diagnostics(runtime, *state, kWs).error(), "sync_recovery_scope_stale");
}

TEST_F(SyncRecoveryCommands, PoisonedLocks) {
  try {
    // The exception leaves while the guard is alive. The guard's destructor runs during unwinding
    // and leaves the lock poisoned, so later commands get an error instead of the lock.
    auto guard = runtime.sync_lock.lock();
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(discard("tok"), "sync_recovery_lock_failed");
  EXPECT_EQ(sync_recovery_export_safe(runtime, *state, kWs, std::nullopt).error(), "sync_recovery_lock_failed");
  // The missing confirmation is reported even though the lock is poisoned, so it is checked before
  // the lock counts.
  EXPECT_EQ(sync_recovery_export_full(runtime, *state, kWs, std::nullopt, false).error(),
            "sync_recovery_full_export_confirmation_required");
  try {
    auto guard = runtime.sync_recovery_state.lock();
    throw 1;
  } catch (int) {
  }
  // Locators are kept behind this second lock. When it is poisoned, none can be issued and the
  // listing fails with the stale error.
  EXPECT_EQ(sync_recovery_list_actionable(runtime, *state, kWs, std::nullopt).error(),
            "sync_recovery_action_locator_stale");
}

TEST_F(SyncRecoveryCommands, ActionableListAndCapabilities) {
  // The last argument is the detection time that sorts the list; b-upper and c-note share 2, so
  // their ids decide. d-gone has the earliest time but is already discarded, so it is not listed.
  plant_item(conn, "a-create", "open", "", kWs, "task", kEntity, 1);
  plant_item(conn, "b-upper", "open", "", kWs, "task", "00000000-0000-4000-8000-000000000ABC", 2);
  plant_item(conn, "c-note", "open", "", kWs, "note", kEntity, 2);
  plant_item(conn, "d-gone", "discarded", "", kWs, "task", kEntity, 0);
  exec_sql(conn, "UPDATE sync_recovery_items SET source_status_code = 'conflict', safe_reason_code = 'conflict' "
                 "WHERE recovery_id = 'c-note'");
  const auto doc = list();
  ASSERT_EQ(doc.items.size(), 3u);
  EXPECT_EQ(doc.kind, "tovemar_sync_recovery_actionable");
  // The whole text is compared, so a new field would show here. Neither the recovery id nor the
  // entity id appears; the locator is the handle for actions.
  EXPECT_EQ(*json::to_text(doc.items[0]),
            R"({"sourceKind":"recovery","sourceStatus":"rejected","classification":"terminal_outbox_mutation",)"
            R"("safeReason":"rejected","lifecycle":"open","requiresUserReview":true,"entityCategory":"task",)"
            R"("operationCategory":"create","contentAvailability":"retained","attemptState":null,"actionLocator":")" +
                doc.items[0].action_locator + "\"}");
  // Same detected_at: recovery id order.
  EXPECT_EQ(doc.items[2].safe_reason, "conflict");
  const std::string task = locator_of(doc, 0), upper = locator_of(doc, 1), conflict = locator_of(doc, 2);
  auto create = [&](const std::string& token, const std::string& title = "T") {
    tasks::TaskCreateInput input;
    input.title = title;
    return outcome(sync_recovery_task_create_from_review(runtime, *state, kWs, token, input));
  };
  // Being listed does not mean that a task can be created. The item with the upper-case entity id
  // does not allow it, and the third item is a note; both give the same error as a used token.
  EXPECT_EQ(create(upper), "sync_recovery_action_locator_stale");
  EXPECT_EQ(outcome(sync_recovery_task_create_from_review(runtime, *state, kWs, conflict, {})),
            "sync_recovery_action_locator_stale");
  // A refused draft keeps the locator; a good one resolves.
  EXPECT_EQ(create(task, "  "), "sync_recovery_action_invalid_draft");
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM device"), 0);
  EXPECT_EQ(create(task), "resolving|resolving|retained");
  EXPECT_EQ(create(task), "sync_recovery_action_locator_stale");
  // The joins yield a row only if task, outbox row, attempt and item were written and point at
  // each other. One time is used throughout: created_at equals the attempt's started_at in
  // milliseconds, and client_ts is the same in whole seconds. The task takes over the entity id of
  // the recovery item.
  EXPECT_EQ(query_value(conn, "SELECT o.entity || '|' || o.op || '|' || o.entity_id || '|' || (o.base_version = t.version) "
                              "|| '|' || (o.created_at = a.started_at) || '|' || (o.client_ts = a.started_at / 1000) || "
                              "'|' || (i.resolution_mutation_id = o.mutation_id) FROM outbox o JOIN tasks t ON t.id = "
                              "o.entity_id JOIN sync_recovery_resolution_attempts a ON a.mutation_id = o.mutation_id "
                              "JOIN sync_recovery_items i ON i.recovery_id = a.recovery_id"),
            "task|create|" + kEntity + "|1|1|1|1");
  const auto payload = nlohmann::json::parse(*query_value(conn, "SELECT payload_json FROM outbox"));
  EXPECT_EQ(payload.size(), 16u);
  // dueDate is written as null, not left out. The 24 characters checked next are the length of an
  // instant with milliseconds, such as 2024-03-01T00:00:00.000Z.
  EXPECT_TRUE(payload["dueDate"].is_null());
  EXPECT_EQ(payload["createdAt"].get<std::string>().size(), 24u);
  // The resolving item leaves the list; the listing superseded the old tokens.
  const auto again = list();
  EXPECT_EQ(again.items.size(), 2u);
  EXPECT_EQ(discard(upper), "sync_recovery_action_locator_stale");
  // The first remaining item is b-upper: it could not be turned into a task, but it can be
  // discarded with its new token.
  EXPECT_EQ(discard(locator_of(again, 0)), "discarded|discarded|erased");
}

TEST_F(SyncRecoveryCommands, EntityExistsAndNoteCreate) {
  plant_item(conn, "t", "open", "", kWs, "task", kEntity, 1);
  plant_item(conn, "n", "open", "", kWs, "note", "00000000-0000-4000-8000-000000000def", 2);
  // The task lives in the workspace 'another', yet its id is enough to stop the creation. The item
  // stays open and no outbox row is queued.
  exec_sql(conn, "INSERT INTO tasks(id, user_id, workspace_id, title, created_at, updated_at) VALUES ('" + kEntity +
                     "', 'local', 'another', 'x', 1, 1)");
  const auto doc = list();
  tasks::TaskCreateInput input;
  input.title = "T";
  EXPECT_EQ(outcome(sync_recovery_task_create_from_review(runtime, *state, kWs, locator_of(doc, 0), input)),
            "entity_exists|open|retained");
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM outbox"), 0);
  // The draft leaves title and body alone; "New note" and the empty bodyMd are the defaults that
  // end up in the payload.
  RecoveryNoteCreateInput draft;
  draft.is_private = false;
  EXPECT_EQ(outcome(sync_recovery_note_create_from_review(runtime, *state, kWs, locator_of(doc, 1), draft)),
            "resolving|resolving|retained");
  const auto payload = query_value(conn, "SELECT payload_json FROM outbox").value_or("");
  // Keys in byte order; only the draft's own optional members appear.
  EXPECT_TRUE(payload.starts_with(R"({"bodyMd":"","createdAt":")")) << payload;
  EXPECT_NE(payload.find(R"(Z","isPrivate":false,"tagIds":[],"title":"New note","updatedAt":")"), std::string::npos)
      << payload;
}

TEST_F(SyncRecoveryCommands, LocatorStaleness) {
  plant_item(conn, "r", "open", "", kWs, "task", kEntity, 1);
  struct Cause {
    const char* name;
    std::function<void()> change;
    std::function<void()> undo;
  };
  // Each cause alters one fact that the locator was issued under. The row change needs no undo,
  // since a new listing binds to the row as it then is.
  const std::vector<Cause> causes = {
      {"membership role", [&] { exec_sql(conn, "UPDATE workspaces_local SET role = 'owner'"); },
       [&] { exec_sql(conn, "UPDATE workspaces_local SET role = 'member'"); }},
      {"session updatedAt", [&] { store_session(record(3)); }, [&] { store_session(record()); }},
      {"active workspace setting", [&] { exec_sql(conn, "UPDATE settings SET value = 'w2' WHERE key = 'active_workspace_id'"); },
       [&] { exec_sql(conn, std::string("UPDATE settings SET value = '") + kWs + "' WHERE key = 'active_workspace_id'"); }},
      {"row changed", [&] { exec_sql(conn, "UPDATE sync_recovery_items SET entity_snapshot_captured_at = 2"); },
       [] {}},
  };
  for (const auto& cause : causes) {
    SCOPED_TRACE(cause.name);
    const std::string token = locator_of(list());
    cause.change();
    // An intact locator would give "cancelled" for confirmed = false, so the stale error shows
    // that the locator is checked before the confirmation. Nothing is discarded in the loop, which
    // keeps the item for the next round.
    EXPECT_EQ(discard(token, false), "sync_recovery_action_locator_stale");
    cause.undo();
  }
  // Cancelled keeps the locator, confirmed consumes it.
  const std::string token = locator_of(list());
  EXPECT_EQ(discard(token, false), "cancelled|open|retained");
  EXPECT_EQ(discard(token, true), "discarded|discarded|erased");
  EXPECT_EQ(discard(token, true), "sync_recovery_action_locator_stale");
}

TEST_F(SyncRecoveryCommands, RegistryBoundAndSupersede) {
  state::SyncRecoveryRegistry registry;
  // The two scopes name different workspaces, so a listing for one does not supersede the locators
  // of the other.
  RecoveryActionScope a{"/db", "w1", "u", std::nullopt, 1, 2};
  RecoveryActionScope b{"/db/", "w2", "u", std::nullopt, 1, 2};
  std::vector<ActionableRow> rows(600);
  for (auto& r : rows) r.can_discard = true;
  const auto first = issue_action_locators(registry, a, rows);
  const auto second = issue_action_locators(registry, b, rows);
  // 1200 locators were issued and 1024 are kept, so the oldest 176 are gone: first[0] to
  // first[175]. first[176] is the oldest that is left.
  EXPECT_EQ(registry.size(), 1024u);
  // The oldest went first.
  EXPECT_FALSE(lookup_action_locator(registry, first[0], a, RecoveryActionKind::Discard));
  EXPECT_FALSE(lookup_action_locator(registry, first[175], a, RecoveryActionKind::Discard));
  EXPECT_TRUE(lookup_action_locator(registry, first[176], a, RecoveryActionKind::Discard));
  EXPECT_TRUE(lookup_action_locator(registry, second[0], b, RecoveryActionKind::Discard));
  // The rows were issued with can_discard alone, so a lookup for another action fails.
  EXPECT_FALSE(lookup_action_locator(registry, second[0], b, RecoveryActionKind::CreateTask));
  // Wrong case or surrounding blanks never match.
  std::string upper = second[0];
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(lookup_action_locator(registry, upper, b, RecoveryActionKind::Discard));
  EXPECT_FALSE(lookup_action_locator(registry, " " + second[0], b, RecoveryActionKind::Discard));
  // A listing of nothing supersedes its own scope's locators only.
  issue_action_locators(registry, b, {});
  // 1024 less the 600 of scope b leaves 424, the part of scope a that survived the bound.
  EXPECT_EQ(registry.size(), 424u);
  EXPECT_TRUE(lookup_action_locator(registry, first[599], a, RecoveryActionKind::Discard));
}

// A file that cannot be opened reads as empty text, so a missing export fails the text checks
// instead of throwing.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(SyncRecoveryCommands, Exports) {
  plant_item(conn, "r", "open", "", kWs, "task", kEntity, 1);
  // This rejected row has no recovery item planted for it. The exports count it all the same,
  // which gives 2 together with r.
  plant_outbox(conn, "loose", "'rejected'");
  // Blank: the Downloads folder of HOME, made when missing.
  auto safe = sync_recovery_export_safe(runtime, *state, kWs, "  ");
  ASSERT_TRUE(safe) << safe.error();
  EXPECT_EQ(*json::to_text(*safe), R"({"written":true,"exportedCount":2})");
  const auto downloads = home.path() / "Downloads" / "tovemar-sync-recovery-safe-v1.json";
  const std::string text = read_file(downloads);
  EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": 1,\n  \"generatedAt\": \"")) << text.substr(0, 80);
  EXPECT_TRUE(text.ends_with("}")) << text.substr(text.size() - 5);
  // The source id planted for r must not appear in the safe export; the full export below does
  // hold it, as hex bytes.
  EXPECT_EQ(text.find("src-r"), std::string::npos);

  // A file path: its folder; a missing folder: its parent, created.
  EXPECT_EQ(sync_recovery_export_full(runtime, *state, kWs, (home.path() / "mine.json").string(), false).error(),
            "sync_recovery_full_export_confirmation_required");
  // The refusal comes before the export file is created.
  EXPECT_FALSE(std::filesystem::exists(home.path() / "tovemar-sync-recovery-full-v1.json"));
  auto full = sync_recovery_export_full(runtime, *state, kWs, (home.path() / "mine.json").string(), true);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->exported_count, 2);
  const auto full_text = read_file(home.path() / "tovemar-sync-recovery-full-v1.json");
  EXPECT_NE(full_text.find("\"workspaceBoundary\": \"one_explicit_workspace\""), std::string::npos);
  EXPECT_NE(full_text.find("\"exactValue\": \"7372632d72\""), std::string::npos);  // "src-r"
  // Neither N nor sub exists. The last part is taken as a file name, so N is created and used, and
  // sub is not.
  ASSERT_TRUE(sync_recovery_export_safe(runtime, *state, kWs, (home.path() / "N" / "sub").string()));
  EXPECT_TRUE(std::filesystem::exists(home.path() / "N" / "tovemar-sync-recovery-safe-v1.json"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "N" / "sub"));
  // A file where the folder should be.
  { std::ofstream(home.path() / "blocker") << "x"; }
  // blocker is a regular file, so no folder x can be created under it.
  EXPECT_EQ(sync_recovery_export_safe(runtime, *state, kWs, (home.path() / "blocker" / "x" / "y").string()).error(),
            "sync_recovery_export_directory_failed");
  // Replacement, and no temporary file left behind.
  ASSERT_TRUE(sync_recovery_export_safe(runtime, *state, kWs, (home.path() / "Downloads").string()));
  for (const auto& e : std::filesystem::directory_iterator(home.path() / "Downloads")) {
    EXPECT_EQ(e.path().filename(), "tovemar-sync-recovery-safe-v1.json");
  }
}

TEST_F(SyncRecoveryCommands, ExportCommitChecksTheScopeAgain) {
  const auto dest = home.path() / "out" / "tovemar-sync-recovery-safe-v1.json";
  std::filesystem::create_directories(dest.parent_path());
  { std::ofstream(dest) << "old"; }
  // 2 is the updated_at of the stored session record, so this scope matches what the commit reads
  // again.
  const ExportScope current{user_file, kWs, "u1", 2};
  auto stale = current;
  stale.token_updated_at = 3;  // the token record was rewritten after the read
  EXPECT_EQ(write_sync_recovery_export_file(dest, "new", runtime, *state, stale).error(), "sync_recovery_scope_stale");
  EXPECT_EQ(read_file(dest), "old");
  // A single entry means that the refused commit leaves no temporary file next to the old one.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dest.parent_path()), {}), 1);
  // A writer holding the database: busy, the old file kept.
  db::set_busy_timeout_for_tests(10);
  auto other = open_test_db(user_file);
  // BEGIN IMMEDIATE takes SQLite's write lock but leaves readers free. The busy error thus shows
  // that the commit asks for the write lock itself and does not merely read the scope. The short
  // timeout set above keeps the wait brief.
  exec_sql(other, "BEGIN IMMEDIATE");
  EXPECT_EQ(write_sync_recovery_export_file(dest, "new", runtime, *state, current).error(), "database_busy_retryable");
  exec_sql(other, "ROLLBACK");
  db::set_busy_timeout_for_tests(0);
  EXPECT_EQ(read_file(dest), "old");
  ASSERT_TRUE(write_sync_recovery_export_file(dest, "new", runtime, *state, current));
  EXPECT_EQ(read_file(dest), "new");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dest.parent_path()), {}), 1);
}

TEST_F(SyncRecoveryCommands, BusyKeepsTheLocatorAndLostAccessIsMapped) {
  plant_item(conn, "r", "open", "", kWs, "task", kEntity, 1);
  // This one token goes through the whole test: a busy database keeps it, a cancelled discard
  // keeps it, lost access uses it up.
  const std::string token = locator_of(list());
  db::set_busy_timeout_for_tests(10);
  auto other = open_test_db(user_file);
  exec_sql(other, "BEGIN IMMEDIATE");
  EXPECT_EQ(discard(token), "database_busy_retryable");
  exec_sql(other, "ROLLBACK");
  db::set_busy_timeout_for_tests(0);
  EXPECT_EQ(discard(token, false), "cancelled|open|retained");
  exec_sql(conn, "UPDATE workspace_server_catalog SET access_state = 'retired'");
  // Actions and the listing report lost access as a general failure, where diagnostics gives
  // workspace_access_denied.
  EXPECT_EQ(discard(token), "sync_recovery_action_failed");
  EXPECT_EQ(sync_recovery_list_actionable(runtime, *state, kWs, std::nullopt).error(), "sync_recovery_action_failed");
  // That failure consumed the locator.
  exec_sql(conn, "UPDATE workspace_server_catalog SET access_state = 'accessible'");
  EXPECT_EQ(discard(token), "sync_recovery_action_locator_stale");
}

}  // namespace
}  // namespace tovemar::testing
