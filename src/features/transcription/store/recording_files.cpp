// Recording rows and recording files.
#include "features/transcription/store/recording_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <system_error>

#include "util/text.h"

namespace tovemar::transcription {

namespace fs = std::filesystem;

namespace {

// Adds no separator, so each context string has to end in its own ": ".
std::string with(std::string_view context, const db::DbError& e) { return std::string(context) + e.message; }

// Whether `inner` lies strictly below `outer`, component by component.
bool strictly_below(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  // Whole components are compared, not characters: "/r/rec2" is not below "/r/rec", though the
  // text starts the same. Links and ".." are not resolved here, so both paths must be canonical
  // already.
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  // Equal paths use up both sides together and give false, so the root itself never counts as
  // lying below the root.
  return i != inner.end();
}

std::uint32_t le32(const unsigned char* p) {
  // Each byte is widened before its shift; a plain unsigned char would become a signed int, and a
  // top byte of 0x80 or more shifted by 24 would not fit it. Bytes 10 27 00 00 (hex) give 10000.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// A lock file that could not be tried: held, unless the failure says there
// is no file at the name (any more).
CaptureLockProbe held_unless(bool gone) {
  CaptureLockProbe probe;
  if (!gone) probe.state = CaptureLockProbe::State::Held;
  return probe;
}

}  // namespace

fs::path recordings_root(const fs::path& app_data_dir) { return app_data_dir / "transcription" / "recordings"; }

CaptureLockProbe try_capture_lock(int dir_fd) {
  // Starts as Absent without a descriptor, so each early `return probe` below means that there is
  // no lock of ours at the name.
  CaptureLockProbe probe;
  // What stands at the name decides whether there is a lock at all; a file
  // of ours that cannot be opened, tested or looked at again may still be
  // held, and whoever asks must not take its recording for a crash's.
  struct stat named {};
  if (::fstatat(dir_fd, kCaptureLockFileName, &named, AT_SYMLINK_NOFOLLOW) != 0) return held_unless(errno == ENOENT);
  if (!S_ISREG(named.st_mode)) return probe;
  // O_NOFOLLOW turns a link put there since the first look into ELOOP, and O_NONBLOCK keeps the
  // open from hanging on a FIFO put there. O_CLOEXEC matters for the lock itself: a started
  // program that inherited the descriptor would keep the flock alive after we close ours.
  files::UniqueFd fd(::openat(dir_fd, kCaptureLockFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // Gone, or replaced by a link, since it was looked at.
  if (!fd.valid()) return held_unless(errno == ENOENT || errno == ELOOP);
  struct stat held {};
  // The type is checked again on the opened file, since the name may have changed hands between
  // the first look and the open. The device and inode read here also serve the comparison below.
  if (::fstat(fd.get(), &held) != 0) return held_unless(false);
  if (!S_ISREG(held.st_mode)) return probe;
  // flock belongs to the open file, not to the process, so a recording in this same process
  // conflicts here too. Every failure counts as held, not only a lock that is taken.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return held_unless(false);
  // A stop may have removed the file and let its lock go between our open and our flock. The lock
  // would then sit on a file without a name, which proves nothing about the folder, so the name is
  // looked up once more while the lock is held.
  if (::fstatat(dir_fd, kCaptureLockFileName, &named, AT_SYMLINK_NOFOLLOW) != 0) return held_unless(errno == ENOENT);
  // Device and inode together identify a file; if they differ, a new file has taken the name.
  // Returning closes `fd`, which lets go of the lock just taken.
  if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) return probe;
  probe.state = CaptureLockProbe::State::Taken;
  // The lock lives as long as this descriptor, so the caller has to keep the probe's `fd` for as
  // long as it relies on the lock.
  probe.fd = std::move(fd);
  return probe;
}

Result<TranscriptionRecordingRecord> transcription_recording_insert(db::Connection& conn,
                                                                    std::string_view workspace_id,
                                                                    std::string_view session_id,
                                                                    const TranscriptionRecordingRecord& r) {
  // Both identity checks and the name check come before the statement, so a refused record leaves
  // the existing row untouched.
  TRY(transcription_session_load(conn, workspace_id, session_id));
  if (r.workspace_id != workspace_id || r.session_id != session_id) {
    return fail(std::string(kRecordingSessionMismatch));
  }
  if (r.recording_dir_name) TRY(validate_recording_dir_name(*r.recording_dir_name));
  static constexpr std::string_view kContext = "DB transcription recording upsert failed: ";
  // The conflict is on the session id alone, and every other column is taken from the new record.
  // An absent optional therefore clears what the row held; a caller that wants to keep a value
  // must pass it again.
  auto stmt = conn.prepare(R"sql(
INSERT INTO transcription_recordings(session_id, workspace_id, recording_dir_name, audio_deleted_at, sample_rate,
  channels, bit_depth, duration_ms, bytes_written, capture_source, status, started_at, stopped_at, last_error)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)
ON CONFLICT(session_id) DO UPDATE SET
  workspace_id = excluded.workspace_id, recording_dir_name = excluded.recording_dir_name,
  audio_deleted_at = excluded.audio_deleted_at, sample_rate = excluded.sample_rate, channels = excluded.channels,
  bit_depth = excluded.bit_depth, duration_ms = excluded.duration_ms, bytes_written = excluded.bytes_written,
  capture_source = excluded.capture_source, status = excluded.status, started_at = excluded.started_at,
  stopped_at = excluded.stopped_at, last_error = excluded.last_error)sql");
  if (!stmt) return fail(with(kContext, stmt.error()));
  // Values are bound by position and must stay in the order of the column list, ?1 to ?14.
  if (auto b = stmt->bind_all(r.session_id, r.workspace_id, r.recording_dir_name, r.audio_deleted_at, r.sample_rate,
                              r.channels, r.bit_depth, r.duration_ms, r.bytes_written, r.capture_source, r.status,
                              r.started_at, r.stopped_at, r.last_error);
      !b) {
    return fail(with(kContext, b.error()));
  }
  if (auto run = stmt->run(); !run) return fail(with(kContext, run.error()));
  return r;
}

Status transcription_recording_set_last_error(db::Connection& conn, std::string_view workspace_id,
                                              std::string_view session_id, const std::optional<std::string>& error) {
  static constexpr std::string_view kContext = "DB transcription recording error update failed: ";
  // Both ids must match, so a session id paired with the wrong workspace changes nothing. The
  // numbered parameters let the error be bound last although it stands first in the text.
  auto stmt =
      conn.prepare("UPDATE transcription_recordings SET last_error = ?3 WHERE workspace_id = ?1 AND session_id = ?2");
  if (!stmt) return fail(with(kContext, stmt.error()));
  if (auto b = stmt->bind_all(workspace_id, session_id, error); !b) return fail(with(kContext, b.error()));
  if (auto run = stmt->run(); !run) return fail(with(kContext, run.error()));
  return {};
}

Result<std::string> validate_recording_dir_name(std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  const auto refused = [] { return fail(std::string(kInvalidRecordingDirName)); };
  // ".." is refused anywhere in the name, so "a..b" fails as well as "..".
  if (trimmed.empty() || trimmed == "." || trimmed.find("..") != std::string_view::npos) return refused();
  if (trimmed.find_first_of("/\\:") != std::string_view::npos) return refused();
  // A NUL would cut the name short in every system call.
  if (trimmed.find('\0') != std::string_view::npos) return refused();
  const fs::path as_path{std::string(trimmed)};
  // A last check by the path library's own parsing: whatever passed the character tests must still
  // be exactly one component.
  if (std::distance(as_path.begin(), as_path.end()) != 1) return refused();
  return std::string(trimmed);
}

Result<fs::path> transcription_capture_wav_path(const fs::path& root, std::string_view name) {
  const std::string trimmed = TRY(validate_recording_dir_name(name));
  const fs::path candidate = root / trimmed / "capture.wav";
  std::error_code ec;
  const auto status = fs::status(candidate, ec);
  // Any failure to look at the file is reported as a missing recording, as is a link whose target
  // is gone.
  if (ec || !fs::exists(status)) return fail(std::string(kRecordingMissing));
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return fail("Failed to verify transcription recordings root: " + ec.message());
  const fs::path canonical = fs::canonical(candidate, ec);
  if (ec) return fail("Failed to verify recording capture path: " + ec.message());
  // Built from the name as given, not the trimmed one. For " rec1 " the file found is
  // <root>/rec1/capture.wav, which differs from the expected <root>/ rec1 /capture.wav and is
  // refused. A link to another recording fails likewise, because its canonical path carries the
  // other folder's name.
  const fs::path expected = canonical_root / std::string(name) / "capture.wav";
  if (canonical == expected && fs::is_regular_file(canonical, ec)) return canonical;
  return fail(std::string(kInvalidRecordingDirName));
}

Result<std::optional<fs::path>> resolve_recording_dir_for_cleanup(const fs::path& root, std::string_view name) {
  const std::string trimmed = TRY(validate_recording_dir_name(name));
  const fs::path dir = root / trimmed;
  std::error_code ec;
  const auto link_status = fs::symlink_status(dir, ec);
  // Tested before `ec`, which may be set for a missing name too. The link itself is looked at, so
  // a dangling link does not count as missing; it fails in the canonical step below.
  if (link_status.type() == fs::file_type::not_found) return std::optional<fs::path>();
  if (ec) return fail("Failed to verify transcription recording directory before cleanup: " + ec.message());
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return fail("Failed to verify transcription recordings root before cleanup: " + ec.message());
  const fs::path canonical = fs::canonical(dir, ec);
  if (ec) return fail("Failed to verify transcription recording directory before cleanup: " + ec.message());
  if (!strictly_below(canonical, canonical_root) || !fs::is_directory(canonical, ec)) {
    return fail(std::string(kInvalidRecordingDirName));
  }
  return std::optional<fs::path>(canonical);
}

Status remove_recording_dir_beneath(const fs::path& app_data_dir, std::string_view name) {
  const std::string trimmed = TRY(validate_recording_dir_name(name));
  // The relative part is "transcription/recordings". Everything after this works from the opened
  // root descriptor, so renaming or replacing the root's path later cannot redirect the removal.
  auto root = files::open_folder_beneath(app_data_dir, recordings_root(app_data_dir).lexically_relative(app_data_dir));
  if (!root) {
    // Without a root there is no folder to remove, so repeating a clean-up succeeds.
    if (root.error() == std::errc::no_such_file_or_directory) return {};
    if (root.error() == std::errc::too_many_symbolic_link_levels || root.error() == std::errc::not_a_directory) {
      return fail(std::string(kInvalidRecordingDirName));
    }
    return fail("Failed to verify transcription recordings root before cleanup: " + root.error().message());
  }
  struct stat st {};
  if (::fstatat(root->get(), trimmed.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail("Failed to verify transcription recording directory before cleanup: " + files::last_errno().message());
  }
  // The look above did not follow links, so a link to a directory shows up as a link and is
  // refused here.
  if (!S_ISDIR(st.st_mode)) return fail(std::string(kInvalidRecordingDirName));
  if (const auto ec = files::remove_entry_at(root->get(), trimmed)) {
    return fail("Failed to remove transcription recording directory: " + ec.message());
  }
  return {};
}

std::optional<double> is_valid_wav_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<unsigned char> head(65536);
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  if (in.bad()) return std::nullopt;
  // A file shorter than the buffer ends the read with eof and fail set but not bad, so the count
  // read decides how much of `head` is valid.
  const std::size_t n = static_cast<std::size_t>(in.gcount());
  // The 12-byte RIFF/WAVE header and one 8-byte chunk header are the least that can be walked.
  if (n < 20) return std::nullopt;
  const auto tag = [&](std::size_t at, std::string_view t) {
    return at + 4 <= n && std::string_view(reinterpret_cast<const char*>(head.data() + at), 4) == t;
  };
  if (!tag(0, "RIFF") || !tag(8, "WAVE")) return std::nullopt;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;
  bool have_fmt = false;
  std::optional<std::uint32_t> data_size;
  std::size_t at = 12;
  while (at + 8 <= n) {
    const std::uint32_t size = le32(head.data() + at + 4);
    const std::size_t body = at + 8;
    // The format fields read lie within the first 16 bytes of the body: channels at 2, sample rate
    // at 4, bits per sample at 14. All 16 must be within the bytes read.
    if (tag(at, "fmt ") && size >= 16 && body + 16 <= n) {
      channels = le16(head.data() + body + 2);
      rate = le32(head.data() + body + 4);
      bits = le16(head.data() + body + 14);
      have_fmt = true;
    } else if (tag(at, "data")) {
      // The declared size counts, also beyond the bytes read.
      data_size = size;
      // If the data chunk comes first, the walk goes on to look for the format chunk behind it.
      if (have_fmt) break;
    }
    // Chunks are padded to an even length: a size of 5 moves on by 6. The sum is made in 64 bits,
    // so a huge declared size cannot wrap round and send the walk backwards.
    const std::uint64_t next = static_cast<std::uint64_t>(body) + size + (size % 2);
    if (next > n) break;
    at = static_cast<std::size_t>(next);
  }
  // Zero values are refused because they would make the divisor below zero. A data size of 0 is
  // accepted and gives a length of 0 seconds.
  if (!have_fmt || !data_size || channels == 0 || rate == 0 || bits == 0) return std::nullopt;
  // 16 bits, 16000 Hz and one channel make 2 * 16000 * 1 = 32000 bytes a second, so 64000 data
  // bytes last 2 seconds.
  const double bytes_per_second = (static_cast<double>(bits) / 8.0) * rate * channels;
  return static_cast<double>(*data_size) / bytes_per_second;
}

}  // namespace tovemar::transcription
