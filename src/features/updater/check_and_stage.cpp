/*
 * Checks the configured feed for a newer release and leaves a verified installer in the cache.
 * check_and_stage drives it: it takes the operation slot and cache lock, loads any package staged
 * earlier, asks the feed, and downloads when the offer is newer than both that package and the
 * running version. updater_download_package writes to a part file, checks it, renames it and then
 * writes its metadata, so an unchecked download never gets the installer's name. Outcomes travel
 * two ways: the shared status holds phase, ready package and last error, while the returned error
 * is the command's rejection. A feed that cannot be reached sets just the first.
 */
#include "features/updater/check_and_stage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "config/updater_settings.h"
#include "net/http_client.h"
#include "platform/child_process.h"
#include "session/backend_client.h"
#include "features/updater/cache_entries.h"
#include "features/updater/feed_fetch.h"
#include "features/updater/file_names.h"
#include "features/updater/staged_update.h"
#include "features/updater/update_cache.h"
#include "features/updater/updater_state.h"
#include "features/updater/versions.h"
#include "util/os_error.h"

namespace tovemar::updater {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kWriteBuffer = 8192;
constexpr std::size_t kChunk = 65'536;
constexpr std::string_view kNsisMarker = "Nullsoft Install System";
constexpr std::chrono::milliseconds kDownloadTimeout = 30s;

state::UpdaterCommandError error(std::string_view kind, std::string message) {
  return state::UpdaterCommandError{std::string(kind), std::move(message)};
}

state::UpdaterCommandError download_failed(std::string message) { return error(kinds::kDownloadFailed, std::move(message)); }

// Reads exactly `size` bytes; a short file reads as the text below.
tovemar::Expected<void, std::string> read_exact(int fd, char* out, std::size_t size) {
  // One read may deliver less than asked. With 64 bytes wanted and 40 delivered, the next call
  // asks for 24 at out + 40; an interrupted read is repeated without moving.
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, out + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    // inspect_installer compares against this exact text to tell a short file from a read error,
    // so the two must change together.
    if (n == 0) return std::unexpected(std::string("failed to fill whole buffer"));
    got += static_cast<std::size_t>(n);
  }
  return {};
}

tovemar::Expected<void, state::UpdaterCommandError> seek_start(int fd, off_t at = 0) {
  // Seeking past the end of a regular file succeeds, so a too large offset shows up in the read
  // that follows, not here.
  if (::lseek(fd, at, SEEK_SET) != at) return std::unexpected(download_failed("Could not inspect installer: " + os_error_text(errno)));
  return {};
}

std::optional<std::uint64_t> size_of(int fd) {
  struct stat st {};
  // errno is left as fstat set it, because updater_download_package words its failure from it.
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// The feed's error texts carry no address: the endpoint may hold a key.
std::string request_failure_text(const net::HttpError& e) { return session::format_error_chain(e.without_url()); }

}  // namespace

// These checks run before any request so that a bad configuration is told apart from an
// unreachable feed: check_and_stage rejects the command for the first and merely records the
// second.
tovemar::Expected<UpdateChecker, std::string> build_update_checker(std::chrono::milliseconds timeout) {
  const std::string endpoint = config::updater_endpoint();
  if (endpoint.empty()) return std::unexpected(std::string("no update endpoint is configured"));
  auto parts = net::parse_url_checked(endpoint);
  if (!parts) return std::unexpected("invalid update endpoint: " + parts.error());
  if (parts->scheme != "http" && parts->scheme != "https") {
    return std::unexpected("invalid update endpoint: URL scheme is not allowed: " + parts->scheme);
  }
  return UpdateChecker{endpoint, timeout};
}

