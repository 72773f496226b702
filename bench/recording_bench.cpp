// The recording's sample path: buffers of a 48 kHz stereo float stream
// converted to 16-bit and appended through the WAV writer (counters, peak,
// the 5-second metadata refresh), against writing the same bytes straight to
// a file, in the same run. Both write 20,000 buffers of 10 ms.
//
// The status and the resume of a running recording whose scripted
// microphone delivers a 10 ms buffer every 10 ms, so the sample callback
// takes the writer's lock beside the commands as a real device would: each
// command whole (workspace guard, access check, its own connection, the row
// written and read back with the live counters), beside the raw operation
// they are built around, the row's UPDATE and the status SELECT on one raw
// sqlite3 handle opened once. The resume's pause is made outside the timing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_guard.h"
#include "db/active_database.h"
#include "db/database_state.h"
#include "db_setup/schema.h"
#include "features/recording/capture/capture_files.h"
#include "features/recording/commands/recording_commands.h"
#include "platform/audio_synthetic.h"
#include "state/runtime_state.h"
#include "util/files.h"

namespace {

using namespace tovemar;
// Times a recording's audio path and its commands, each beside the bare write or SQL it wraps. The
// two append benchmarks build the same 1920-byte sine buffer and push it in a loop, one through
// the sample conversion and the locked writer, the other straight to a descriptor. The three row
// benchmarks share one recording, held by a function-local static that starts it on first use.
// Each pass of the resume benchmark pauses that recording and sets it going again, so the next
// user still finds it running.
constexpr std::size_t kFrames = 480;
constexpr std::size_t kChannels = 2;
// Fixed so that both append benchmarks write the same amount: 480 frames x 2 channels x 2 bytes is
// 1920 bytes a buffer, or 38.4 MB and 200 seconds of audio over 20,000 buffers.
constexpr int kBuffers = 20'000;

std::filesystem::path bench_dir() {
  char pattern[] = "/tmp/tovemar-recording-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

std::vector<float> input_buffer() {
  std::vector<float> out(kFrames * kChannels);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = 0.5F * std::sin(static_cast<float>(i) * 0.01F);
  return out;
}

void BM_RecordingSamplePath(benchmark::State& state) {
  const auto dir = bench_dir();
  const files::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) throw std::runtime_error("open failed");
  auto created =
      recording::create_capture_wav_writer_in(folder.get(), "s", "default", dir / "capture.meta.json", 48000, kChannels, 1);
  if (!created) throw std::runtime_error(created.error());
  PoisonableMutex<recording::RecordingCaptureWriter> writer(lock_ranks::kRecordingWriter, std::move(*created));
  recording::RecordingCaptureControl control;
  std::atomic<bool> stop{false};
  const auto input = input_buffer();
  std::vector<std::int16_t> samples(input.size());
  for (auto _ : state) {
    // The conversion is inside the timed loop, into a vector sized beforehand. The raw benchmark
    // converts before its loop, so this work counts only here.
    for (std::size_t i = 0; i < input.size(); ++i) samples[i] = recording::sample_from_f32(input[i]);
    recording::write_captured_samples(writer, control, stop, samples);
  }
  // Nothing in this function sets the flag, so a true value came from the writing, and one look
  // after the loop covers all the buffers.
  if (stop.load()) throw std::runtime_error("the writer failed");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(samples.size() * 2));
  std::filesystem::remove_all(dir);
}
TOVEMAR_BENCHMARK(BM_RecordingSamplePath)->Iterations(kBuffers);

