/*
 * Pins down what a recording leaves on disk and how it gets there: the WAV header, the metadata
 * JSON, the lock file, and the making and removing of recording folders. Most tests create a
 * writer in a temporary folder, call one operation and read the raw bytes back. The sample tests
 * feed buffers to a writer behind a mutex, with a hand-moved clock deciding when header and
 * metadata are refreshed. Locks are checked through a second open of the same file, since `flock`
 * belongs to the open file and conflicts even within one process.
 */
#include "features/recording/capture/capture_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "support/temp_dir.h"

namespace tovemar::recording {
namespace {

using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, since the failed stream is at its end at
// once.
std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// `memcpy` allows any offset, aligned or not. The value is taken in host byte order, which matches
// the little-endian WAV fields on a little-endian machine. The offset is not checked, so callers
// first make sure the text is long enough.
std::uint32_t u32_at(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
std::uint16_t u16_at(const std::string& b, std::size_t at) {
  std::uint16_t v = 0;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}

// A clock that stands still until a test changes `t`. The function from `fn()` keeps a pointer to
// this object, so the object must stay in place and outlive the writer that uses it.
struct ManualNow {
  std::chrono::steady_clock::time_point t{};
  MonotonicNow fn() {
    return [this] { return t; };
  }
};

files::UniqueFd open_folder(const std::filesystem::path& p) {
  files::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(fd.valid()) << p;
  return fd;
}

Result<RecordingCaptureWriter> writer_in(const tovemar::testing::TempDir& dir, std::uint32_t rate,
                                         std::uint16_t channels, MonotonicNow now = {}) {
  // The folder descriptor is a temporary that closes at the end of this statement. The writer
  // works on afterwards with its own open file. 1000 is the start time that shows up as
  // `startedAt`.
  return create_capture_wav_writer_in(open_folder(dir.path()).get(), "s1", "default", dir.path() / "capture.meta.json",
                                      rate, channels, 1000, std::move(now));
}

RecordingCaptureWriter new_writer(const tovemar::testing::TempDir& dir, std::uint32_t rate, std::uint16_t channels,
                                  MonotonicNow now = {}) {
  auto w = writer_in(dir, rate, channels, std::move(now));
  // `ASSERT_TRUE` needs a function returning void, so the check here is an `EXPECT`.
  EXPECT_TRUE(w.has_value()) << w.error();
  return std::move(*w);
}

TEST(RecordingFiles, NewWriterWritesHeaderWithPlaceholderSizesAndMetadata) {
  tovemar::testing::TempDir dir;
  auto w = new_writer(dir, 48000, 2);
  const auto wav = read_bytes(dir.path() / "capture.wav");
  // 12 bytes of RIFF header, 24 of format chunk and 8 of data chunk header.
  ASSERT_EQ(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // Both size fields hold the largest 32-bit value until the header is first patched.
  EXPECT_EQ(u32_at(wav, 4), 0xFFFFFFFFu);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32_at(wav, 16), 16u);
  EXPECT_EQ(u16_at(wav, 20), 1u);
  EXPECT_EQ(u16_at(wav, 22), 2u);
  EXPECT_EQ(u32_at(wav, 24), 48000u);
  // Bytes per second: 48000 frames of 2 channels with 2 bytes each. The next field is the size of
  // one frame, 2 * 2 = 4.
  EXPECT_EQ(u32_at(wav, 28), 192000u);
  EXPECT_EQ(u16_at(wav, 32), 4u);
  EXPECT_EQ(u16_at(wav, 34), 16u);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(u32_at(wav, 40), 0xFFFFFFFFu);
  EXPECT_EQ(read_bytes(dir.path() / "capture.meta.json"),
            "{\n"
            "  \"sessionId\": \"s1\",\n"
            "  \"workspaceId\": \"default\",\n"
            "  \"status\": \"recording\",\n"
            "  \"sampleRate\": 48000,\n"
            "  \"channels\": 2,\n"
            "  \"bitDepth\": 16,\n"
            "  \"bytesWritten\": 0,\n"
            "  \"nonZeroSamples\": 0,\n"
            "  \"peakSampleLevel\": 0,\n"
            "  \"durationMs\": 0,\n"
            "  \"startedAt\": 1000,\n"
            "  \"stoppedAt\": null,\n"
            "  \"lastError\": null,\n"
            "  \"pauseSpans\": []\n"
            "}");
}

TEST(RecordingFiles, FormatsWhoseRatesDoNotFitAreRefused) {
  tovemar::testing::TempDir dir;
  // Each pair overflows a different header field. 2147483647 * 2 channels * 2 bytes does not fit
  // the 32-bit byte rate; 32768 channels * 2 bytes is 65536, one more than the 16-bit frame size
  // can hold, although its byte rate would still fit.
  for (auto [rate, channels] : {std::pair<std::uint32_t, std::uint16_t>{2147483647u, 2}, {48000, 32768}}) {
    auto w = writer_in(dir, rate, channels);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), kInvalidFormat);
    EXPECT_EQ(read_bytes(dir.path() / "capture.wav"), "");
  }
}

TEST(RecordingFiles, DurationCountsWholeFramesOfCapturedAudio) {
  struct Case {
    std::uint64_t bytes;
    std::uint16_t channels;
    std::uint32_t rate;
    std::int64_t ms;
  };
  // 96000 bytes in stereo are 24000 frames, at 48000 Hz 500 ms. Three mono bytes hold one whole
  // frame, and the odd byte is not counted. Zero channels or a zero rate give 0 instead of a
  // division by zero. At 3 Hz one frame is 333.3 ms and two are 666.7 ms, so 333 and 667 show
  // rounding to the nearest millisecond.
  for (const auto& c : {Case{96000, 2, 48000, 500}, Case{3, 1, 1000, 1}, Case{96000, 0, 48000, 0},
                        Case{96000, 2, 0, 0}, Case{2, 1, 3, 333}, Case{4, 1, 3, 667}}) {
    // The duration comes from these three fields, so a writer without any file is enough.
    RecordingCaptureWriter w;
    w.bytes_written = c.bytes;
    w.channels = c.channels;
    w.sample_rate = c.rate;
    EXPECT_EQ(capture_duration_ms(w), c.ms) << c.bytes << " bytes";
  }
}

TEST(RecordingFiles, PausesAreListedInOrderAndASecondPauseIsRefused) {
  tovemar::testing::TempDir dir;
  auto w = new_writer(dir, 16000, 1);
  ASSERT_TRUE(begin_capture_pause(w, 10));
  auto again = begin_capture_pause(w, 11);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kNotRecording);
  EXPECT_EQ(w.pause_spans.size(), 1u);
  // Closes the first pause by hand and sets the status back, because a pause is refused unless the
  // recording is running.
  w.pause_spans.back().ended_at = 20;
  w.status = "recording";
  ASSERT_TRUE(begin_capture_pause(w, 30));
  // Beginning a pause rewrites the metadata itself; the open span has a null end.
  const auto meta = read_bytes(dir.path() / "capture.meta.json");
  EXPECT_NE(meta.find("\"status\": \"paused\""), std::string::npos);
  EXPECT_NE(meta.find("  \"pauseSpans\": [\n"
                      "    {\n"
                      "      \"startedAt\": 10,\n"
                      "      \"endedAt\": 20\n"
                      "    },\n"
                      "    {\n"
                      "      \"startedAt\": 30,\n"
                      "      \"endedAt\": null\n"
                      "    }\n"
                      "  ]\n}"),
            std::string::npos)
      << meta;
}

