// The staged package's metadata file "ready.json": written through a
// temporary file and a rename, read back with its checks, and the pruning
// that leaves one installer behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/traits.h"
#include "state/updater_status.h"
#include "util/result.h"

namespace tovemar::updater {

inline constexpr std::string_view kReadyTarget = "windows-x86_64-nsis";
inline constexpr std::string_view kInstallerFormat = "pe";

struct ReadyMetadata {
  std::uint32_t schema_version = 1;
  std::string version;
  std::uint64_t size_bytes = 0;
  std::string signature;
  std::string target{kReadyTarget};
  std::string installer_format{kInstallerFormat};
  std::string file_name;
  std::string downloaded_at;
  friend bool operator==(const ReadyMetadata&, const ReadyMetadata&) = default;
};
TOVEMAR_RECORD(ReadyMetadata, field("schemaVersion", &ReadyMetadata::schema_version),
               field("version", &ReadyMetadata::version), field("sizeBytes", &ReadyMetadata::size_bytes),
               field("signature", &ReadyMetadata::signature), field("target", &ReadyMetadata::target),
               field("installerFormat", &ReadyMetadata::installer_format),
               field("fileName", &ReadyMetadata::file_name), field("downloadedAt", &ReadyMetadata::downloaded_at))
TOVEMAR_RECORD_DECLARE(ReadyMetadata)

// RFC 3339 in UTC with "+00:00" and the fewest of 0, 3, 6 or 9 fraction
// digits that show the instant exactly.
std::string format_downloaded_at(std::chrono::system_clock::time_point at);

tovemar::Expected<void, state::UpdaterCommandError> write_ready_metadata(const std::filesystem::path& directory,
                                                              const ReadyMetadata& metadata);
// Nothing when the file is missing, unreadable, malformed or fails a check.
std::optional<ReadyMetadata> read_ready_metadata(const std::filesystem::path& directory);
// Removes other installers, "download.part" and "ready.json.tmp".
tovemar::Expected<void, state::UpdaterCommandError> prune_update_cache(const std::filesystem::path& directory,
                                                            std::string_view kept_name);

// What the status shows of a staged package.
state::UpdaterReadyPackage ready_package_of(const ReadyMetadata& metadata);

}  // namespace tovemar::updater