tovemar::Expected<std::optional<UpdateOffer>, std::string> check_for_update(const UpdateChecker& checker) {
  auto response = net::send({.url = checker.endpoint,
                             .headers = {{"Accept", "application/json"}},
                             .timeout = checker.timeout,
                             .max_redirects = 10,
                             .max_body_bytes = kMaxFeedBytes});
  if (!response) return std::unexpected("update feed request failed: " + request_failure_text(response.error()));
  // Must come before the range test and the parse: 204 lies within 200 to 299 but has no body, so
  // it would otherwise be reported as a feed that is not JSON.
  if (response->status == 204) return std::nullopt;
  if (response->status < 200 || response->status > 299) {
    return std::unexpected("update feed answered with status " + net::status_line_text(response->status));
  }
  // With exceptions turned off, malformed text comes back as a discarded value, which the next
  // line turns into an ordinary error.
  const auto feed = nlohmann::json::parse(response->body, nullptr, false);
  if (feed.is_discarded() || !feed.is_object()) return std::unexpected(std::string("update feed is not a JSON object"));
  const auto version = feed.find("version");
  const auto platforms = feed.find("platforms");
  if (version == feed.end() || !version->is_string()) {
    return std::unexpected(std::string("update feed has no version text"));
  }
  if (platforms == feed.end() || !platforms->is_object()) {
    return std::unexpected(std::string("update feed has no platforms object"));
  }
  const auto entry = platforms->find(kFeedPlatform);
  // A feed that does not list this platform is a valid answer with nothing to offer, whereas an
  // entry that is present but incomplete is an error.
  if (entry == platforms->end()) return std::nullopt;
  // The order of the tests matters, since at() throws for a key that is absent. The signature is
  // required here because a package without one could never pass the check after the download.
  if (!entry->is_object() || !entry->contains("url") || !entry->at("url").is_string() ||
      !entry->contains("signature") || !entry->at("signature").is_string()) {
    return std::unexpected("update feed entry " + std::string(kFeedPlatform) + " needs the texts url and signature");
  }
  return UpdateOffer{version->get<std::string>(), entry->at("url").get<std::string>(),
                     entry->at("signature").get<std::string>()};
}

// Works on the descriptor's own offset and rewinds it first, so it may follow another reader of
// the same file, but it leaves the offset moved.
tovemar::Expected<bool, state::UpdaterCommandError> inspect_installer(int fd) {
  TRY_VOID(seek_start(fd));
  char header[64];
  if (auto read = read_exact(fd, header, sizeof header); !read) {
    // A file under 64 bytes cannot hold the header and is simply no installer; other read errors
    // are failures of the inspection itself.
    if (read.error() == "failed to fill whole buffer") return false;
    return std::unexpected(download_failed("Downloaded package is not a PE executable: " + read.error()));
  }
  if (header[0] != 'M' || header[1] != 'Z') return false;
  // The header's last four bytes give the position of the PE signature, lowest byte first: 00 01
  // 00 00 means 256. They are read as unsigned because a plain char of 0x80 or above could be
  // sign-extended and spoil the result.
  const auto* b = reinterpret_cast<const unsigned char*>(header + 60);
  const std::uint32_t pe_offset = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                                  static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  TRY_VOID(seek_start(fd, static_cast<off_t>(pe_offset)));
  char signature[4];
  if (auto read = read_exact(fd, signature, sizeof signature); !read) {
    return std::unexpected(download_failed("Downloaded package is not a PE executable: " + read.error()));
  }
  if (std::memcmp(signature, "PE\0\0", 4) != 0) return false;

  TRY_VOID(seek_start(fd));
  // Holds the newest chunk plus the tail of the one before, so the whole installer is searched
  // without being kept in memory.
  std::string window;
  std::vector<char> chunk(kChunk);
  while (true) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(download_failed("Could not inspect installer: " + os_error_text(errno)));
    }
    if (n == 0) return false;
    window.append(chunk.data(), static_cast<std::size_t>(n));
    if (window.size() >= kNsisMarker.size()) {
      if (window.find(kNsisMarker) != std::string::npos) return true;
      // The marker has 23 characters, so the last 22 bytes are kept: a marker split between two
      // reads is then found whole on the next pass, while one already searched for cannot be
      // matched twice.
      window.erase(0, window.size() - (kNsisMarker.size() - 1));
    }
  }
}

// Each mismatch gives the same empty answer, so a damaged or outdated package counts as none. The
// size is taken from the opened descriptor and not by name, so it belongs to the very file that
// passed the link check. install_ready verifies the signature before it launches.
std::optional<ReadyMetadata> load_staged_update(const fs::path& directory, std::string_view running_version) {
  auto metadata = read_ready_metadata(directory);
  if (!metadata || !is_newer_version(metadata->version, running_version)) return std::nullopt;
  auto fd = open_cache_entry(directory / metadata->file_name);
  if (!fd) return std::nullopt;
  const auto size = size_of(fd->get());
  if (!size || *size != metadata->size_bytes) return std::nullopt;
  return metadata;
}

