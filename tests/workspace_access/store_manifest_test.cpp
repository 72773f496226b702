// The store manifest against the schema, and the handler checks against the
// manifest.
#include "workspace_access/store_manifest.h"

#include <gtest/gtest.h>

#include <set>

#include "support/sqlite_helpers.h"
#include "workspace_access/bootstrap_clear.h"
#include "workspace_access/retirement_fixture.h"
#include "workspace_access/retirement_purge.h"

namespace tovemar::workspace_access {
namespace {

using Entries = std::array<StoreManifestEntry, kStoreCount>;

// The base class supplies conn_, an open connection to a database that already has the schema.
class WorkspaceAccessManifest : public testing::PreparedDatabaseTest {};

// Compares in both directions: a manifest table must exist in the schema, and a schema table with
// a workspace column must be in the manifest. Adding such a table without a manifest entry fails
// here.
TEST_F(WorkspaceAccessManifest, CoversEveryWorkspaceScopedTableOfTheSchema) {
  std::map<std::string, const StoreManifestEntry*> by_table;
  for (std::size_t i = 0; i < kStoreManifest.size(); ++i) {
    // Bound by reference because the map stores the entry's address; a copy would leave it
    // dangling after each pass.
    const auto& entry = kStoreManifest[i];
    EXPECT_EQ(entry.store_id, i) << "entry n has StoreId n";
    if (entry.is_table()) {
      // emplace reports false for a key already present, so a table listed under two ids fails.
      EXPECT_TRUE(by_table.emplace(std::string(entry.table_name), &entry).second);
    }
  }
  // Every table of the manifest exists.
  const auto tables = testing::query_rows(conn_, "SELECT name FROM sqlite_master WHERE type = 'table'");
  const std::set<std::string> schema(tables.begin(), tables.end());
  for (const auto& [table, entry] : by_table) EXPECT_TRUE(schema.contains(table)) << table;

  // Every table whose rows name a workspace is in it, keyed by that column;
  // the only exceptions keep their rows on purpose: retirement's own
  // bookkeeping, and the drafts, which belong to an account.
  const std::set<std::string> kept = {"workspace_server_catalog", "workspace_access_retirements",
                                      "workspace_retirement_external_actions", "communications_email_drafts"};
  for (const auto& table : testing::tables_with_column(conn_, "workspace_id")) {
    // This must stop the test: by_table[table] on a missing name would insert a null pointer,
    // which the checks below would dereference.
    ASSERT_TRUE(by_table.contains(table)) << table << " holds workspace rows but is not in the manifest";
    if (kept.contains(table)) {
      // Policies from 4 up mark the stores that keep their rows, while the other tables with this
      // column must have policy 0.
      EXPECT_GE(by_table[table]->retirement_policy, 4) << table;
    } else {
      EXPECT_EQ(by_table[table]->workspace_key, WorkspaceKey::WorkspaceIdColumn) << table;
      EXPECT_EQ(by_table[table]->retirement_policy, 0) << table;
    }
  }
  // An entry has a single workspace_key, so a table with both columns could not pass this loop and
  // the one above unless it is in the kept set.
  for (const auto& table : testing::tables_with_column(conn_, "target_workspace_id")) {
    ASSERT_TRUE(by_table.contains(table)) << table;
    EXPECT_EQ(by_table[table]->workspace_key, WorkspaceKey::TargetWorkspaceIdColumn) << table;
  }
  // An exact count, so a store that starts or stops being discovered directly has to be
  // acknowledged here.
  EXPECT_EQ(direct_discovery_stores().size(), 43u);
}

// Each check compares a caller's list of handled stores with what the manifest assigns, and has
// its own error. A list that passes is altered first, then the manifest is altered under the same
// list.
TEST(WorkspaceAccessManifestChecks, RefuseHandlerListsThatDisagree) {
  const std::vector<StoreId> retirement(kRetirementPurgeOrder.begin(), kRetirementPurgeOrder.end());
  EXPECT_TRUE(check_retirement_handlers(retirement));
  // One store too few is refused, and so is one too many below.
  auto missing = retirement;
  missing.pop_back();
  EXPECT_EQ(check_retirement_handlers(missing).error(), kRetirementHandlersMismatch);
  auto with_fts = retirement;
  with_fts.push_back(store::kNotesFts);
  EXPECT_EQ(check_retirement_handlers(with_fts).error(), kRetirementHandlersMismatch);

  const std::array<StoreId, 2> chat = {27, 28};
  // The same two stores in the other order are refused, so this list is compared by order as well
  // as by content.
  const std::array<StoreId, 2> chat_reversed = {28, 27};
  EXPECT_TRUE(check_chat_cache_handlers(chat));
  EXPECT_EQ(check_chat_cache_handlers(chat_reversed).error(), kChatCacheHandlersMismatch);
  const std::array<StoreId, 4> transcription = {44, 45, 34, 33};
  EXPECT_TRUE(check_transcription_handlers(transcription));
  const std::array<StoreId, 5> moved = {0, 1, 3, 4, 2};
  const std::array<StoreId, 3> cleared = {49, 50, 30};
  EXPECT_TRUE(check_default_data_handlers(moved, cleared));
  // Each list is tied to its argument: the two that just passed are refused when swapped.
  EXPECT_EQ(check_default_data_handlers(cleared, moved).error(), kDefaultMigrationHandlersMismatch);

  // A manifest changed under the handlers makes every such operation refuse.
  Entries changed = kStoreManifest;
  // Entry n has StoreId n, so the index picks the store directly.
  changed[51].retirement_policy = 0;  // workspaces_local
  EXPECT_EQ(check_retirement_handlers(retirement, changed).error(), kRetirementHandlersMismatch);
  // Starts again from the real manifest, so that each refusal comes from a single changed field.
  changed = kStoreManifest;
  // Store 35 is not in the chat list {27, 28}, yet changing it causes a refusal. The check
  // therefore looks at the whole manifest and not only at the stores it was handed.
  changed[35].purge_handler = 0;  // ocr_sessions
  EXPECT_EQ(check_chat_cache_handlers(chat, changed).error(), kChatCacheHandlersMismatch);
  changed = kStoreManifest;
  // Store 36 is likewise outside the transcription list.
  changed[36].purge_handler = 2;
  EXPECT_EQ(check_transcription_handlers(transcription, changed).error(), kTranscriptionHandlersMismatch);
  changed = kStoreManifest;
  changed[2].default_data_policy = 2;  // tags
  EXPECT_EQ(check_default_data_handlers(moved, cleared, changed).error(), kDefaultMigrationHandlersMismatch);
}

TEST(WorkspaceAccessManifestChecks, NamesTheExternalStores) {
  struct Case {
    std::string_view name;
    // Empty when the name must be refused.
    std::optional<StoreId> id;
  };
  for (const Case& c : {Case{"recording_directories", 65}, Case{"transcription_job_directories", 66},
                        Case{"ocr_job_directories", 67}, Case{"webview_workspace_storage", 68},
                        Case{"OCR_JOB_DIRECTORIES", std::nullopt}, Case{"tasks", std::nullopt}}) {
    // Names are matched with case, so the upper-case spelling of a valid name is refused. Each
    // accepted name must also come back unchanged from its id.
    const auto id = external_store_id_from_name(c.name);
    if (c.id) {
      EXPECT_EQ(id.value(), *c.id) << c.name;
      EXPECT_EQ(external_store_name(*c.id).value(), c.name);
    } else {
      EXPECT_EQ(id.error(), kExternalActionInvalid) << c.name;
    }
  }
  // The external stores named above run from 65 to 68, so 69 is the first id past their end.
  for (StoreId id : {StoreId{0}, StoreId{69}, StoreId{80}}) {
    EXPECT_EQ(external_store_name(id).error(), kExternalStoreInvalid) << int(id);
  }
  EXPECT_EQ(store_manifest_policy(store::kNotes), 1);
  EXPECT_EQ(store_manifest_policy(store::kFocusRanks), 2);
}

}  // namespace
}  // namespace tovemar::workspace_access
