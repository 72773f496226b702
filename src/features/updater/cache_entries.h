// Single entries of the update cache: opened, created and removed only
// inside the cache and never through a symbolic link, and the clean-up of the
// staged files. Callers hold the operation slot and the cache lock.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "state/updater_status.h"
#include "util/files.h"
#include "util/result.h"

namespace tovemar::updater {

// prefix + the error's text, with the kind.
state::UpdaterCommandError cache_io_error(std::string_view prefix, std::string_view kind, std::string_view error_text);
state::UpdaterCommandError cache_io_error(std::string_view prefix, std::string_view kind, const std::error_code& ec);

// An open entry is no link and lies directly in the folder its path names.
// The error is a text the caller words.
tovemar::Expected<void, std::string> verify_opened_cache_entry(const std::filesystem::path& path, int fd);
// Opens an existing entry for reading.
tovemar::Expected<files::UniqueFd, std::string> open_cache_entry(const std::filesystem::path& path);
// Creates a new entry for writing; an existing name fails.
tovemar::Expected<files::UniqueFd, state::UpdaterCommandError> create_cache_entry(const std::filesystem::path& path);
// Removes one entry; a missing one is already gone.
tovemar::Expected<void, state::UpdaterCommandError> evict_cache_entry(const std::filesystem::path& path);
// Removes the metadata, temporary, partial-download and installer entries;
// the lock file and the marker stay.
tovemar::Expected<void, state::UpdaterCommandError> clean_update_cache(const std::filesystem::path& directory);

}  // namespace tovemar::updater
