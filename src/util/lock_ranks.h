// The lock order of the application: every shared lock and its rank, in one
// table. This table is the documentation of the order; a comment elsewhere
// points here instead of restating it.
//
// The rule: a thread holding locks takes only a lock of a higher rank than
// every one it holds. Locks of kind Alone are taken with nothing else held and
// nothing is taken under them. The leaves share one rank: each is held only
// while a value is copied in or out, so no two are held together and nothing
// is taken under one. The checked builds (tests, sanitizers) stop a thread
// that breaks the rule; see util/lock_order.h.
//
// Adding a lock: give it an entry here, in the gap where the code that takes
// it needs it (ranks leave room between neighbours), and build its mutex with
// it. Planned slots are listed as comments; check each against the code that
// takes the lock before relying on it.
//
// Locks of the platform layer (the window registry, the managed-state
// registry, the exit listener, the recording event sink, the stdout writer,
// the host's line queue, the asynchronous runtime's pools) stay plain
// std::mutex: each is private to its class,
// held for one container access, and calls nothing while held, so none of
// them can be held while another lock is taken. Taken under a ranked lock they
// act as unchecked innermost leaves.
#pragma once

#include "util/lock_order.h"

namespace tovemar::lock_ranks {

// Shell: held across the welcome window's sizing, which takes welcome_size.
inline constexpr LockRank kWelcomeLock{50, "welcome lock"};

// Held across a whole sync run or sync-recovery command.
inline constexpr LockRank kSyncLock{100, "sync lock"};

// The reminder thread's memory, held across a whole checkpoint's decisions;
// the checkpoint takes the lifecycle lock (and the active-path mutex inside
// it) under it around each group of its writes.
inline constexpr LockRank kReminderRuntime{150, "reminder runtime state"};

// Every switch, deletion or quarantine of a database file and every
// workspace-scoped check (DatabaseState::lifecycle).
inline constexpr LockRank kDatabaseFileLifecycle{200, "database-file lifecycle lock"};
// The local AI lifecycle: held by every invalidating operation (cancel,
// switch to cloud, removal, shutdown) and around each guarded step of an
// authorized local AI operation, including runtime stops and the checks
// before a runtime launch, but never across the launch itself.
inline constexpr LockRank kLocalAiLifecycle{250, "local AI lifecycle lock"};
// One write of "state.json", from the copy of the record to the rename.
inline constexpr LockRank kLocalAiStateFile{255, "local AI state file write lock"};
// The local AI state record: held to copy it or apply one transition.
inline constexpr LockRank kLocalAiState{260, "local AI state lock"};
// The runtime child the application started, held across its stop.
inline constexpr LockRank kLocalAiRuntimeChild{270, "local AI runtime child"};
// The resolved runtime location, held to copy it in or out.
inline constexpr LockRank kLocalAiRuntimeResolution{275, "local AI runtime resolution"};
// The loaded model catalogue, innermost of the local AI locks.
inline constexpr LockRank kLocalAiCatalog{290, "local AI catalogue"};

// Around a commit of the session and the checks of a backend authority.
inline constexpr LockRank kAuthCommitGuard{300, "auth commit guard"};
// The observation evidence per account: taken after the auth commit guard
// when an observation is stored, with nothing held when rejoin reads it.
inline constexpr LockRank kObservationEvidence{350, "observation evidence lock"};

// Every read-modify-write of the token store file (DatabaseState::token_store).
inline constexpr LockRank kTokenStore{400, "token store lock"};

// The recording slot and the transcription and OCR job tables: matched and
// stopped by retirement under the lifecycle lock, and (OCR) read by commands
// that check a job's operation token, which takes the active-path mutex,
// while the table and the job's entry are held. The PDF library lock is held
// across a whole PDF extraction, whose OCR runs take the table and entries.
inline constexpr LockRank kRecordingSlot{420, "recording slot"};
inline constexpr LockRank kTranscriptionJobs{430, "transcription job table"};
// One transcription job entry, under its table.
inline constexpr LockRank kTranscriptionJobEntry{435, "transcription job entry"};
inline constexpr LockRank kPdfiumLock{440, "PDF library lock"};
inline constexpr LockRank kOcrJobs{450, "OCR job table"};
inline constexpr LockRank kOcrJobEntry{460, "OCR job entry"};
// A recording's WAV writer: taken by its sample callback and by the commands
// that hold the recording slot. Never held across a database statement: the
// callback takes it for every buffer and must wait on nothing but the
// recording's own files.
inline constexpr LockRank kRecordingWriter{425, "recording writer"};

// Held briefly: the active database path, then the once-per-path preparation.
inline constexpr LockRank kActivePath{500, "active-path mutex"};
inline constexpr LockRank kMaintenance{600, "maintenance mutex"};

// Leaves: held only while a value is copied in or out.
inline constexpr int kLeafRank = 900;
inline constexpr LockRank kRejoinGrants{kLeafRank, "workspace rejoin grants"};
inline constexpr LockRank kUpdaterStatus{kLeafRank, "updater status"};
// The queue of PDF extractions waiting for the PDF library (features/ocr/jobs/pdf_turns).
inline constexpr LockRank kPdfTurns{kLeafRank, "PDF extraction queue"};
inline constexpr LockRank kSidebarPrefs{kLeafRank, "sidebar preferences"};
inline constexpr LockRank kQueuedDockRequest{kLeafRank, "queued dock request"};
inline constexpr LockRank kLastDockSignature{kLeafRank, "last dock signature"};
inline constexpr LockRank kLastDockLayout{kLeafRank, "last dock layout"};
inline constexpr LockRank kDockRecoverySuppression{kLeafRank, "dock recovery suppression"};
inline constexpr LockRank kWelcomeSize{kLeafRank, "welcome size"};
inline constexpr LockRank kRecordingStreamError{kLeafRank, "recording stream error"};
inline constexpr LockRank kNotesFocusQuitRequest{kLeafRank, "notes-focus quit request"};
inline constexpr LockRank kAppBarReservation{kLeafRank, "application-bar reservation"};
// The installed service tables, copied before use.
inline constexpr LockRank kSwitchServices{kLeafRank, "database switch services"};
// The installed pulled-change steps and recovery settlement of sync.
inline constexpr LockRank kSyncApplyHooks{kLeafRank, "sync apply hooks"};
inline constexpr LockRank kDraftRetirementJournal{kLeafRank, "draft retirement journal"};
inline constexpr LockRank kFileOps{kLeafRank, "database file operations"};
// The communications token lease cache: held only for a lookup, a store or a
// clear, and cleared under the lifecycle lock (an account disconnect).
inline constexpr LockRank kTokenLeases{kLeafRank, "token lease mutex"};
// The sync-recovery locator registry: taken last, under the sync, lifecycle
// and token-store locks, and nothing is taken under it.
inline constexpr LockRank kSyncRecoveryState{kLeafRank, "sync-recovery registry"};
// The draft close guard: held across its one event emit, under which only
// the platform's event sink is taken.
inline constexpr LockRank kDraftCloseGuard{kLeafRank, "draft-close lock"};
// The last failed run of a transcription job's outside program.
inline constexpr LockRank kTranscriptionProcessFailure{kLeafRank, "transcription last process failure"};

// Taken alone.
inline constexpr LockRank kRecoveryState{1000, "recovery mutex", LockKind::Alone};
// The option-probe results of the speech-to-text program, by program path.
inline constexpr LockRank kWhisperSafeFlags{1010, "speech-to-text probe cache", LockKind::Alone};
// One bundle write at a time; the writer opens no database.
inline constexpr LockRank kExportWriter{1020, "export writer lock", LockKind::Alone};

}  // namespace tovemar::lock_ranks