TEST(RecordingFiles, HeaderPatchWritesSizesUpToTheLimitAndKeepsThePosition) {
  tovemar::testing::TempDir dir;
  auto w = new_writer(dir, 8000, 1);
  const int fd = w.wav_file.get();
  // Samples are written at the descriptor's position. A patch that left it inside the header would
  // make the next samples overwrite the header or the audio already there.
  const off_t before = ::lseek(fd, 0, SEEK_CUR);
  ASSERT_TRUE(patch_wav_header(fd, 0));
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), before);
  auto wav = read_bytes(dir.path() / "capture.wav");
  // The RIFF size counts what follows its own field: the 44 header bytes less the first 8, plus
  // the data.
  EXPECT_EQ(u32_at(wav, 4), 36u);
  EXPECT_EQ(u32_at(wav, 40), 0u);

  // The limit is where the RIFF size just fits: 4294967259 + 36 = 4294967295.
  ASSERT_TRUE(patch_wav_header(fd, kMaxWavDataBytes));
  wav = read_bytes(dir.path() / "capture.wav");
  EXPECT_EQ(u32_at(wav, 4), 0xFFFFFFFFu);
  EXPECT_EQ(u32_at(wav, 40), 4294967259u);

  // Writes a recognisable size first, so that the refused patch can be seen to leave the header as
  // it was.
  ASSERT_TRUE(patch_wav_header(fd, 100));
  auto too_large = patch_wav_header(fd, kMaxWavDataBytes + 1);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), kWavTooLarge);
  EXPECT_EQ(u32_at(read_bytes(dir.path() / "capture.wav"), 40), 100u);
}