tovemar::Expected<ReadyMetadata, state::UpdaterCommandError> updater_download_package(const fs::path& directory,
                                                                           std::shared_ptr<UpdateCacheLock> lock,
                                                                           const UpdateOffer& offer) {
  // The share keeps the cache locked for as long as this runs.
  const std::shared_ptr<UpdateCacheLock> held = std::move(lock);
  const fs::path part = directory / kDownloadPartFileName;
  // An existing name makes this fail, so a leftover part file has to be gone by now;
  // check_and_stage cleans the cache just before it calls here.
  auto created = create_cache_entry(part);
  if (!created) return std::unexpected(download_failed(created.error().message));

  // Staging runs in a lambda so that each early return below passes through the single removal of
  // the part file after it.
  const auto staged = [&]() -> tovemar::Expected<ReadyMetadata, state::UpdaterCommandError> {
    files::UniqueFd file = std::move(*created);
    std::string buffer;
    buffer.reserve(kWriteBuffer);
    // Set when writing to disk fails, so that the error from net::send can be told apart from a
    // network failure.
    std::optional<std::string> write_failure;
    const auto flush_buffer = [&]() -> bool {
      if (buffer.empty()) return true;
      if (auto ec = files::write_all(file.get(), buffer); ec) {
        write_failure = os_error_text(ec);
        return false;
      }
      buffer.clear();
      return true;
    };
    net::HttpRequest request{.url = offer.download_url,
                             .headers = {{"Accept", "application/octet-stream"}},
                             .timeout = kDownloadTimeout,
                             .max_redirects = 10,
                             .on_body =
                                 [&](std::string_view piece) {
                                   while (!piece.empty()) {
                                     // The buffer is below 8192 bytes whenever this line is
                                     // reached, so take is at least 1 and the loop ends. A piece
                                     // of 10000 bytes arriving at an empty buffer writes 8192 and
                                     // leaves 1808 for later.
                                     const std::size_t take = std::min(piece.size(), kWriteBuffer - buffer.size());
                                     buffer.append(piece.substr(0, take));
                                     piece.remove_prefix(take);
                                     if (buffer.size() == kWriteBuffer && !flush_buffer()) return false;
                                   }
                                   return true;
                                 },
                             .head_timeout = kDownloadTimeout,
                             .read_timeout = kDownloadTimeout,
                             .whole_exchange_timeout = false,
                             .stream_follows_redirects = true,
                             // A quit ends the download instead of waiting for it.
                             .should_abort = [] { return platform::children_quitting(); }};
    auto response = net::send(request);
    if (!response) {
      // Looked at first because a callback that returns false stops the transfer, and the
      // transfer's own error would hide the disk error behind it.
      if (write_failure) return std::unexpected(download_failed("Update download failed: " + *write_failure));
      return std::unexpected(download_failed("Update download failed: " + request_failure_text(response.error())));
    }
    if (response->status < 200 || response->status > 299) {
      return std::unexpected(
          download_failed("Update download failed with status " + net::status_line_text(response->status)));
    }
    // The last bytes, fewer than 8192, are still in memory here; without this flush the file would
    // be cut short.
    if (!flush_buffer()) {
      return std::unexpected(error(kinds::kDiskFull, "Could not flush update download: " + *write_failure));
    }
    // The content must reach the disk before the rename and the metadata announce it, or a power
    // loss could leave a ready package with missing data.
    if (::fsync(file.get()) != 0) {
      return std::unexpected(error(kinds::kDiskFull, "Could not flush update download: " + os_error_text(errno)));
    }
    file = files::UniqueFd();

    // The checks read the file back from the cache instead of relying on what was received,
    // through the opener that refuses links.
    auto reopened = open_cache_entry(part);
    if (!reopened) return std::unexpected(error(kinds::kNotReady, "Could not open staged update: " + reopened.error()));
    // The signature comes first, so the inspection follows offsets just in a file whose signature
    // was accepted.
    TRY_VOID(verify_update_signature(reopened->get(), offer.signature));
    if (!TRY(inspect_installer(reopened->get()))) {
      return std::unexpected(download_failed("Downloaded package is not an NSIS executable."));
    }
    const auto size = size_of(reopened->get());
    if (!size) return std::unexpected(download_failed("Could not inspect staged update: " + os_error_text(errno)));
    *reopened = files::UniqueFd();

    const std::string name = installer_file_name(offer.version);
    // The version comes from the feed and goes into the name unchanged. A version of "../1" would
    // give "Tovemar_../1_x64-setup.exe", which this refuses before the rename can leave the
    // folder.
    if (!is_safe_basename(name)) return std::unexpected(download_failed("Downloaded package name is unsafe."));
    ReadyMetadata metadata;
    metadata.version = offer.version;
    metadata.size_bytes = *size;
    metadata.signature = offer.signature;
    metadata.file_name = name;
    metadata.downloaded_at = format_downloaded_at(std::chrono::system_clock::now());
    if (::rename(part.c_str(), (directory / name).c_str()) != 0) {
      return std::unexpected(error(kinds::kCacheUnavailable, "Could not promote update package: " + os_error_text(errno)));
    }
    // Written after the rename, so the metadata does not name an installer that is not yet in
    // place.
    TRY_VOID(write_ready_metadata(directory, metadata));
    TRY_VOID(prune_update_cache(directory, name));
    return metadata;
  }();
  // The staging's failure is the answer; a part file that stays is removed by
  // the next check's clean-up before it downloads, which answers if it cannot.
  if (!staged) (void)evict_cache_entry(part);
  return staged;
}

