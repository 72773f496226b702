// Finding a newer release in the update feed, downloading its installer into
// the cache, checking it (signature, then the installer's build) and staging
// it with its ready.json.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "state/runtime_state.h"
#include "platform/app.h"
#include "platform/runtime.h"
#include "state/updater_status.h"
#include "features/updater/ready_metadata.h"
#include "features/updater/update_cache.h"
#include "util/result.h"

namespace tovemar::updater {

// What the feed offers for this platform.
struct UpdateOffer {
  std::string version;
  std::string download_url;
  std::string signature;
};

// The feed's platform entry read by the checker.
inline constexpr std::string_view kFeedPlatform = "windows-x86_64";
inline constexpr std::chrono::milliseconds kCheckTimeout{15'000};

// The checker of the configured feed: a GET of the endpoint answering
// {"version", "platforms": {"windows-x86_64": {"url", "signature"}}}. No
// entry for the platform (or a 204) means nothing is offered.
struct UpdateChecker {
  std::string endpoint;
  std::chrono::milliseconds timeout{kCheckTimeout};
};
// Fails when the configured endpoint is no http or https URL.
tovemar::Expected<UpdateChecker, std::string> build_update_checker(std::chrono::milliseconds timeout);
// The offer, nothing, or the failure's text.
tovemar::Expected<std::optional<UpdateOffer>, std::string> check_for_update(const UpdateChecker& checker);

// True for a PE file holding the NSIS marker, false for any other file.
tovemar::Expected<bool, state::UpdaterCommandError> inspect_installer(int fd);

// The staged package whose installer is present at its recorded size and
// whose version is newer than the running one; the signature is not checked.
std::optional<ReadyMetadata> load_staged_update(const std::filesystem::path& directory, std::string_view running_version);

// Downloads, verifies, inspects and stages the offer in the cache folder
// whose lock `lock` shares. Blocking; "download.part" never outlives it.
tovemar::Expected<ReadyMetadata, state::UpdaterCommandError> updater_download_package(const std::filesystem::path& directory,
                                                                           std::shared_ptr<updater::UpdateCacheLock> lock,
                                                                           const UpdateOffer& offer);

// The whole command on the status and cache under `local_data`: the
// snapshot, or the rejection.
tovemar::Expected<state::UpdaterStatusSnapshot, state::UpdaterCommandError> check_and_stage(const state::UpdaterStatusHolder& status,
                                                                          const std::filesystem::path& local_data,
                                                                          std::string_view running_version);

// The asynchronous command: runs on the blocking pool.
platform::BlockingJob<tovemar::Expected<state::UpdaterStatusSnapshot, state::UpdaterCommandError>> updater_check_and_stage(
    const platform::AppHandle& app);

}  // namespace tovemar::updater