void BM_RawAppendSameBytes(benchmark::State& state) {
  const auto dir = bench_dir();
  files::UniqueFd fd(::open((dir / "raw.pcm").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) throw std::runtime_error("open failed");
  const auto input = input_buffer();
  std::string bytes(input.size() * 2, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Each value is laid down low byte first, as WAV data is. Sample 1 is 0.5 x sin(0.01), about
    // 0.005, which scales to 163.8 and rounds to 164, or 0x00A4, stored as A4 then 00.
    const auto v = static_cast<std::int16_t>(std::lround(input[i] * 32767.0F));
    bytes[2 * i] = static_cast<char>(v & 0xFF);
    bytes[2 * i + 1] = static_cast<char>((v >> 8) & 0xFF);
  }
  for (auto _ : state) {
    if (files::write_all(fd.get(), bytes)) throw std::runtime_error("write failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
  std::filesystem::remove_all(dir);
}
TOVEMAR_BENCHMARK(BM_RawAppendSameBytes)->Iterations(kBuffers);

// A recording started on a fresh database, for the whole run; stopped and
// its folder removed at exit, whichever benchmarks ran.
struct RunningRecording {
  // Members are initialised in the order they are declared, so folder exists before path is built
  // from it, and both before db. The body's order matters too: the schema is put on the file, the
  // preparation function installed, the database opened, and only then is a recording started on
  // it.
  RunningRecording() : folder(bench_dir()), path(folder / "tovemar.sqlite3"), db(folder, path) {
    if (auto made = db_setup::migrate_schema(path, false); !made) throw std::runtime_error(made.error());
    db::install_database_preparation(db_setup::prepare_database_file);
    if (auto first = db::open_active_database(db); !first) throw std::runtime_error(first.error());
    recordings.recordings_root = folder / "transcription" / "recordings";
    // One hour is 172,800,000 frames, or 360,000 buffers of 480, so at one buffer every 10 ms the
    // source lasts an hour of real time.
    platform::audio::SyntheticDevice mic{.name = "bench mic",
                                         .config = {2, 48000, platform::audio::SampleFormat::F32},
                                         .silence_frames = 48000ULL * 3600,
                                         .frames_per_buffer = 480,
                                         .paced = true};
    recordings.audio_host = platform::audio::make_synthetic_host({{mic}, 0, std::nullopt});
    auto started = recording::recording_start(db, runtime, recordings, "default", std::nullopt, std::nullopt);
    if (!started) throw std::runtime_error(started.error());
    session_id = started->session_id;
  }
  ~RunningRecording() {
    // Emptying the slot destroys the recording it holds before the folder is deleted. A failed
    // lock is passed over and remove_all reports through ec, because an exception leaving a
    // destructor would end the process.
    if (auto slot = recordings.slot.lock()) **slot = std::nullopt;
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  RunningRecording(const RunningRecording&) = delete;
  RunningRecording& operator=(const RunningRecording&) = delete;

  std::filesystem::path folder;
  std::filesystem::path path;
  db::DatabaseState db;
  state::AppRuntimeState runtime;
  transcription::RecordingState recordings;
  std::string session_id;
};

RunningRecording& running_recording() {
  // Built at the first call, so a run that filters out the row benchmarks starts no recording.
  // Callers fetch it before their timed loops, which keeps the set-up out of the figures.
  static RunningRecording r;
  return r;
}

void require(const Result<recording::RecordingStatusRecord>& answer) {
  if (!answer) throw std::runtime_error(answer.error());
}

void BM_RecordingStatus_Command(benchmark::State& state) {
  auto& r = running_recording();
  for (auto _ : state) {
    auto answer = recording::recording_status(r.db, r.runtime, r.recordings, "default", r.session_id);
    require(answer);
    benchmark::DoNotOptimize(answer);
  }
}
TOVEMAR_BENCHMARK(BM_RecordingStatus_Command);

void BM_RecordingResume_Command(benchmark::State& state) {
  auto& r = running_recording();
  for (auto _ : state) {
    state.PauseTiming();
    require(recording::recording_pause(r.db, r.runtime, r.recordings, "default", r.session_id));
    state.ResumeTiming();
    auto answer = recording::recording_resume(r.db, r.runtime, r.recordings, "default", r.session_id);
    require(answer);
    benchmark::DoNotOptimize(answer);
  }
}
TOVEMAR_BENCHMARK(BM_RecordingResume_Command);

// want is the code the call should give: SQLITE_OK by default, SQLITE_DONE or SQLITE_ROW for a
// step.
void check(int rc, sqlite3* db, int want = SQLITE_OK) {
  if (rc != want) throw std::runtime_error(db ? sqlite3_errmsg(db) : "sqlite3 failed");
}

// The row written and read back as a status does, on one handle.
void BM_RecordingRowWriteAndLoad_Raw(benchmark::State& state) {
  auto& r = running_recording();
  sqlite3* raw = nullptr;
  check(sqlite3_open_v2(r.path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr), raw);
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> closing(raw, sqlite3_close_v2);
  sqlite3_busy_timeout(raw, 5000);
  // SQLite keeps this setting per connection, so the handle has to switch it on for itself.
  check(sqlite3_exec(raw, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr), raw);
  sqlite3_stmt* update = nullptr;
  sqlite3_stmt* load = nullptr;
  check(sqlite3_prepare_v2(raw,
                           "UPDATE transcription_recordings SET status = ?3, duration_ms = ?4, bytes_written = ?5, "
                           "stopped_at = ?6, last_error = ?7 WHERE workspace_id = ?1 AND session_id = ?2",
                           -1, &update, nullptr),
        raw);
  check(sqlite3_prepare_v2(
            raw,
            "SELECT r.session_id, r.workspace_id, r.recording_dir_name, r.audio_deleted_at, r.sample_rate, "
            "r.channels, r.bit_depth, r.duration_ms, r.bytes_written, r.capture_source, r.status, r.started_at, "
            "r.stopped_at, r.last_error FROM transcription_recordings r INNER JOIN transcription_sessions s ON "
            "s.id = r.session_id AND s.workspace_id = r.workspace_id WHERE r.workspace_id = ?1 AND r.session_id = ?2",
            -1, &load, nullptr),
        raw);
  std::int64_t bytes = 0;
  for (auto _ : state) {
    // One more 10 ms buffer per pass. At 48,000 x 2 x 2 bytes a second there are 192 bytes to a
    // millisecond, so the first pass stores 1920 bytes and 10 ms, the second 3840 and 20, and each
    // UPDATE has new values to write.
    bytes += 1920;
    sqlite3_bind_text(update, 1, "default", -1, SQLITE_STATIC);
    sqlite3_bind_text(update, 2, r.session_id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(update, 3, "recording", -1, SQLITE_STATIC);
    sqlite3_bind_int64(update, 4, bytes / 192);
    sqlite3_bind_int64(update, 5, bytes);
    sqlite3_bind_null(update, 6);
    sqlite3_bind_null(update, 7);
    // With no BEGIN around it, the UPDATE commits by itself within this step. It gives SQLITE_DONE
    // even when no row matched; the SELECT below, which must give a row, catches that.
    check(sqlite3_step(update), raw, SQLITE_DONE);
    sqlite3_reset(update);
    sqlite3_bind_text(load, 1, "default", -1, SQLITE_STATIC);
    sqlite3_bind_text(load, 2, r.session_id.c_str(), -1, SQLITE_STATIC);
    check(sqlite3_step(load), raw, SQLITE_ROW);
    for (int c = 0; c < sqlite3_column_count(load); ++c) {
      // The value is fetched before its length, since fetching may convert an integer to text and
      // the length is then that of the converted form.
      benchmark::DoNotOptimize(sqlite3_column_blob(load, c));
      benchmark::DoNotOptimize(sqlite3_column_bytes(load, c));
    }
    // The second step proves there was just the one row and finishes the read before the next
    // UPDATE.
    check(sqlite3_step(load), raw, SQLITE_DONE);
    sqlite3_reset(load);
  }
  sqlite3_finalize(update);
  sqlite3_finalize(load);
}
TOVEMAR_BENCHMARK(BM_RecordingRowWriteAndLoad_Raw);

}  // namespace