tovemar::Expected<state::UpdaterStatusSnapshot, state::UpdaterCommandError> check_and_stage(const state::UpdaterStatusHolder& status,
                                                                          const fs::path& local_data,
                                                                          std::string_view running_version) {
  std::optional<state::UpdaterCommandError> rejection;
  {
    auto guard = TRY(begin_update_cache_operation(status, local_data, state::UpdaterOperation::Checking));
    const auto staged = load_staged_update(guard.directory(), running_version);
    const std::optional<state::UpdaterReadyPackage> pkg =
        staged ? std::optional(ready_package_of(*staged)) : std::nullopt;
    // An empty result means the command answers with a snapshot, even when an error was recorded
    // in the status; a value becomes the rejection.
    rejection = [&]() -> std::optional<state::UpdaterCommandError> {
      auto checker = build_update_checker(kCheckTimeout);
      if (!checker) {
        const std::string detail = redact_update_detail(checker.error());
        record_updater_error(*status, pkg, error_detail(kinds::kCheckFailed, detail));
        return error(kinds::kCheckFailed, "Could not build updater: " + detail);
      }
      auto checked = check_for_update(*checker);
      if (!checked) {
        // Being offline does not take away a package staged earlier: it is passed along and stays
        // ready to install.
        record_updater_error(*status, pkg, error_detail(kinds::kOffline, redact_update_detail(checked.error())));
        return std::nullopt;
      }
      if (!*checked) {
        set_updater_status(*status, "idle", pkg, std::nullopt);
        return std::nullopt;
      }
      const UpdateOffer& offer = **checked;
      if (staged) {
        const auto order = compare_versions(offer.version, staged->version);
        if (!order) {
          record_updater_error(*status, pkg, error_detail(kinds::kCheckFailed));
          return std::nullopt;
        }
        // An offer equal to or older than the staged package needs no download. With 1.3.0 staged
        // and 1.3.0 offered the order is 0, and the staged one stays ready.
        if (*order <= 0) {
          set_updater_status(*status, "idle", pkg, std::nullopt);
          return std::nullopt;
        }
      }
      // A staged package is already newer than the running version, and the offer newer than that,
      // so this stops an offer when nothing is staged; no ready package is lost by passing none.
      if (!is_newer_version(offer.version, running_version)) {
        set_updater_status(*status, "idle", std::nullopt, std::nullopt);
        return std::nullopt;
      }
      if (auto cleaned = clean_update_cache(guard.directory()); !cleaned) {
        record_updater_error(*status, pkg, error_detail(cleaned.error().kind));
        return cleaned.error();
      }
      // The clean-up has removed the earlier installer and its metadata, so from here on no
      // failure may report that package as ready.
      set_updater_status(*status, "downloading", std::nullopt, std::nullopt);
      auto download = [&] { return updater_download_package(guard.directory(), guard.lock(), offer); };
      // Two layers of failure come back: the outer one for an exception, the inner one for an
      // error the download returned.
      auto outcome = platform::detail::run_catching(download);
      if (!outcome) {
        record_updater_error(*status, std::nullopt, error_detail(kinds::kDownloadFailed));
        return download_failed("Update download task failed: " + outcome.error().description);
      }
      if (!*outcome) {
        record_updater_error(*status, std::nullopt, error_detail(outcome->error().kind));
        return outcome->error();
      }
      set_updater_status(*status, "idle", ready_package_of(**outcome), std::nullopt);
      return std::nullopt;
    }();
  }
  // The guard has ended the operation: the snapshot shows the settled phase.
  if (rejection) return std::unexpected(std::move(*rejection));
  return snapshot_updater_status(*status);
}

platform::BlockingJob<tovemar::Expected<state::UpdaterStatusSnapshot, state::UpdaterCommandError>> updater_check_and_stage(
    const platform::AppHandle& app) {
  using Outcome = tovemar::Expected<state::UpdaterStatusSnapshot, state::UpdaterCommandError>;
  auto status = app->state<state::AppRuntimeState>("AppRuntimeState")->updater_status;
  // The holder and the folder path are captured by value, so the job does not reach back into the
  // application from the pool.
  return {[status, local_data = app->folders().local_app_data]() -> Outcome {
            return check_and_stage(status, local_data, config::kVersion);
          },
          [](const platform::JoinError& e) -> Outcome {
            return std::unexpected(download_failed("Update download task failed: " + e.description));
          }};
}

}  // namespace tovemar::updater