TEST(RecordingFiles, LockDocumentIsCompactInItsOrder) {
  EXPECT_EQ(lock_document_text({"s1", 42, "default"}), R"({"sessionId":"s1","startedAt":42,"workspaceId":"default"})");
}

TEST(RecordingFiles, DirectoryAndLockAreCreatedUnderTheRoot) {
  tovemar::testing::TempDir dir;
  const auto root = dir.path() / "transcription" / "recordings";
  // Neither `transcription` nor `recordings` exists yet; the call makes the levels between the
  // data folder and the new one.
  auto created = create_capture_dir_and_lock(dir.path(), root, "s1", "default", "s1", 42);
  ASSERT_TRUE(created) << created.error();
  const auto paths = created->paths;
  EXPECT_EQ(paths.dir, root / "s1");
  EXPECT_EQ(read_bytes(paths.lock), R"({"sessionId":"s1","startedAt":42,"workspaceId":"default"})");
  // The WAV is made in the folder the answer holds open.
  auto writer = create_capture_wav_writer_in(created->dir.get(), "s1", "default", paths.meta, 8000, 1, 42);
  ASSERT_TRUE(writer) << writer.error();
  EXPECT_EQ(read_bytes(paths.wav).size(), 44u);
  // The lock is held while the answer keeps its descriptor, and no longer.
  files::UniqueFd probe(::open(paths.lock.c_str(), O_RDONLY | O_CLOEXEC));
  // This is a separate open of the lock file, so its `flock` competes with the one held by
  // `created`.
  ASSERT_TRUE(probe.valid());
  EXPECT_NE(::flock(probe.get(), LOCK_EX | LOCK_NB), 0);
  // Assigning a failure destroys the answer and closes its descriptors, which frees the lock.
  created = fail(std::string("dropped"));
  EXPECT_EQ(::flock(probe.get(), LOCK_EX | LOCK_NB), 0);
  // The probe took the lock in the check above; closing it gives the lock up before the folder is
  // used again.
  probe = files::UniqueFd();
  // An existing lock of that name is replaced.
  ASSERT_TRUE(create_capture_dir_and_lock(dir.path(), root, "s1", "w2", "s1", 7));
  EXPECT_EQ(read_bytes(paths.lock), R"({"sessionId":"s1","startedAt":7,"workspaceId":"w2"})");
  EXPECT_EQ(create_capture_dir_and_lock(dir.path(), root, "../x", "default", "s1", 1).error(), kInvalidRecordingDir);
  std::ofstream(dir.path() / "file") << "x";
  // A plain file stands where the root folder should be. The system's reason follows the fixed
  // prefix.
  auto blocked = create_capture_dir_and_lock(dir.path(), dir.path() / "file", "s1", "default", "s1", 1);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Failed to create recording directory: ")) << blocked.error();
}

