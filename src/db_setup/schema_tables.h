// The table and index definitions of the application's database, in the
// statement groups the schema step runs one after another. Each group is one
// batch of repeatable statements (IF NOT EXISTS, INSERT OR IGNORE, DROP ... IF
// EXISTS); the schema step adds the columns older files lack between groups
// (a new file gets them from the CREATE statements).
#pragma once

#include <string_view>

namespace tovemar::db_setup::schema_sql {

// Tasks and notes.
extern const std::string_view kTasksNotes;
// Indexes over columns that older files gain through column additions.
extern const std::string_view kTaskNoteIndexes;
extern const std::string_view kNoteLinksRecurrence;
extern const std::string_view kTaskNoteLinksExtracted;
// daily_state, settings, the inbox/focus/touch/archive indexes and the
// reminder defaults.
extern const std::string_view kDailyStateSettings;
extern const std::string_view kNotesArchivedIndex;
extern const std::string_view kDailyStartDefault;
extern const std::string_view kTemplates;
// device, auth_session, workspaces_local, outbox, sync_state,
// notifications_local and the sync defaults.
extern const std::string_view kDeviceSessionOutbox;
extern const std::string_view kNoteSections;
extern const std::string_view kProviderTables;
extern const std::string_view kProviderEntityLinks;
extern const std::string_view kHiringTables;
extern const std::string_view kIntakeTables;
extern const std::string_view kCandidateResumeIndex;
extern const std::string_view kWorkspaceInvoices;
extern const std::string_view kLocalPrivateInvoices;
extern const std::string_view kInvoiceApprovalIndex;
extern const std::string_view kBookingTables;
extern const std::string_view kProviderTokenAuthorityIndex;
extern const std::string_view kWorkspaceChatCache;
extern const std::string_view kSyncBootstrapIndex;
extern const std::string_view kSyncRecovery;
extern const std::string_view kWorkspaceAccess;
extern const std::string_view kEmailDrafts;
extern const std::string_view kTaskStatusIndex;
extern const std::string_view kTemplateIndexes;
// tags and the resource planning tables.
extern const std::string_view kTagsPlanning;
extern const std::string_view kSyncMetadata;

}  // namespace tovemar::db_setup::schema_sql
