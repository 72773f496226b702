// The staged installer's signature check and the start-up check that brings
// the status in line with what the cache holds.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "state/runtime_state.h"
#include "platform/app.h"
#include "state/updater_status.h"
#include "util/result.h"

namespace tovemar::updater {

// Verifies the open installer, read from its start, against the feed's
// signature text (Base64 of a minisign signature file) with the configured
// public key. Every failure has the kind "signature".
tovemar::Expected<void, state::UpdaterCommandError> verify_update_signature(int fd, std::string_view signature_text);

// Publishes a staged package that is whole, newer than `running_version` and
// verified; cleans anything else out of the cache. Runs inside an operation
// that holds the cache at `directory`.
tovemar::Expected<void, state::UpdaterCommandError> reconcile_staged_update(const state::UpdaterStatusHolder& status,
                                                                 const std::filesystem::path& directory,
                                                                 std::string_view running_version);

// The start-up check: takes the cache, reconciles it and ends the operation.
// Every outcome lands in the status.
void run_updater_startup(const state::UpdaterStatusHolder& status, const std::filesystem::path& local_data,
                         std::string_view running_version);
void run_updater_startup(const platform::AppHandle& app);

}  // namespace tovemar::updater