// A start makes its folder only where the start-up repair can end it: a
// link at any level below the data folder is refused with the directory
// error, and nothing is made in the folder it leads to.
TEST(RecordingFiles, NoDirectoryIsMadeThroughALink) {
  const char* linked[] = {"transcription", "transcription/recordings"};
  for (const char* link : linked) {
    SCOPED_TRACE(link);
    tovemar::testing::TempDir dir;
    const auto data = dir.path() / "data";
    const auto user = dir.path() / "user";
    std::filesystem::create_directories(user);
    // Makes the levels above the link and leaves the name itself free: the data folder in the
    // first round, `data/transcription` in the second.
    std::filesystem::create_directories((data / link).parent_path());
    std::filesystem::create_directory_symlink(user, data / link);
    auto refused = create_capture_dir_and_lock(data, data / "transcription" / "recordings", "s1", "default", "s1", 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Failed to create recording directory: Not a directory (os error 20)");
    EXPECT_TRUE(std::filesystem::is_empty(user));
  }
  // The data folder itself may be reached through a link.
  tovemar::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "real");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "data");
  const auto data = dir.path() / "data";
  ASSERT_TRUE(create_capture_dir_and_lock(data, data / "transcription" / "recordings", "s1", "default", "s1", 1));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "real" / "transcription" / "recordings" / "s1" / "capture.lock"));
}

