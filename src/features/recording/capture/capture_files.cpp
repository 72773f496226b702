/*
 * Builds a recording's folder, holds its lock, appends captured samples to capture.wav and keeps
 * capture.meta.json in step. A start makes the locked folder first; the writer is then created in
 * an open folder descriptor and lives on as shared state behind a mutex. Samples pass through
 * write_captured_samples, which holds that mutex while it appends, counts and periodically
 * refreshes the header and metadata. Functions that take the writer by plain reference lock
 * nothing themselves, so a caller sharing it must already hold the mutex. Failures travel as text:
 * either a fixed key or a prefix followed by the system's message.
 */
#include "features/recording/capture/capture_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>

#include "json/json.h"
#include "features/transcription/store/cleanup_journal.h"
#include "features/transcription/store/recording_files.h"
#include "util/os_error.h"

namespace tovemar::recording {
namespace {

// Taking errno by value matters: it is read before the string is built, so an allocation in here
// cannot change the error reported.
std::string with_os(std::string_view prefix, int errnum) { return std::string(prefix) + os_error_text(errnum); }
std::string with_os(std::string_view prefix, const std::error_code& ec) {
  return std::string(prefix) + os_error_text(ec);
}

// Shifting instead of copying memory gives low byte first on any host, as WAV needs: a 16-bit 2
// becomes the bytes 02 00.
template <class T>
std::string le_bytes(T v) {
  std::string out(sizeof(T), '\0');
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF);
  return out;
}

// An empty function falls back to the real steady clock, which changes to the wall clock do not
// move.
std::chrono::steady_clock::time_point monotonic_now(const MonotonicNow& now) {
  return now ? now() : std::chrono::steady_clock::now();
}

constexpr std::string_view kDirRemoveFailed = "Failed to remove recording directory: ";
constexpr std::string_view kLockWriteFailed = "Failed to write recording lock: ";
constexpr std::string_view kLockRemoveFailed = "Failed to remove recording lock: ";
// How often a start makes its capture.lock again after another process's
// start-up removed it in the instant between its creation and its lock.
constexpr int kLockCreateAttempts = 3;

// The test compares against max - b because a + b itself would already have wrapped.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// Whatever reason the shared validator gives is replaced by this feature's single error key.
Result<std::string> validate_capture_dir_name(std::string_view name) {
  auto checked = transcription::validate_recording_dir_name(name);
  if (!checked) return fail(std::string(kInvalidRecordingDir));
  return checked;
}

// Only builds paths and touches no disk. The folder part comes from the validated name, so later
// steps should use paths.dir and not the raw name.
Result<RecordingPaths> recording_paths(const std::filesystem::path& root, std::string_view name) {
  const auto dir_name = TRY(validate_capture_dir_name(name));
  RecordingPaths paths;
  paths.dir = root / dir_name;
  paths.wav = paths.dir / kCaptureWavName;
  paths.meta = paths.dir / kCaptureMetaName;
  paths.lock = paths.dir / kCaptureLockName;
  return paths;
}

namespace {

// The writer's steps once capture.wav is open (and created or truncated).
Result<RecordingCaptureWriter> start_capture_wav_writer(files::UniqueFd fd, files::UniqueFd meta_dir,
                                                        std::string session_id, std::string workspace_id,
                                                        std::filesystem::path meta_path,
                                                        std::uint32_t sample_rate, std::uint16_t channels,
                                                        std::int64_t started_at, MonotonicNow now) {
  // The product is widened to 64 bits so it cannot wrap before the test. The limits keep the later
  // fields in range: rate * channels * 2 is at most 4294967294, which fits the 32-bit byte rate,
  // and 32767 channels give a block align of 65534, which fits 16 bits.
  if (std::uint64_t{sample_rate} * channels > 2147483647ULL || channels > 32767) {
    return fail(std::string(kInvalidFormat));
  }
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) return fail(with_os("Failed to seek WAV header: ", errno));
  const std::uint32_t byte_rate = sample_rate * channels * 2;
  // The order is the file layout, 44 bytes in all. patch_wav_header relies on it by fixed offset:
  // the RIFF size sits at 4 and the data size at 40, so inserting or resizing a field here means
  // changing it too. For 48000 Hz stereo the byte rate is 192000 and the block align 4.
  const std::array<std::pair<std::string, std::string_view>, 12> fields{{
      {"RIFF", "Failed to write WAV RIFF header: "},
      {le_bytes<std::uint32_t>(0xFFFFFFFFu), "Failed to write WAV RIFF size: "},
      {"WAVEfmt ", "Failed to write WAV fmt header: "},
      {le_bytes<std::uint32_t>(16), "Failed to write WAV fmt size: "},
      {le_bytes<std::uint16_t>(1), "Failed to write WAV format tag: "},
      {le_bytes<std::uint16_t>(channels), "Failed to write WAV channels: "},
      {le_bytes<std::uint32_t>(sample_rate), "Failed to write WAV sample rate: "},
      {le_bytes<std::uint32_t>(byte_rate), "Failed to write WAV byte rate: "},
      {le_bytes<std::uint16_t>(static_cast<std::uint16_t>(channels * 2)), "Failed to write WAV block align: "},
      {le_bytes<std::uint16_t>(16), "Failed to write WAV bit depth: "},
      {"data", "Failed to write WAV data header: "},
      {le_bytes<std::uint32_t>(0xFFFFFFFFu), "Failed to write WAV data size: "},
  }};
  for (const auto& [bytes, message] : fields) {
    if (auto ec = files::write_all(fd.get(), bytes)) return fail(with_os(message, ec));
  }
  if (::lseek(fd.get(), 0, SEEK_CUR) < 0) return fail(with_os("Failed to seek WAV end: ", errno));
  RecordingCaptureWriter w;
  w.session_id = std::move(session_id);
  w.workspace_id = std::move(workspace_id);
  w.sample_rate = sample_rate;
  w.channels = channels;
  w.started_at = started_at;
  w.meta_path = std::move(meta_path);
  w.meta_dir = std::move(meta_dir);
  w.wav_file = std::move(fd);
  w.now = std::move(now);
  // Reads w.now because the parameter was just moved from. The five-second refresh period counts
  // from here, and the first metadata is written before any sample, so a folder that cannot take
  // it fails the start.
  w.last_meta_write_at = monotonic_now(w.now);
  TRY_VOID(write_capture_meta(w));
  return w;
}

}  // namespace

