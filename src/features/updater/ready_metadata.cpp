/*
 * Keeps the description of the staged update package on disk and tidies the cache around it.
 * Writing fills and flushes a temporary file, then renames it into place, so a reader finds either
 * the old description or the new one. Reading returns a description only when its fields agree
 * with what this build expects and with each other. Pruning removes the other installers and the
 * temporary files that an interrupted download or write can leave.
 */
#include "features/updater/ready_metadata.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "json/json.h"
#include "features/updater/cache_entries.h"
#include "features/updater/file_names.h"
#include "features/updater/updater_state.h"
#include "util/os_error.h"
#include "util/result.h"
#include "util/text.h"

namespace tovemar::updater {

namespace fs = std::filesystem;

TOVEMAR_RECORD_DEFINE(ReadyMetadata)

namespace {
constexpr std::string_view kUnsafeBasename = "Refusing an unsafe updater basename.";

state::UpdaterCommandError unavailable(std::string_view message) {
  return state::UpdaterCommandError{std::string(kinds::kCacheUnavailable), std::string(message)};
}
}  // namespace

std::string format_downloaded_at(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto nanos = duration_cast<nanoseconds>(at.time_since_epoch()).count();
  auto seconds = nanos / 1'000'000'000;
  auto fraction = nanos % 1'000'000'000;
  // Integer division rounds toward zero, so an instant before 1970 leaves a negative fraction. One
  // nanosecond before the epoch gives 0 seconds and -1, which becomes -1 seconds and 999999999,
  // printed as 23:59:59.999999999 of the day before.
  if (fraction < 0) {
    fraction += 1'000'000'000;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (fraction != 0) {
    // Picks the shortest group that loses nothing: 500000000 ns gives ".500", 250000 ns gives
    // ".000250" and 1500 ns gives ".000001500".
    if (fraction % 1'000'000 == 0) {
      out += fmt::format(".{:03}", fraction / 1'000'000);
    } else if (fraction % 1'000 == 0) {
      out += fmt::format(".{:06}", fraction / 1'000);
    } else {
      out += fmt::format(".{:09}", fraction);
    }
  }
  out += "+00:00";
  return out;
}

tovemar::Expected<void, state::UpdaterCommandError> write_ready_metadata(const fs::path& directory,
                                                              const ReadyMetadata& metadata) {
  // Encoding and the name check come before any file is created, so a refusal here leaves the
  // directory as it was.
  auto text = json::to_pretty_text(metadata, 2);
  if (!text) return std::unexpected(unavailable("Could not encode update metadata: " + text.error()));
  if (!is_safe_basename(metadata.file_name)) return std::unexpected(unavailable(kUnsafeBasename));

  const fs::path temp = directory / std::string(kReadyTempFileName);
  const fs::path target = directory / std::string(kReadyFileName);
  {
    auto fd = TRY(create_cache_entry(temp));
    std::error_code ec = files::write_all(fd.get(), *text);
    // Flushed before the rename; otherwise a crash could leave the final name pointing at content
    // that never reached the disk. The scope also closes the descriptor before the rename.
    if (!ec && ::fsync(fd.get()) != 0) ec = files::last_errno();
    if (ec) return std::unexpected(unavailable("Could not flush update metadata: " + os_error_text(ec)));
  }
  struct stat st {};
  // lstat looks at the entry itself, not at a link's destination. When there is no target yet it
  // fails, and the rename simply creates it.
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(unavailable("Refusing to replace a reparse point."));
  }
  // Both names are in one directory, so the rename replaces the target in a single step. If it
  // fails, the temporary file stays behind until a later prune.
  if (std::rename(temp.c_str(), target.c_str()) != 0) {
    return std::unexpected(unavailable("Could not publish update metadata: " + os_error_text(errno)));
  }
  files::sync_directory(directory);
  return {};
}

std::optional<ReadyMetadata> read_ready_metadata(const fs::path& directory) {
  auto fd = open_cache_entry(directory / std::string(kReadyFileName));
  if (!fd) return std::nullopt;
  auto bytes = files::read_all(fd->get());
  if (!bytes) return std::nullopt;
  auto metadata = json::from_text<ReadyMetadata>(*bytes);
  if (!metadata) return std::nullopt;
  const ReadyMetadata& m = *metadata;
  // The file name must be exactly the one derived from the version, so metadata cannot pair one
  // version with another version's installer or lead outside the directory.
  if (m.schema_version != 1 || m.installer_format != kInstallerFormat || m.target != kReadyTarget ||
      text::is_blank(m.signature) || !is_safe_basename(m.file_name) || !is_installer_file_name(m.file_name) ||
      m.file_name != installer_file_name(m.version)) {
    return std::nullopt;
  }
  return metadata.value();
}

tovemar::Expected<void, state::UpdaterCommandError> prune_update_cache(const fs::path& directory, std::string_view kept_name) {
  if (!is_safe_basename(kept_name)) return std::unexpected(unavailable(kUnsafeBasename));
  std::error_code ec;
  // A failed open yields the end iterator, so the error must be checked before the loop; otherwise
  // it would look like an empty directory.
  fs::directory_iterator it(directory, ec);
  const auto list_error = [](const std::error_code& e) {
    return std::unexpected(cache_io_error("Could not list update cache: ", kinds::kCacheUnavailable, e));
  };
  if (ec) return list_error(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return list_error(ec);
    // The converted name serves only for comparing; removal uses the original path, which keeps
    // bytes that are not valid UTF-8.
    const std::string name = text::lossy_utf8(it->path().filename().string());
    const bool other_installer = is_installer_file_name(name) && name != kept_name;
    if (other_installer || name == kDownloadPartFileName || name == kReadyTempFileName) {
      // The first entry that cannot be removed ends the pruning with its error, and later entries
      // stay.
      TRY_VOID(evict_cache_entry(it->path()));
    }
  }
  // A failed increment also turns the iterator into the end iterator, so the loop stops and the
  // error is picked up here.
  if (ec) return list_error(ec);
  return {};
}

state::UpdaterReadyPackage ready_package_of(const ReadyMetadata& metadata) {
  return state::UpdaterReadyPackage{metadata.version, metadata.size_bytes, metadata.installer_format};
}

}  // namespace tovemar::updater
