// Carrying out the native clean-up actions of a retired workspace: removing
// its recording, transcription-job and OCR-job directories below the
// application data directory, after stopping the work that writes into them.
// Runs with no database lock and no connection.
#pragma once

#include "workspace_access/error_codes.h"

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "ocr/ocr_state.h"
#include "transcription/job_registry.h"
#include "util/result.h"
#include "workspace_access/external_actions.h"

namespace tovemar::workspace_access {

inline constexpr std::string_view kExternalRootUnavailable = kWorkspaceExternalRootUnavailable;
inline constexpr std::string_view kExternalPathEscape = kWorkspaceExternalPathEscape;
inline constexpr std::string_view kExternalPathUnavailable = kWorkspaceExternalPathUnavailable;
inline constexpr std::string_view kExternalDeleteFailed = kWorkspaceExternalDeleteFailed;
inline constexpr std::string_view kExternalOrphanScanFailed = kWorkspaceExternalOrphanScanFailed;

// Orphan job directories removed per sweep.
inline constexpr std::size_t kOrphanSweepLimit = 64;

// The three feature states the actions stop work in.
struct ExternalCleanupStates {
  transcription::RecordingState& recording;
  transcription::TranscriptionState& transcription;
  ocr::OcrState& ocr;
};

// Whether the named directory's ".replacement-lease" is held: absent is free,
// any other open failure counts as held, an exclusive flock that cannot be
// taken at once is held. The file is never created.
bool replacement_lease_held(const std::filesystem::path& root, std::string_view name);

// Removes store_dir/locator after canonical-path checks (the store inside the
// base, the target inside the store, checked again just before removal). A
// missing store or target is success.
Status delete_locator_directory(const std::filesystem::path& base, const std::filesystem::path& store_dir,
                                std::string_view locator);

// Removes up to 64 job directories (ascending names) that are valid locators,
// not live jobs and not leased. The number removed, or the first failure.
Result<std::size_t> sweep_orphan_job_directories(const std::filesystem::path& app_data_dir,
                                                 const std::filesystem::path& jobs_dir,
                                                 const std::set<std::string>& live_job_ids);

// One native action; the interface-storage action is refused
// ("workspace_external_action_not_native").
Status execute_native_external_action(const std::filesystem::path& app_data_dir, const ExternalCleanupStates& states,
                                      const WorkspaceExternalActionKey& key);

}  // namespace tovemar::workspace_access