Result<RecordingCaptureWriter> create_capture_wav_writer_in(int dir_fd, std::string session_id,
                                                            std::string workspace_id, std::filesystem::path meta_path,
                                                            std::uint32_t sample_rate, std::uint16_t channels,
                                                            std::int64_t started_at, MonotonicNow now) {
  files::UniqueFd fd(::openat(dir_fd, kCaptureWavName, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(with_os("Failed to create recording WAV: ", errno));
  // A duplicate descriptor lets the writer go on rewriting its metadata after the caller has
  // closed dir_fd.
  files::UniqueFd meta_dir(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!meta_dir.valid()) return fail(with_os("Failed to create recording WAV: ", errno));
  return start_capture_wav_writer(std::move(fd), std::move(meta_dir), std::move(session_id), std::move(workspace_id),
                                  std::move(meta_path), sample_rate, channels, started_at, std::move(now));
}

// Initialised by position, so the order must follow the fields of RecordingCaptureMeta. The
// duration is worked out anew from the byte count on each call and is not stored in the writer.
RecordingCaptureMeta capture_meta_of(const RecordingCaptureWriter& w) {
  return RecordingCaptureMeta{w.session_id,       w.workspace_id,     w.status,     w.sample_rate,
                              w.channels,         w.bit_depth,        w.bytes_written, w.non_zero_samples,
                              w.peak_sample_level, capture_duration_ms(w), w.started_at, w.stopped_at,
                              w.last_error,       w.pause_spans};
}

Status write_capture_meta(const RecordingCaptureWriter& w) {
  // Serialised before the file is opened, because O_TRUNC empties it: a serialising failure leaves
  // the previous metadata whole.
  auto text = json::to_pretty_text(capture_meta_of(w), 2);
  if (!text) return fail("Failed to serialize recording metadata: " + text.error());
  files::UniqueFd fd(
      ::openat(w.meta_dir.get(), kCaptureMetaName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(with_os("Failed to write recording metadata: ", errno));
  if (auto ec = files::write_all(fd.get(), *text)) return fail(with_os("Failed to write recording metadata: ", ec));
  return {};
}

// Derives length from the bytes written, not from the clock, so time spent paused adds nothing.
// With 16-bit stereo at 48000 Hz a frame is 4 bytes, so 192000 bytes are 48000 frames, or 1000 ms.
// A trailing partial frame is dropped by the integer division, and a zero frame size or rate gives
// 0.
std::int64_t capture_duration_ms(const RecordingCaptureWriter& w) {
  const std::uint64_t frame_size = std::uint64_t{w.bit_depth / 8u} * w.channels;
  if (frame_size == 0 || w.sample_rate == 0) return 0;
  const std::uint64_t frames = w.bytes_written / frame_size;
  const double ms = std::round(static_cast<double>(frames) / static_cast<double>(w.sample_rate) * 1000.0);
  if (std::isnan(ms)) return 0;
  // As a double this literal rounds up to 2^63, the first value an int64 cannot hold, so >= is
  // needed to keep the cast below defined.
  if (ms >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(ms);
}

// Opens a pause span with no end yet; a second pause while paused is refused, so spans do not
// nest. The writer changes first because write_capture_meta serialises it as it stands, and the
// change stays even if that write fails.
Status begin_capture_pause(RecordingCaptureWriter& w, std::int64_t paused_at) {
  if (w.status == "paused") return fail(std::string(kNotRecording));
  w.status = "paused";
  w.pause_spans.push_back(RecordingPauseSpan{paused_at, std::nullopt});
  return write_capture_meta(w);
}

// The RIFF size counts everything after its own field: 44 header bytes less the first 8 leaves 36,
// so 1000 data bytes store 1036 at offset 4 and 1000 at offset 40. The size limit is tested before
// any write, so data too large leaves the header as it was.
Status patch_wav_header(int fd, std::uint64_t data_bytes) {
  if (data_bytes > kMaxWavDataBytes) return fail(std::string(kWavTooLarge));
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  if (end < 0) return fail(with_os("Failed to read WAV end: ", errno));
  if (::lseek(fd, 4, SEEK_SET) < 0) return fail(with_os("Failed to seek WAV RIFF size: ", errno));
  if (auto ec = files::write_all(fd, le_bytes<std::uint32_t>(static_cast<std::uint32_t>(data_bytes + 36)))) {
    return fail(with_os("Failed to patch WAV RIFF size: ", ec));
  }
  if (::lseek(fd, 40, SEEK_SET) < 0) return fail(with_os("Failed to seek WAV data size: ", errno));
  if (auto ec = files::write_all(fd, le_bytes<std::uint32_t>(static_cast<std::uint32_t>(data_bytes)))) {
    return fail(with_os("Failed to patch WAV data size: ", ec));
  }
  // Samples are appended at the current position. The last patch leaves it at 44, so without this
  // seek the next buffer would overwrite the start of the audio.
  if (::lseek(fd, end, SEEK_SET) < 0) return fail(with_os("Failed to seek WAV end after patch: ", errno));
  return {};
}

std::string lock_document_text(const RecordingLockDocument& doc) {
  // Ids are valid UTF-8 text, so writing cannot fail.
  return json::to_text(doc).value_or(std::string());
}

tovemar::Expected<files::UniqueFd, std::error_code> open_recordings_root(const std::filesystem::path& data,
                                                                     const std::filesystem::path& root) {
  const auto failed = [](int e) { return std::unexpected(std::error_code(e, std::generic_category())); };
  // A purely lexical comparison that reads no disk. For data /d and root /d/a/b it yields a/b, and
  // the loop then makes and opens a, then b inside it. Equal paths yield ".", which the loop
  // skips, so the data folder itself is returned.
  const std::filesystem::path relative = root.lexically_relative(data);
  if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") return failed(EINVAL);
  auto fd = files::open_folder_beneath(data, {});
  if (!fd) return std::unexpected(fd.error());
  for (const auto& part : relative) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    // mkdirat never follows a link at the name: one there answers EEXIST,
    // and the open below refuses it.
    if (::mkdirat(fd->get(), name.c_str(), 0700) != 0 && errno != EEXIST) return failed(errno);
    // The child is opened through its parent's descriptor, so the parent is given up only once the
    // child is open.
    auto next = files::open_subfolder(fd->get(), name);
    if (!next) return std::unexpected(next.error());
    fd = std::move(next);
  }
  return std::move(*fd);
}

Result<LockedCaptureDir> create_capture_dir_and_lock(const std::filesystem::path& data,
                                                     const std::filesystem::path& root, std::string_view name,
                                                     std::string_view workspace_id, std::string_view session_id,
                                                     std::int64_t started_at) {
  auto paths = TRY(recording_paths(root, name));
  auto root_fd = open_recordings_root(data, root);
  if (!root_fd) return fail(with_os(kRecordingDirCreateFailed, root_fd.error()));
  // Let go when this returns, once the new folder holds its locked file.
  if (const auto held = transcription::hold_root_for_new_folder(root_fd->get()); !held) {
    return fail(std::string(kRecordingDirCreateFailed) + held.error());
  }
  // Taken from the validated path, since the raw name may carry spaces that validation trimmed.
  const std::string dir_name = paths.dir.filename().native();
  // An existing folder is accepted and reused; whether it is really a folder is settled by the
  // open below.
  if (::mkdirat(root_fd->get(), dir_name.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(with_os(kRecordingDirCreateFailed, errno));
  }
  auto dir = files::open_subfolder(root_fd->get(), dir_name);
  if (!dir) return fail(with_os(kRecordingDirCreateFailed, dir.error()));
  const auto doc = lock_document_text({std::string(session_id), started_at, std::string(workspace_id)});
  // Another process's start-up may lock the new file in the instant before
  // this one does, find no recording behind it and remove it, all before our
  // lock is granted: the name must still lead to the locked file, or the file
  // is made again.
  for (int attempt = 0; attempt < kLockCreateAttempts; ++attempt) {
    // Opened without O_TRUNC, since until the lock is granted the content may belong to another
    // holder.
    files::UniqueFd fd(::openat(dir->get(), kCaptureLockName, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return fail(with_os(kLockWriteFailed, errno));
    // Waits as long as another process holds the lock; a signal that interrupts the wait only
    // starts it again.
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return fail(with_os(kLockWriteFailed, errno));
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) != 0) return fail(with_os(kLockWriteFailed, errno));
    if (::fstatat(dir->get(), kCaptureLockName, &named, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fail(with_os(kLockWriteFailed, errno));
    }
    // held describes the file that is locked, named the one the name leads to now. If the locked
    // file is inode 10 and the name now leads to inode 11, the lock guards a file others can no
    // longer find, so the attempt closes it and starts over.
    if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) continue;
    // A file already at the name is replaced, only once it is ours.
    if (::ftruncate(fd.get(), 0) != 0) return fail(with_os(kLockWriteFailed, errno));
    if (auto write_ec = files::write_all(fd.get(), doc)) return fail(with_os(kLockWriteFailed, write_ec));
    return LockedCaptureDir{std::move(paths), std::move(fd), std::move(*dir)};
  }
  // Reached when each attempt lost its file to a removal. No system call failed last, so ENOENT is
  // supplied as the reason.
  return fail(with_os(kLockWriteFailed, ENOENT));
}

// Only the name goes: a descriptor still open on the file keeps its lock until it closes.
Status remove_recording_lock_in(int dir_fd) {
  if (::unlinkat(dir_fd, kCaptureLockName, 0) != 0 && errno != ENOENT) return fail(with_os(kLockRemoveFailed, errno));
  return {};
}

Status remove_recording_dir_in(int root_fd, std::string_view name) {
  // Must come before the removal, which takes the whole folder: a name that is not one plain
  // component never reaches it.
  const auto dir_name = TRY(validate_capture_dir_name(name));
  if (const auto ec = files::remove_entry_at(root_fd, dir_name)) return fail(with_os(kDirRemoveFailed, ec));
  return {};
}

// Scales to the full 16-bit range: -128 becomes -32768 and 127 becomes 32512.
std::int16_t sample_from_i8(std::int8_t x) { return static_cast<std::int16_t>(x * 256); }
std::int16_t sample_from_i16(std::int16_t x) { return x; }
// Division truncates toward zero, where a right shift would round down: -65535 gives 0, not -1.
std::int16_t sample_from_i32(std::int32_t x) { return static_cast<std::int16_t>(x / 65536); }
// Unsigned formats are centred on their midpoint, so 128 is silence and gives 0, while 0 gives
// -32768.
std::int16_t sample_from_u8(std::uint8_t x) { return static_cast<std::int16_t>((static_cast<int>(x) - 128) * 256); }
std::int16_t sample_from_u16(std::uint16_t x) { return static_cast<std::int16_t>(static_cast<int>(x) - 32768); }
// The subtraction is done in 64 bits because its result can be negative: 0 gives -32768 and
// 4294967295 gives 32767.
std::int16_t sample_from_u32(std::uint32_t x) {
  return static_cast<std::int16_t>((static_cast<std::int64_t>(x) - 2147483648LL) / 65536);
}
// NaN is taken out first, since clamp would let it through and casting it to an integer is
// undefined. Scaling by 32767 is symmetric, so -1.0 gives -32767, and 0.5 gives 16384 after
// rounding.
std::int16_t sample_from_f32(float x) {
  if (std::isnan(x)) return 0;
  const float scaled = std::round(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}
std::int16_t sample_from_f64(double x) {
  if (std::isnan(x)) return 0;
  const double scaled = std::round(std::clamp(x, -1.0, 1.0) * 32767.0);
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
}

// The latest error wins, replacing any text stored before it.
void record_stream_error(RecordingCaptureControl& control, std::string text) {
  auto guard = control.stream_error.lock();
  if (!guard) return;
  **guard = std::move(text);
}

// Locks the writer first and, on a write failure, the control's stream error inside it. Code that
// holds the stream error must therefore not wait for the writer, or the two could deadlock. A
// poisoned writer is not written to; the capture is asked to stop instead.
void write_captured_samples(PoisonableMutex<RecordingCaptureWriter>& writer, RecordingCaptureControl& control,
                            std::atomic<bool>& stop_requested, std::span<const std::int16_t> samples) {
  auto guard = writer.lock();
  if (!guard) {
    record_stream_error(control, std::string(kWriterUnavailable));
    stop_requested.store(true);
    return;
  }
  if (samples.empty()) return;
  RecordingCaptureWriter& w = **guard;
  std::string bytes;
  bytes.reserve(samples.size() * 2);
  for (const std::int16_t s : samples) {
    if (s != 0) w.non_zero_samples = saturating_add(w.non_zero_samples, 1);
    // Negated as an int, since 32768 does not fit an int16, then capped so that -32768 counts as
    // 32767, the same peak as the loudest positive sample.
    const auto level = static_cast<std::uint16_t>(s >= 0 ? s : std::min(-static_cast<int>(s), 32767));
    if (level > w.peak_sample_level) w.peak_sample_level = level;
    // Low byte first, as the WAV data needs: -2 is stored as FE FF.
    bytes.push_back(static_cast<char>(static_cast<std::uint16_t>(s) & 0xFF));
    bytes.push_back(static_cast<char>(static_cast<std::uint16_t>(s) >> 8));
  }
  std::optional<std::string> error;
  if (auto ec = files::write_all(w.wav_file.get(), bytes)) {
    error = with_os("Failed to write recording samples: ", ec);
  } else {
    // Counted only after the whole buffer was written, so the header and metadata do not claim
    // bytes from a failed write.
    w.bytes_written = saturating_add(w.bytes_written, bytes.size());
    const auto now = monotonic_now(w.now);
    // Checked only when samples arrive, so nothing is refreshed during a pause. The time moves on
    // only if both the header and the metadata were written.
    if (now - w.last_meta_write_at >= std::chrono::seconds(5)) {
      auto refreshed = patch_wav_header(w.wav_file.get(), w.bytes_written);
      if (refreshed) refreshed = write_capture_meta(w);
      if (refreshed) {
        w.last_meta_write_at = now;
      } else {
        error = refreshed.error();
      }
    }
  }
  if (error) {
    // Kept in the writer too, so the next write_capture_meta puts it in capture.meta.json; nothing
    // here rewrites that file.
    w.last_error = *error;
    record_stream_error(control, *error);
    stop_requested.store(true);
  }
}

}  // namespace tovemar::recording