// A held capture.lock is a running recording's; a free one is taken; a link
// or a missing file is none of ours.
TEST(RecordingFiles, CaptureLockProbe) {
  tovemar::testing::TempDir dir;
  const auto root = dir.path() / "recordings";
  auto live = create_capture_dir_and_lock(dir.path(), root, "live", "default", "live", 1);
  ASSERT_TRUE(live) << live.error();
  // `live` still owns the locked descriptor, so a fresh open of the file finds it held.
  EXPECT_EQ(try_capture_lock(live->dir.get()).state, CaptureLockProbe::State::Held);
  std::filesystem::create_directories(root / "left");
  std::ofstream(root / "left" / "capture.lock") << "{}";
  std::filesystem::create_directories(root / "linked");
  // The link leads to a free lock file. Following it would answer `Taken`, so `Absent` shows that
  // the link was not followed.
  std::filesystem::create_symlink(root / "left" / "capture.lock", root / "linked" / "capture.lock");
  std::filesystem::create_directories(root / "none");
  const auto open_dir = [&](const char* name) {
    return files::UniqueFd(::open((root / name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  };
  auto left = open_dir("left");
  // Must stay alive for the next probe: its descriptor holds the lock, which is why a second look
  // at the same folder answers `Held`.
  auto taken = try_capture_lock(left.get());
  EXPECT_EQ(taken.state, CaptureLockProbe::State::Taken);
  EXPECT_TRUE(taken.fd.valid());
  EXPECT_EQ(try_capture_lock(left.get()).state, CaptureLockProbe::State::Held);
  EXPECT_EQ(try_capture_lock(open_dir("linked").get()).state, CaptureLockProbe::State::Absent);
  EXPECT_EQ(try_capture_lock(open_dir("none").get()).state, CaptureLockProbe::State::Absent);
}

TEST(RecordingFiles, DirectoryNamesAndPaths) {
  // Blanks around the name are trimmed before the paths are built.
  auto paths = recording_paths("/root/rec", "  abc ");
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(paths->dir, "/root/rec/abc");
  EXPECT_EQ(paths->wav, "/root/rec/abc/capture.wav");
  EXPECT_EQ(paths->meta, "/root/rec/abc/capture.meta.json");
  EXPECT_EQ(paths->lock, "/root/rec/abc/capture.lock");
  // Names that are empty or blank, separators of either kind, a colon and two dots even in the
  // middle of a name are refused.
  for (const char* bad : {"", "   ", ".", "..", "a..b", "a/b", "a\\b", "a:b", "/abs"}) {
    auto r = validate_capture_dir_name(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), kInvalidRecordingDir) << bad;
  }
}

TEST(RecordingFiles, LockRemovalToleratesAMissingFile) {
  tovemar::testing::TempDir dir;
  const auto lock = dir.path() / "capture.lock";
  std::ofstream(lock) << "x";
  const auto folder = open_folder(dir.path());
  EXPECT_TRUE(remove_recording_lock_in(folder.get()));
  EXPECT_FALSE(std::filesystem::exists(lock));
  EXPECT_TRUE(remove_recording_lock_in(folder.get()));
  // A folder at the lock's name cannot be unlinked. The error passes on the system's text and the
  // folder stays.
  std::filesystem::create_directory(lock);
  auto denied = remove_recording_lock_in(folder.get());
  EXPECT_FALSE(denied);
  EXPECT_EQ(denied.error(), "Failed to remove recording lock: Is a directory (os error 21)");
  EXPECT_TRUE(std::filesystem::is_directory(lock));
}

TEST(RecordingFiles, DirectoryRemovalStaysInsideTheRoot) {
  tovemar::testing::TempDir dir;
  const auto root = dir.path() / "recordings";
  std::filesystem::create_directories(root);
  const files::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root_fd.valid());
  // Removing a folder that does not exist counts as success, so a removal can be repeated.
  EXPECT_TRUE(remove_recording_dir_in(root_fd.get(), "nothing"));

  std::filesystem::create_directories(root / "rec1");
  std::ofstream(root / "rec1" / "capture.wav") << "x";
  EXPECT_TRUE(remove_recording_dir_in(root_fd.get(), " rec1 "));
  EXPECT_FALSE(std::filesystem::exists(root / "rec1"));

  // A link at the name goes as a link: what it leads to stays.
  const auto outside = dir.path() / "outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside / "keep") << "x";
  std::filesystem::create_directory_symlink(outside, root / "link");
  EXPECT_TRUE(remove_recording_dir_in(root_fd.get(), "link"));
  // `symlink_status` looks at the link itself, so a link left behind would be seen even if its
  // target had gone.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root / "link")));
  EXPECT_TRUE(std::filesystem::exists(outside / "keep"));
  EXPECT_EQ(remove_recording_dir_in(root_fd.get(), "..").error(), kInvalidRecordingDir);
}

TEST(RecordingSamples, ConversionTable) {
  // Floats are limited to -1..1, scaled by 32767 and rounded: 0.5 gives 16383.5, hence 16384. The
  // scale is symmetric, so -1.0 becomes -32767 and not -32768. NaN becomes silence.
  EXPECT_EQ(sample_from_f32(1.5f), 32767);
  EXPECT_EQ(sample_from_f32(-1.5f), -32767);
  EXPECT_EQ(sample_from_f32(0.5f), 16384);
  EXPECT_EQ(sample_from_f32(std::nanf("")), 0);
  EXPECT_EQ(sample_from_f64(0.5), 16384);
  EXPECT_EQ(sample_from_f64(-1.0), -32767);
  EXPECT_EQ(sample_from_f64(std::nan("")), 0);
  // The narrowing divides by 65536 and drops the fraction towards zero. An arithmetic shift would
  // turn -1 into -1 instead of 0.
  EXPECT_EQ(sample_from_i32(-1), 0);
  EXPECT_EQ(sample_from_i32(-65536), -1);
  EXPECT_EQ(sample_from_i32(std::numeric_limits<std::int32_t>::min()), -32768);
  // Unsigned formats are centred first: 8-bit samples become (v - 128) * 256, so 255 gives 127 *
  // 256 = 32512 and full scale is not reached.
  EXPECT_EQ(sample_from_u8(128), 0);
  EXPECT_EQ(sample_from_u8(0), -32768);
  EXPECT_EQ(sample_from_u8(255), 32512);
  EXPECT_EQ(sample_from_i8(-128), -32768);
  EXPECT_EQ(sample_from_i8(127), 32512);
  EXPECT_EQ(sample_from_u16(0), -32768);
  EXPECT_EQ(sample_from_u16(65535), 32767);
  EXPECT_EQ(sample_from_u32(0), -32768);
  EXPECT_EQ(sample_from_u32(0xFFFFFFFFu), 32767);
  // One below the centre is -1 after centring, and the division drops it to 0 as for signed input.
  EXPECT_EQ(sample_from_u32(2147483648u - 1), 0);
}

// A 1000 Hz mono writer with the state a capture callback needs. `dir` and `clock` are declared
// before `writer` because its initialiser uses both, and members are built in declaration order.
struct SampleWriterFixture {
  tovemar::testing::TempDir dir;
  ManualNow clock;
  PoisonableMutex<RecordingCaptureWriter> writer;
  RecordingCaptureControl control;
  std::atomic<bool> stop{false};
  SampleWriterFixture() : writer(lock_ranks::kRecordingWriter, new_writer(dir, 1000, 1, clock.fn())) {}
  std::string wav() const { return read_bytes(dir.path() / "capture.wav"); }
  std::string meta() const { return read_bytes(dir.path() / "capture.meta.json"); }
};

TEST(RecordingSamples, CountersPeakAndBytesFollowTheSamples) {
  SampleWriterFixture f;
  const std::int16_t silence[] = {0, 0, 0, 0};
  write_captured_samples(f.writer, f.control, f.stop, silence);
  const std::int16_t loud[] = {5, -32768, 100, 0};
  write_captured_samples(f.writer, f.control, f.stop, loud);
  // An empty buffer changes no counter and writes nothing.
  write_captured_samples(f.writer, f.control, f.stop, {});
  {
    auto w = f.writer.lock();
    ASSERT_TRUE(w);
    EXPECT_EQ((*w)->bytes_written, 16u);
    EXPECT_EQ((*w)->non_zero_samples, 3u);
    // The magnitude of -32768 is 32768, which a 16-bit sample cannot hold, so the peak stops at
    // 32767.
    EXPECT_EQ((*w)->peak_sample_level, 32767);
  }
  const auto wav = f.wav();
  ASSERT_EQ(wav.size(), 44u + 16u);
  // The four silent samples take the first 8 data bytes, so the loud buffer begins there.
  EXPECT_EQ(u16_at(wav, 44 + 8), 5u);
  EXPECT_EQ(u16_at(wav, 44 + 10), 0x8000u);
  EXPECT_FALSE(f.stop.load());
  // The clock has not moved, so no refresh was due and the size is still the placeholder.
  EXPECT_EQ(u32_at(wav, 40), 0xFFFFFFFFu);
}

TEST(RecordingSamples, HeaderAndMetadataRefreshAtMostEveryFiveSeconds) {
  SampleWriterFixture f;
  const std::int16_t one[] = {1, 2};
  // One millisecond short of the interval, which runs from the writer's creation: the samples are
  // written but header and metadata stay old.
  f.clock.t += 4999ms;
  write_captured_samples(f.writer, f.control, f.stop, one);
  EXPECT_EQ(u32_at(f.wav(), 40), 0xFFFFFFFFu);
  EXPECT_NE(f.meta().find("\"bytesWritten\": 0,"), std::string::npos);
  f.clock.t += 1ms;
  write_captured_samples(f.writer, f.control, f.stop, one);
  // At exactly 5 s the refresh includes the buffer just written: 4 samples are 8 bytes, and the
  // RIFF size is 36 + 8.
  EXPECT_EQ(u32_at(f.wav(), 40), 8u);
  EXPECT_EQ(u32_at(f.wav(), 4), 44u);
  EXPECT_NE(f.meta().find("\"bytesWritten\": 8,"), std::string::npos);
  // The next interval runs from the last refresh. After 4 s the file grows to 12 data bytes while
  // its header still says 8.
  f.clock.t += 4s;
  write_captured_samples(f.writer, f.control, f.stop, one);
  EXPECT_EQ(u32_at(f.wav(), 40), 8u);
  EXPECT_EQ(f.wav().size(), 44u + 12u);
}

TEST(RecordingSamples, AFailedRefreshIsRecordedAndStopsTheCapture) {
  SampleWriterFixture f;
  {
    // Sets the counter to the limit instead of writing gigabytes. The next sample takes it 2 bytes
    // over, and the header patch in the due refresh then refuses the size.
    auto w = f.writer.lock();
    ASSERT_TRUE(w);
    (*w)->bytes_written = kMaxWavDataBytes;
  }
  f.clock.t += 5s;
  const std::int16_t one[] = {1};
  write_captured_samples(f.writer, f.control, f.stop, one);
  EXPECT_TRUE(f.stop.load());
  {
    // The error is kept in two places: in the shared control and in the writer's own `last_error`.
    auto err = f.control.stream_error.lock();
    ASSERT_TRUE(err);
    EXPECT_EQ(**err, std::optional<std::string>(std::string(kWavTooLarge)));
  }
  auto w = f.writer.lock();
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)->last_error, std::optional<std::string>(std::string(kWavTooLarge)));
}

}  // namespace
}  // namespace tovemar::recording
