// Transcript lines, languages, error-output snippets, chunk offsets and the
// files behind a recording.
#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"
#include "features/transcription/store/chunks.h"
#include "features/transcription/store/recording_files.h"
#include "features/transcription/store/text_rules.h"

namespace tovemar::transcription {
namespace {

namespace fs = std::filesystem;

// The id comes from the start time, so two segments with the same start share an id. original_text
// is copied from s.text because the parameter has already been moved from.
TranscriptionSegmentRecord segment(std::int64_t start, std::string text, std::int64_t end = 0) {
  TranscriptionSegmentRecord s;
  s.id = "g" + std::to_string(start);
  s.session_id = "s1";
  s.start_ms = start;
  s.end_ms = end;
  s.text = std::move(text);
  s.original_text = s.text;
  return s;
}

TEST(TranscriptionTextRules, TranscriptLinesCarryTheStartTime) {
  struct Case {
    std::int64_t start;
    const char* line;
  };
  // Times are cut to whole seconds: 3'599'999 ms stays at 59:59. Hours appear from 3'600'000 ms on
  // and are not padded: 3'725'000 ms is 3725 s, which is 1 h, 2 min and 5 s. A negative start
  // counts as zero.
  const Case cases[] = {{0, "[00:00] x"},          {65'000, "[01:05] x"},        {3'599'999, "[59:59] x"},
                        {3'600'000, "[1:00:00] x"}, {3'725'000, "[1:02:05] x"},   {36'000'000, "[10:00:00] x"},
                        {-5'000, "[00:00] x"}};
  for (const auto& c : cases) EXPECT_EQ(transcript_lines_with_timestamps({segment(c.start, " x ")}), c.line);
  // Blank texts add no line; lines are joined without a trailing line feed.
  EXPECT_EQ(transcript_lines_with_timestamps(
                {segment(65'000, "first"), segment(70'000, " \u00a0\u2028 "), segment(3'725'000, "second")}),
            "[01:05] first\n[1:02:05] second");
  EXPECT_EQ(transcript_lines_with_timestamps({}), "");
}

TEST(TranscriptionTextRules, LanguagesAreTrimmedLowerCasedAndChecked) {
  struct Case {
    std::optional<std::string> in;
    const char* out;
  };
  // A null out marks a refusal. Absent and blank inputs both mean "auto", while "en-US" is refused
  // and not shortened to "en".
  const Case cases[] = {{std::nullopt, "auto"}, {"", "auto"},    {"   ", "auto"}, {" EN ", "en"},
                        {"Sv", "sv"},           {"AUTO", "auto"}, {"ar", "ar"},   {"de", "de"},
                        {"fr", "fr"},           {"es", nullptr},  {"en-US", nullptr}};
  for (const auto& c : cases) {
    const auto r = normalize_transcription_language(c.in);
    if (c.out) {
      // value_or turns an unexpected error into a readable mismatch, where reading the value
      // directly would not.
      EXPECT_EQ(r.value_or("<error>"), c.out) << c.in.value_or("<none>");
    } else {
      // The rows that expect a refusal all have an input, so *c.in can be read here.
      EXPECT_EQ(r.error(), "ai.transcription.error.unsupportedLanguage") << *c.in;
    }
  }
}

TEST(TranscriptionTextRules, SnippetsReplacePathsAndFitOneLine) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // A space ends a path only if no separator follows later on the line. "Program Files\App"
  // therefore stays one path and " exited" is kept, but in "see C:\a then d/e" the slash in "d/e"
  // pulls the words between into the path. Relative paths such as "a/b" are left alone when they
  // stand by themselves.
  const Case cases[] = {
      {"", std::nullopt},
      {" \n\t ", std::nullopt},
      {"failed (C:\\a\\b.wav).", "failed ([path])."},
      {"cannot open /tmp/model.bin", "cannot open [path]"},
      {"key=/opt/x", "key=[path]"},
      {"a/b and a\\b", "a/b and a\\b"},
      {"copy \\\\host\\share\\f.wav", "copy [path]"},
      {"C:\\Program Files\\App\\run.exe exited", "[path] exited"},
      {"see C:\\a then d/e", "see [path]"},
      // A tab or a line break ends a path; the look-ahead never crosses one.
      {"open /a/b\tthen x/y", "open [path] then x/y"},
      {"open /a/b\nnext c/d", "open [path] next c/d"},
      {"  one\n   two  \r\n three ", "one two three"},
      {"bad \xff byte", "bad \uFFFD byte"},
      {"'C:\\x' and <d:/x>", "'[path]' and <[path]>"},
  };
  for (const auto& c : cases) EXPECT_EQ(stderr_snippet_from_bytes(c.in), c.out) << c.in;

  // Cut at 280 characters, an accented letter counting as one.
  const std::string long_text = "\u00e9" + std::string(299, 'x');
  // The input is 300 characters in 301 bytes. Keeping 280 characters leaves the accented letter
  // and 279 x; a cut at 280 bytes would leave only 278.
  const auto cut = stderr_snippet_from_bytes(long_text);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, "\u00e9" + std::string(279, 'x'));
}

TEST(TranscriptionTextRules, VerbatimPrefixesAreDropped) {
  // The network form needs its own rule: dropping just the prefix would leave
  // "UNC\host\share\a.wav", which is no longer a network path.
  EXPECT_EQ(canonicalize_without_verbatim_prefix("\\\\?\\UNC\\host\\share\\a.wav"), "\\\\host\\share\\a.wav");
  EXPECT_EQ(canonicalize_without_verbatim_prefix("\\\\?\\C:\\rec\\capture.wav"), "C:\\rec\\capture.wav");
  EXPECT_EQ(canonicalize_without_verbatim_prefix("/home/u/rec/capture.wav"), "/home/u/rec/capture.wav");
}

TEST(TranscriptionTextRules, ChunkSegmentsMoveByTheirChunkStart) {
  // Start and length in seconds agree with the bounds in milliseconds: 600 + 630 gives 1'230'000.
  // The first two chunks overlap by 30 s, from 600 to 630.
  const std::vector<TranscriptionChunk> chunks = {{0, 0, 630, 0, 630'000}, {1, 600, 630, 600'000, 1'230'000},
                                                  {2, 1200, 30, 1'200'000, 1'230'000}};
  const auto outputs = [](std::vector<std::vector<TranscriptionSegmentRecord>> lists) {
    std::vector<TranscriptionChunkOutput> out;
    for (auto& l : lists) out.push_back({std::move(l), std::string("sv")});
    return out;
  };
  // One chunk at 0: the segments unchanged and in their order.
  auto one = collect_chained_segments(outputs({{segment(2000, "b", 2500), segment(1000, "a", 1500)}}), chunks);
  ASSERT_EQ(one.size(), 2u);
  // The later segment stays first, so collecting does not sort by time.
  EXPECT_EQ(one[0].segment.start_ms, 2000);
  EXPECT_EQ(one[1].segment.text, "a");
  EXPECT_EQ(one[1].chunk_index, 0u);

  // An empty output adds nothing; later chunks keep their own offsets; a
  // third chunk without an output is not used.
  auto joined = collect_chained_segments(outputs({{}, {segment(1000, "c", 2500)}}), chunks);
  ASSERT_EQ(joined.size(), 1u);
  // Outputs and chunks are paired by position, and the empty first output still uses up chunk 0.
  // The segment therefore moves by the start of chunk 1: 600'000 + 1'000, and its end to 600'000 +
  // 2'500.
  EXPECT_EQ(joined[0].segment.start_ms, 601'000);
  EXPECT_EQ(joined[0].segment.end_ms, 602'500);
  EXPECT_EQ(joined[0].chunk_index, 1u);
  EXPECT_EQ(joined[0].chunk_start_ms, 600'000);
  EXPECT_EQ(joined[0].chunk_end_ms, 1'230'000);

  // More outputs than chunks: the extra output is dropped.
  auto extra = collect_chained_segments(outputs({{segment(0, "a")}, {segment(0, "b")}, {segment(0, "c")}, {segment(0, "d")}}),
                                        chunks);
  // Four outputs meet three chunks, so "d" has no offset to use and is left out.
  ASSERT_EQ(extra.size(), 3u);
  EXPECT_EQ(extra[2].segment.start_ms, 1'200'000);
  EXPECT_TRUE(collect_chained_segments({}, chunks).empty());
}

// Binary mode keeps the header bytes exactly as built, with no line-end translation.
void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Lowest byte first, as RIFF stores numbers: 36 becomes the bytes 36, 0, 0, 0. The brace list
// keeps the zero bytes, which a string made from a C string would lose.
std::string le32(std::uint32_t v) {
  return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff), static_cast<char>((v >> 16) & 0xff),
          static_cast<char>((v >> 24) & 0xff)};
}
std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }

// A RIFF/WAVE header with the given format and declared data size, followed
// by `body` bytes.
std::string wav(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, std::uint32_t data_size,
                std::size_t body = 0, const std::string& before_fmt = "") {
  // The outer size stays 36 whatever the data size, body or extra chunk, so the expected lengths
  // cannot come from it.
  std::string out = "RIFF" + le32(36) + "WAVE" + before_fmt;
  // The byte rate is what turns a data size into seconds: 16000 Hz, one channel and 16 bits give
  // 32000 bytes per second.
  out += "fmt " + le32(16) + le16(1) + le16(channels) + le32(rate) + le32(rate * channels * bits / 8) +
         le16(static_cast<std::uint16_t>(channels * bits / 8)) + le16(bits);
  out += "data" + le32(data_size) + std::string(body, '\0');
  return out;
}

TEST(TranscriptionTextRules, WavHeadersGiveTheirLength) {
  testing::TempDir dir;
  struct Case {
    std::string bytes;
    std::optional<double> seconds;
    const char* why;
  };
  // Seconds are the declared data size over the byte rate: 32000 / 32000 is 1.0 with only 10 bytes
  // present, and 8000 / (8000 * 2 * 1) is 0.5. The LIST chunk declares 3 bytes but occupies 4, so
  // a reader that skips the padding byte would miss "fmt ". The file without a fmt chunk is
  // exactly 20 bytes long, so it gets past the length limit and fails for the missing chunk.
  const Case cases[] = {
      {wav(1, 16000, 16, 32000, 10), 1.0, "declared size counts beyond the bytes read"},
      {wav(2, 8000, 8, 8000), 0.5, "8-bit stereo"},
      {wav(1, 16000, 16, 0xFFFFFFFFu), 0xFFFFFFFFu / 32000.0, "an unpatched header"},
      {wav(1, 16000, 16, 32000, 0, "LIST" + le32(3) + std::string("abc\0", 4)), 1.0, "an odd chunk is padded"},
      {wav(0, 16000, 16, 32000), std::nullopt, "no channels"},
      {wav(1, 0, 16, 32000), std::nullopt, "no rate"},
      {"RIFF" + le32(4) + "WAVE" + "data" + le32(8), std::nullopt, "no fmt chunk"},
      {"RIFX" + wav(1, 16000, 16, 32000).substr(4), std::nullopt, "not RIFF"},
      {"RIFF0000WAVE", std::nullopt, "under 20 bytes"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const fs::path p = dir / ("w" + std::to_string(i++) + ".wav");
    write_file(p, c.bytes);
    const auto got = is_valid_wav_file(p);
    // Stops the test on a mismatch, so that *c.seconds below is read only when it has a value.
    ASSERT_EQ(got.has_value(), c.seconds.has_value()) << c.why;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.seconds) << c.why;
    }
  }
  EXPECT_FALSE(is_valid_wav_file(dir / "missing.wav"));
}

TEST(TranscriptionTextRules, RecordingDirectoryNamesAreOnePlainComponent) {
  EXPECT_EQ(validate_recording_dir_name("  rec-1 ").value_or("<refused>"), "rec-1");
  // Two dots are refused even inside a name, and so are the backslash and the colon, although
  // POSIX file names may contain them.
  for (const char* bad : {"", "   ", ".", "..", "a..b", "a/b", "a\\b", "c:x"}) {
    EXPECT_EQ(validate_recording_dir_name(bad).error(), "ai.transcription.error.invalidRecordingDirName") << bad;
  }
}

TEST(TranscriptionTextRules, CaptureFilesMustLieInsideTheRoot) {
  testing::TempDir dir;
  const fs::path root = dir / "transcription" / "recordings";
  const fs::path outside = dir / "elsewhere";
  write_file(root / "rec" / "capture.wav", "x");
  write_file(outside / "capture.wav", "x");
  fs::create_directories(root / "empty");
  fs::create_directories(root / "dirwav" / "capture.wav");
  // The link's name is inside the root and a capture.wav waits behind it, so only resolving the
  // link shows that it leads out.
  fs::create_symlink(outside, root / "link");

  const auto good = transcription_capture_wav_path(root, "rec");
  ASSERT_TRUE(good) << good.error();
  // The result is the resolved path, which can differ from the built one if the temporary folder
  // is itself reached through a link.
  EXPECT_EQ(*good, fs::canonical(root / "rec" / "capture.wav"));
  struct Case {
    const char* name;
    const char* error;
  };
  // " rec " is refused here although validate_recording_dir_name would trim it, so callers must
  // pass the trimmed name. Only "empty", a proper folder without the file, counts as missing;
  // "dirwav" has a folder where the file should be and is invalid.
  const Case cases[] = {{"link", "ai.transcription.error.invalidRecordingDirName"},
                        {" rec ", "ai.transcription.error.invalidRecordingDirName"},
                        {"dirwav", "ai.transcription.error.invalidRecordingDirName"},
                        {"empty", "ai.transcription.error.recordingMissing"},
                        {"../elsewhere", "ai.transcription.error.invalidRecordingDirName"}};
  for (const auto& c : cases) EXPECT_EQ(transcription_capture_wav_path(root, c.name).error(), c.error) << c.name;

  // Before a removal: the canonical directory, none for a missing one, and a
  // link out of the root refused.
  EXPECT_EQ(resolve_recording_dir_for_cleanup(root, "rec").value().value(), fs::canonical(root / "rec"));
  // The outer value means success and the inner one is empty: a recording that is already gone is
  // nothing to remove, not an error.
  EXPECT_EQ(resolve_recording_dir_for_cleanup(root, "gone").value(), std::nullopt);
  EXPECT_EQ(resolve_recording_dir_for_cleanup(root, "link").error(), "ai.transcription.error.invalidRecordingDirName");
  // Lies directly in the root but is not a directory, so it must not be handed on for removal as a
  // recording.
  write_file(root / "plain-file", "x");
  EXPECT_EQ(resolve_recording_dir_for_cleanup(root, "plain-file").error(),
            "ai.transcription.error.invalidRecordingDirName");
}

}  // namespace
}  // namespace tovemar::transcription
