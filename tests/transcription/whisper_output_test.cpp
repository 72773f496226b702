// Reading the speech-to-text JSON output, and assembling chunked results:
// the plan, the merge of overlapping speech, the comparison text and the
// repetition warning.
#include <gtest/gtest.h>

#include <fstream>

#include "features/transcription/commands/whisper_output.h"
#include "support/temp_dir.h"
#include "features/transcription/store/chunks.h"
#include "util/ids.h"

namespace tovemar::transcription {
namespace {

// Both arguments are raw JSON, so the caller supplies the quotes and can pass null or a wrong
// type. Empty offsets leave the key out altogether, which is a different case from a null value.
std::string seg(const std::string& text, const std::string& offsets) {
  return R"({"text":)" + text + (offsets.empty() ? "" : R"(,"offsets":)" + offsets) + "}";
}
// The extra text goes in before the transcription key and has to end with its own comma. An empty
// list gives "transcription":[].
std::string doc(const std::vector<std::string>& segments, const std::string& extra = "") {
  std::string list;
  for (const auto& s : segments) list += (list.empty() ? "" : ",") + s;
  return "{" + extra + R"("transcription":[)" + list + "]}";
}

TEST(TranscriptionWhisperJsonOutput, SegmentsAndLanguage) {
  // Covers both forms of offsets, an object with from and to and a two-element array, with unknown
  // keys at three levels. Whitespace after the closing brace is allowed.
  const auto read = parse_whisper_json_transcript(
      doc({seg(R"(" Hej ")", R"({"from":0,"to":0,"x":1})"), seg(R"("  ")", ""),
           seg(R"("då")", R"([1500,2000])")},
          R"("result":{"language":" sv ","extra":[1]},"systeminfo":"x",)") + " \r\n\t",
      "s1");
  ASSERT_TRUE(read) << read.error();
  // The middle segment is blank, so it is dropped, and its missing offsets are no error.
  ASSERT_EQ(read->segments.size(), 2u);
  const auto& first = read->segments[0];
  EXPECT_EQ(first.text, "Hej");
  EXPECT_EQ(first.original_text, "Hej");
  EXPECT_EQ(first.speaker_id, "speaker-1");
  EXPECT_EQ(first.session_id, "s1");
  EXPECT_TRUE(ids::parses_as_uuid(first.id));
  // Positions count the segments that are kept: "då" is third in the input but gets position 1.
  EXPECT_EQ(read->segments[1].position, 1);
  EXPECT_EQ(read->segments[1].start_ms, 1500);
  EXPECT_EQ(read->language, "sv");
  // No result, a null result and a blank language all read as no language, without failing the
  // transcript.
  for (const char* result : {"", R"("result":null,)", R"("result":{"language":"  "},)"}) {
    EXPECT_FALSE(parse_whisper_json_transcript(doc({seg("\"a\"", "[1,2]")}, result), "s")->language) << result;
  }
}

TEST(TranscriptionWhisperJsonOutput, RefusedDocuments) {
  struct Case {
    std::string text;
    std::string error;  // a prefix
  };
  // Errors that name a segment use its index in the input, blank ones included, so "b" after a
  // blank is segment 2. Equal offsets are accepted above, but an end before the start (500 to 400)
  // or a negative start is refused. Wrong JSON types, a third offset, a repeated key, trailing
  // text and a number too large for 64 bits fail earlier, as parse errors.
  const std::vector<Case> cases{
      {doc({}), "Whisper JSON transcription is empty"},
      {doc({seg("\" \"", ""), seg("\"\"", "null")}), "Whisper JSON transcription is empty"},
      {doc({seg("\"a\"", "[1,2]"), seg("\" \"", ""), seg("\"b\"", R"({"from":3})")}),
       "Whisper JSON segment 2 is missing offsets.to"},
      {doc({seg("null", "[1,2]")}), "Whisper JSON segment 0 is missing text"},
      {doc({seg("\"a\"", "")}), "Whisper JSON segment 0 is missing offsets"},
      {doc({seg("\"a\"", R"({"to":3})")}), "Whisper JSON segment 0 is missing offsets.from"},
      {doc({seg("\"a\"", "[500,400]")}), "Whisper JSON segment 0 has invalid offsets"},
      {doc({seg("\"a\"", "[-1,400]")}), "Whisper JSON segment 0 has invalid offsets"},
      {doc({seg("\"a\"", "[1500.0,2000]")}), "Whisper JSON parse failed: "},
      {doc({seg("\"a\"", "[1,2,3]")}), "Whisper JSON parse failed: "},
      {doc({seg("\"a\"", "[1,2]")}) + " x", "Whisper JSON parse failed: "},
      {R"({"transcription":[],"transcription":[]})", "Whisper JSON parse failed: "},
      {R"({"result":{}})", "Whisper JSON parse failed: "},
      {R"({"transcription":null})", "Whisper JSON parse failed: "},
      {doc({seg("\"a\"", "[1,99999999999999999999]")}), "Whisper JSON parse failed: "},
  };
  for (const auto& c : cases) {
    const auto read = parse_whisper_json_transcript(c.text, "s");
    ASSERT_FALSE(read) << c.text;
    EXPECT_TRUE(read.error().starts_with(c.error)) << c.text << " -> " << read.error();
  }
}

TEST(TranscriptionWhisperJsonOutput, ReadFromTheOutputBase) {
  tovemar::testing::TempDir dir;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is read back.
  std::ofstream(dir.path() / "out.json") << doc({seg("\"a\"", "[1,2]")});
  EXPECT_TRUE(read_whisper_json_transcript(dir.path() / "out", "s"));
  EXPECT_TRUE(read_whisper_json_transcript(dir.path() / "out.wav", "s")) << "the extension is replaced";
  EXPECT_TRUE(read_whisper_json_transcript(dir.path() / "none", "s").error().starts_with("Whisper JSON read failed: "));
  // The byte 0xff never occurs in valid UTF-8. The refusal counts as a failed read, not as a
  // failed parse.
  std::ofstream(dir.path() / "bad.json") << "{\"transcription\":[{\"text\":\"\xff\",\"offsets\":[1,2]}]}";
  EXPECT_TRUE(read_whisper_json_transcript(dir.path() / "bad", "s").error().starts_with("Whisper JSON read failed: "));
}

TEST(TranscriptionChunkAssembly, PlanOfLongAudio) {
  struct Case {
    double seconds;
    // Start and duration in seconds, then start and end in milliseconds.
    std::vector<std::tuple<double, double, std::int64_t, std::int64_t>> chunks;
  };
  // Chunks start every 600 seconds and last up to 630, so neighbours share 30 seconds. At 1230 the
  // second chunk ends exactly with the audio and no third is made; one second more adds a chunk
  // from 1200 that lasts 31. A length of 620.0005 seconds is 620000.5 ms and its end becomes
  // 620001.
  const std::vector<Case> cases{
      {0, {}},
      {-5, {}},
      {1000, {{0, 630, 0, 630000}, {600, 400, 600000, 1000000}}},
      {1230, {{0, 630, 0, 630000}, {600, 630, 600000, 1230000}}},
      {1231, {{0, 630, 0, 630000}, {600, 630, 600000, 1230000}, {1200, 31, 1200000, 1231000}}},
      {620.0005, {{0, 620.0005, 0, 620001}}},
  };
  for (const auto& c : cases) {
    const auto plan = plan_transcription_chunks(c.seconds);
    ASSERT_EQ(plan.size(), c.chunks.size()) << c.seconds;
    for (std::size_t i = 0; i < plan.size(); ++i) {
      EXPECT_EQ(plan[i].index, i);
      EXPECT_DOUBLE_EQ(plan[i].start_seconds, std::get<0>(c.chunks[i])) << c.seconds;
      EXPECT_NEAR(plan[i].duration_seconds, std::get<1>(c.chunks[i]), 1e-9) << c.seconds;
      EXPECT_EQ(plan[i].start_ms, std::get<2>(c.chunks[i])) << c.seconds;
      EXPECT_EQ(plan[i].end_ms, std::get<3>(c.chunks[i])) << c.seconds;
    }
  }
}

// The id defaults to the text, which keeps the expected lists readable. The session "chunk" is a
// placeholder that the merge has to replace.
TranscriptionSegmentRecord at(const std::string& text, std::int64_t start, std::int64_t end,
                              const std::string& id = "") {
  return {.id = id.empty() ? text : id, .session_id = "chunk", .start_ms = start, .end_ms = end, .text = text};
}

// Shows which copy survived and its start time, so a wrong choice and a wrong shift both show up
// in one comparison.
std::vector<std::string> ids_of(const std::vector<TranscriptionSegmentRecord>& segments) {
  std::vector<std::string> out;
  for (const auto& s : segments) out.push_back(s.id + "@" + std::to_string(s.start_ms));
  return out;
}

TEST(TranscriptionChunkAssembly, OverlapKeepsTheCopyFurtherFromItsEdge) {
  // 1000 seconds gives two chunks. Times in the second are relative to its start, so the merge
  // adds 600000 ms to them.
  const auto plan = plan_transcription_chunks(1000);
  using Ids = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<TranscriptionSegmentRecord> first, second;
    Ids merged;
  };
  // In the first case the earlier copy ends 20000 ms before its chunk does, while the later one
  // starts only 5200 ms into its own, so "a" stays. In the second the earlier copy ends right at
  // 630000 and the later one starts 29100 ms in, so "b" stays, at 629100. The copies match despite
  // differing in case and final period.
  const std::vector<Case> cases{
      {"the later chunk's copy nearer its edge goes",
       {at("intro", 0, 1000), at("We agreed on the budget.", 605000, 610000, "a")},
       {at("we agreed on the budget", 5200, 10100, "b"), at("after", 40000, 41000)},
       {"intro@0", "a@605000", "after@640000"}},
      {"the earlier chunk's copy at its very end goes",
       {at("We agreed on the budget.", 629000, 630000, "a")},
       {at("we agreed on the budget", 29100, 31000, "b")},
       {"b@629100"}},
      {"short replies both stay", {at("yes yes", 610000, 611000, "a")}, {at("yes yes", 10000, 11000, "b")},
       {"a@610000", "b@610000"}},
      {"three seconds apart, not overlapping: both stay",
       {at("We agreed on the budget", 605000, 606000, "a")},
       {at("We agreed on the budget", 8000, 9000, "b")},
       {"a@605000", "b@608000"}},
  };
  for (const auto& c : cases) {
    const auto merged =
        merge_chunk_segments({{.segments = c.first}, {.segments = c.second}}, plan, "session");
    EXPECT_EQ(ids_of(merged), c.merged) << c.name;
    for (std::size_t i = 0; i < merged.size(); ++i) {
      // Positions run from 0 without gaps over the merged list, whatever was dropped.
      EXPECT_EQ(merged[i].position, static_cast<std::int64_t>(i));
      EXPECT_EQ(merged[i].session_id, "session");
    }
  }
  // One chunk: reading order, unsorted.
  const auto single = merge_chunk_segments({{.segments = {at("b", 50, 60), at("a", 10, 20)}}},
                                           plan_transcription_chunks(620), "s");
  EXPECT_EQ(ids_of(single), (Ids{"b@50", "a@10"}));
}

TEST(TranscriptionChunkAssembly, ComparisonTextAndRepetition) {
  // Punctuation becomes a space, runs of spaces shrink to one and the ends are trimmed, so "let's"
  // gives two words and "---" gives nothing. Lowercasing goes beyond ASCII, and İ becomes two code
  // points, an i and a combining dot, with the dot kept. Digits and numerals of other scripts
  // stay.
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"Okay, let's start!", "okay let s start"},
           {"  ÅSA\u00a0\u2028 och  Örjan ", "åsa och örjan"},
           {"İ", "i\u0307"},
           {"---", ""},
           {"Nummer ٣ och Ⅻ", "nummer ٣ och ⅻ"}}) {
    EXPECT_EQ(normalize_comparison_text(in), out) << in;
  }
  const std::string line = "The same sentence again";
  // Builds n copies of one line, each a second long and starting step milliseconds apart, so
  // together they cover (n - 1) * step + 1000 ms.
  const auto run = [&](int n, std::int64_t step) {
    std::vector<TranscriptionSegmentRecord> segments;
    for (int i = 0; i < n; ++i) segments.push_back(at(line, i * step, i * step + 1000));
    return segments;
  };
  // Both the number of copies and the time they cover matter: five copies within 5 seconds are
  // enough and four over 31 seconds are not, but three over 61 seconds are.
  EXPECT_TRUE(transcript_repeats(run(5, 1000)));
  EXPECT_FALSE(transcript_repeats(run(4, 10000)));
  EXPECT_TRUE(transcript_repeats(run(3, 30000)));
  auto broken = run(4, 1000);
  broken.insert(broken.begin() + 2, at("ok", 0, 0));
  EXPECT_FALSE(transcript_repeats(broken)) << "a short text ends the run";
  // Blank texts are skipped, whether empty or only spaces, so they leave no empty lines.
  EXPECT_EQ(join_chunk_texts({"one", " ", "", "two"}), "one\ntwo");
}

}  // namespace
}  // namespace tovemar::transcription
