// Carrying out the native clean-up actions of a retired workspace: removing
// its recording, transcription-job and OCR-job directories below the
// application data directory, after stopping the work that writes into them.
// Runs with no database lock and no connection.
#pragma once

#include "workspace_access/error_codes.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// The features whose work writes into a retired workspace's directories
// (recording, transcription jobs, OCR jobs), each stopping its work before
// its directory goes. Workspace access knows none of them: the start-up
// registers them (app/feature_hooks.h) as a managed state, which the
// retirement commands hand to the actions.
struct ExternalCleanupParticipants {
  // Takes the workspace's recording kept under the locator out of the
  // recording state, stopping its capture.
  std::function<void(std::string_view workspace_id, std::string_view locator)> take_recording;
  // Stops the workspace's transcription jobs for the locator; the ids of the
  // jobs stopped.
  std::function<std::vector<std::string>(std::string_view workspace_id, std::string_view locator)>
      stop_transcription_jobs;
  // The ids of the transcription jobs still live.
  std::function<std::set<std::string>()> live_transcription_job_ids;
  // Cancels the workspace's OCR jobs for the locator.
  std::function<void(std::string_view workspace_id, std::string_view locator)> cancel_ocr_jobs;
  // Removes an OCR job's working directory under its locked marker file.
  std::function<void(const std::filesystem::path& dir, const std::filesystem::path& marker)>
      remove_ocr_job_directory;
  // The data directory below which the OCR jobs work.
  std::filesystem::path ocr_data_dir;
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
Status execute_native_external_action(const std::filesystem::path& app_data_dir,
                                      const ExternalCleanupParticipants& participants,
                                      const WorkspaceExternalActionKey& key);

}  // namespace tovemar::workspace_access
