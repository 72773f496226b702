#include "features/recording/capture/startup_repair.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cerrno>
#include <limits>
#include <optional>

#include "db/active_database.h"
#include "features/recording/capture/capture_files.h"
#include "features/recording/capture/recording_rows.h"
#include "util/files.h"
#include "util/os_error.h"
#include "util/text.h"
#include "util/time.h"

namespace tovemar::recording {

namespace fs = std::filesystem;

std::int64_t repaired_duration_ms(std::uint64_t data_bytes, std::int64_t sample_rate, std::int64_t channels,
                                  std::int64_t bit_depth) {
  if (sample_rate <= 0) return 0;
  const std::uint64_t frame_channels = channels < 2 ? 1 : static_cast<std::uint64_t>(channels);
  const std::uint64_t sample_bytes = (bit_depth < 9 ? 8 : static_cast<std::uint64_t>(bit_depth)) / 8;
  const std::uint64_t frame_bytes = frame_channels * sample_bytes;
  const std::uint64_t frames = data_bytes / frame_bytes;
  const double ms = std::round(static_cast<double>(frames) / static_cast<double>(sample_rate) * 1000.0);
  if (!(ms < 9223372036854775807.0)) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(ms);
}

namespace {

struct OrphanRow {
  std::string session_id;
  std::string workspace_id;
  std::int64_t sample_rate = 0;
  std::int64_t channels = 0;
  std::int64_t bit_depth = 0;
  std::string status;
};

Result<std::optional<OrphanRow>> find_recording_row(db::Connection& conn, const std::string& dir_name) {
  static constexpr std::string_view kContext = "DB recording orphan lookup failed: ";
  auto stmt = conn.prepare(
      "SELECT session_id, workspace_id, sample_rate, channels, bit_depth, status FROM transcription_recordings "
      "WHERE recording_dir_name = ?1");
  if (!stmt) return fail(std::string(kContext) + stmt.error().message);
  if (auto b = stmt->bind(1, dir_name); !b) return fail(std::string(kContext) + b.error().message);
  const auto row = stmt->step();
  if (!row) return fail(std::string(kContext) + row.error().message);
  if (!*row) return std::optional<OrphanRow>();
  auto session = stmt->get_text(0);
  auto workspace = stmt->get_text(1);
  auto rate = stmt->get_i64(2);
  auto channels = stmt->get_i64(3);
  auto depth = stmt->get_i64(4);
  auto status = stmt->get_text(5);
  for (const db::DbError* e : {session ? nullptr : &session.error(), workspace ? nullptr : &workspace.error(),
                               rate ? nullptr : &rate.error(), channels ? nullptr : &channels.error(),
                               depth ? nullptr : &depth.error(), status ? nullptr : &status.error()}) {
    if (e != nullptr) return fail(std::string(kContext) + e->message);
  }
  return std::optional<OrphanRow>(OrphanRow{*session, *workspace, *rate, *channels, *depth, *status});
}

// The data length on disk; the header is patched when capture.wav holds one.
// Only a regular file at the name is ours to write: anything else there (a
// link, a FIFO) is left alone and counts as no samples.
Result<std::uint64_t> patch_found_wav(int dir_fd) {
  struct stat st {};
  if (::fstatat(dir_fd, kCaptureWavName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return std::uint64_t{0};
  }
  if (st.st_size < 44) return std::uint64_t{0};
  files::UniqueFd fd(::openat(dir_fd, kCaptureWavName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    // Replaced by a link, or removed, since it was looked at.
    if (errno == ELOOP || errno == ENOENT) return std::uint64_t{0};
    return fail("Failed to open WAV for repair: " + os_error_text(errno));
  }
  if (::fstat(fd.get(), &st) != 0) return fail("Failed to read WAV metadata for repair: " + os_error_text(errno));
  if (!S_ISREG(st.st_mode) || st.st_size < 44) return std::uint64_t{0};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  TRY_VOID(patch_wav_header(fd.get(), size - 44));
  return size - 44;
}

// One folder whose lock no process holds. A recording whose row says how
// its capture ended ("stopped" or "aborted") was ended by its stop (or by an
// earlier repair), and its lock is what the stop could not remove: what
// became of its session is its job's, or the interrupted-job pass's, to
// say, so its rows and files stay as they are and only the lock goes. Any
// other is a crash's: header patched, row aborted, session failed, lock
// removed last, so a folder whose repair fails is repaired again next time.
Status repair_folder(db::Connection& conn, int dir_fd, const std::string& name) {
  const auto row = TRY(find_recording_row(conn, name));
  if (row && (row->status == "stopped" || row->status == "aborted")) return remove_recording_lock_in(dir_fd);
  const std::uint64_t data_bytes = TRY(patch_found_wav(dir_fd));
  const std::int64_t repaired_at = time::now_millis();
  if (row) {
    const std::string error(kAbortedOnStartup);
    TRY_VOID(update_recording_row(conn, row->workspace_id, row->session_id, "aborted",
                                  repaired_duration_ms(data_bytes, row->sample_rate, row->channels, row->bit_depth),
                                  data_bytes, repaired_at, error));
    TRY_VOID(recording_mark_session_failed(conn, row->workspace_id, row->session_id, error, repaired_at));
  }
  return remove_recording_lock_in(dir_fd);
}

}  // namespace

Status repair_recordings_on_startup(db::DatabaseState& database, const fs::path& root) {
  auto root_fd = open_recordings_root(database.app_data_dir, root);
  if (!root_fd) return fail("Failed to prepare recording root: " + os_error_text(root_fd.error()));
  auto conn = TRY(db::open_active_database(database));
  // A folder that cannot be repaired does not hold up the others: each is
  // named with its failure, and the next start-up tries it again.
  std::string failures;
  for (const auto& name : files::folder_entry_names(root_fd->get())) {
    if (!text::is_valid_utf8(name) || !validate_capture_dir_name(name)) continue;
    // A link, or anything that is no folder, is passed by.
    auto dir = files::open_subfolder(root_fd->get(), name);
    if (!dir) continue;
    // Only a lock no recording holds any more is left over. Held until the
    // lock file is gone, so no start-up of another process repairs the same
    // folder meanwhile.
    const auto lock = try_capture_lock(dir->get());
    if (lock.state != CaptureLockProbe::State::Taken) continue;
    if (auto repaired = repair_folder(conn, dir->get(), name); !repaired) {
      failures += (failures.empty() ? "recording " : "; recording ") + name + ": " + repaired.error();
    }
  }
  if (!failures.empty()) return fail(std::move(failures));
  return {};
}

}  // namespace tovemar::recording
