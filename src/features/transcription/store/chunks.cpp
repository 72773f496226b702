// Joining chunk outputs.
#include "features/transcription/store/chunks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "util/text.h"

namespace tovemar::transcription {

namespace {
// Times from outside the process: held at the 64-bit range, never wrapped.
std::int64_t moved(std::int64_t t, std::int64_t by) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(t, by, &out)) return out;
  // An addition overflows only when both operands have the same sign, so the sign of `by` alone
  // tells which end of the range was passed.
  return by > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}
}  // namespace

std::vector<TranscriptionChunkSegment> collect_chained_segments(std::vector<TranscriptionChunkOutput> outputs,
                                                                const std::vector<TranscriptionChunk>& chunks) {
  std::vector<TranscriptionChunkSegment> out;
  const std::size_t pairs = std::min(outputs.size(), chunks.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    const auto& chunk = chunks[i];
    for (auto& segment : outputs[i].segments) {
      segment.start_ms = moved(segment.start_ms, chunk.start_ms);
      segment.end_ms = moved(segment.end_ms, chunk.start_ms);
      // The chunk's number and bounds travel with each segment because sorting in
      // merge_chunk_segments mixes the chunks, and the duplicate search there still needs them.
      out.push_back({std::move(segment), chunk.index, chunk.start_ms, chunk.end_ms});
    }
  }
  return out;
}

}  // namespace tovemar::transcription

namespace tovemar::transcription {

namespace {

// Counted in characters of the normalised text. Shorter texts such as "yes" are neither dropped as
// duplicates nor counted as repeats, since people do say them again.
constexpr std::size_t kShortestComparison = 12;

std::int64_t to_ms(double seconds) {
  const double ms = std::round(seconds * 1000.0);
  // Written as a negated comparison so that NaN, which fails every comparison, also ends here and
  // never reaches the cast.
  if (!(ms > static_cast<double>(std::numeric_limits<std::int64_t>::min()))) return std::numeric_limits<std::int64_t>::min();
  // As a double the maximum rounds up to 2^63, which no longer fits, so equality has to be caught
  // too.
  if (ms >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(ms);
}

std::int64_t distance(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return std::numeric_limits<std::int64_t>::max();
  // The minimum has no positive counterpart in 64 bits, so negating it below would overflow.
  if (out == std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::max();
  return out < 0 ? -out : out;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

// For 1300 s the plan is 0-630, 600-1230 and 1200-1300, so neighbours share 30 s. NaN fails the
// loop test and gives no chunks.
std::vector<TranscriptionChunk> plan_transcription_chunks(double d) {
  std::vector<TranscriptionChunk> plan;
  double start = 0;
  std::uint64_t index = 0;
  while (d > start) {
    const double end = std::min(start + 630.0, d);
    const double length = std::max(end - start, 0.0);
    plan.push_back({.index = index++, .start_seconds = start, .duration_seconds = length,
                    .start_ms = to_ms(start), .end_ms = to_ms(end)});
    // Without this, a length of 630 s would get a second chunk, 600-630, that the first already
    // covers.
    if (end >= d) break;
    start += 600.0;
  }
  return plan;
}

// Works in two passes: the first turns each character into its lower case, itself or a space, and
// the second splits at white space and rejoins. "Well, it's 5PM!" becomes "well it s 5pm".
std::string normalize_comparison_text(std::string_view t) {
  std::string mapped;
  for (std::size_t at = 0; at < t.size();) {
    const auto d = text::decode_utf8(t, at);
    if (text::is_alphanumeric(d.cp)) {
      mapped += text::unicode_lower(t.substr(at, d.len));
    } else if (text::is_white_space(d.cp)) {
      mapped.append(t.substr(at, d.len));
    } else {
      mapped += ' ';
    }
    at += d.len;
  }
  std::string out;
  std::string piece;
  const auto flush = [&] {
    // Runs of separators end here, so they leave no double or leading space.
    if (piece.empty()) return;
    if (!out.empty()) out += ' ';
    out += piece;
    piece.clear();
  };
  for (std::size_t at = 0; at < mapped.size();) {
    const auto d = text::decode_utf8(mapped, at);
    if (text::is_white_space(d.cp)) {
      flush();
    } else {
      piece.append(mapped, at, d.len);
    }
    at += d.len;
  }
  // The last piece has no white space after it to trigger the flush.
  flush();
  return out;
}

std::vector<TranscriptionSegmentRecord> merge_chunk_segments(std::vector<TranscriptionChunkOutput> outputs,
                                                             const std::vector<TranscriptionChunk>& chunks,
                                                             const std::string& session_id) {
  auto items = collect_chained_segments(std::move(outputs), chunks);
  // Dropped copies are only flagged, so the indexes used by the nested loops stay valid until the
  // final pass.
  std::vector<char> kept(items.size(), 1);
  if (chunks.size() >= 2 && items.size() >= 2) {
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
      if (a.segment.start_ms != b.segment.start_ms) return a.segment.start_ms < b.segment.start_ms;
      if (a.segment.end_ms != b.segment.end_ms) return a.segment.end_ms < b.segment.end_ms;
      return a.chunk_index < b.chunk_index;
    });
    // How far a segment lies from the nearer end of its own chunk; a small value means the speech
    // is close to a cut.
    const auto edge = [](const TranscriptionChunkSegment& s) {
      return std::min(distance(s.segment.start_ms, s.chunk_start_ms), distance(s.chunk_end_ms, s.segment.end_ms));
    };
    for (std::size_t c = 0; c + 1 < chunks.size(); ++c) {
      const auto& a = chunks[c];
      const auto& b = chunks[c + 1];
      const std::int64_t overlap_start = b.start_ms;
      const std::int64_t overlap_end = std::min(a.end_ms, b.end_ms);
      if (overlap_end <= overlap_start) continue;
      for (std::size_t xi = 0; xi < items.size(); ++xi) {
        if (!kept[xi] || items[xi].chunk_index != a.index) continue;
        const auto& x = items[xi];
        for (std::size_t yi = 0; yi < items.size(); ++yi) {
          if (!kept[yi] || items[yi].chunk_index != b.index) continue;
          const auto& y = items[yi];
          if (x.segment.end_ms < overlap_start || y.segment.start_ms > overlap_end) continue;
          // The two copies may be timed a little differently, so starts or ends within 2 s of each
          // other, or ranges that touch, are enough. The text comparison, which costs more, comes
          // after.
          const bool near = distance(x.segment.start_ms, y.segment.start_ms) <= 2000 ||
                            (x.segment.start_ms <= y.segment.end_ms && y.segment.start_ms <= x.segment.end_ms) ||
                            distance(x.segment.end_ms, y.segment.end_ms) <= 2000;
          if (!near) continue;
          const std::string cx = normalize_comparison_text(x.segment.text);
          if (text::count_chars(cx) < kShortestComparison || cx != normalize_comparison_text(y.segment.text)) continue;
          const std::int64_t ex = edge(x), ey = edge(y);
          // The earlier chunk's copy stays unless the later one lies over 5 s further from its
          // edge. With chunks 0-630 s and 600-1230 s, speech at 610-614 s gives 16 s against 10 s
          // and drops y; at 622-627 s it gives 3 s against 22 s and drops x. The guard keeps ex +
          // 5000 from overflowing.
          const bool drop_y = ey <= (ex > std::numeric_limits<std::int64_t>::max() - 5000
                                         ? std::numeric_limits<std::int64_t>::max()
                                         : ex + 5000);
          kept[drop_y ? yi : xi] = 0;
          // Each x settles at most one pair, and it may be the copy just dropped, so it must not
          // be compared further.
          break;
        }
      }
    }
  }
  std::vector<TranscriptionSegmentRecord> merged;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!kept[i]) continue;
    auto segment = std::move(items[i].segment);
    // Numbered by what has been kept so far, so dropped copies leave no gaps.
    segment.position = static_cast<std::int64_t>(merged.size());
    segment.session_id = session_id;
    merged.push_back(std::move(segment));
  }
  return merged;
}

bool transcript_repeats(const std::vector<TranscriptionSegmentRecord>& segments) {
  std::optional<std::string> previous;
  std::int64_t count = 0, run_start = 0;
  for (const auto& segment : segments) {
    std::string c = normalize_comparison_text(segment.text);
    if (text::count_chars(c) < kShortestComparison) {
      // A short text breaks the run, so equal sentences on either side of it are not counted
      // together.
      previous.reset();
      count = 0;
      run_start = 0;
      continue;
    }
    if (previous && c == *previous) {
      ++count;
      // The time runs from the first repeat's start to this one's end: three equal sentences
      // spanning 60,000 ms count, while at 59,999 ms more are needed.
      if (count >= 5 || (count >= 3 && saturating_sub(segment.end_ms, run_start) > 59'999)) return true;
    } else {
      previous = std::move(c);
      run_start = segment.start_ms;
      count = 1;
    }
  }
  return false;
}

void detect_transcript_repetition(const std::vector<TranscriptionSegmentRecord>& segments,
                                  const std::string& session_id) {
  if (!transcript_repeats(segments)) return;
  std::fprintf(stderr, "[tovemar] Transcription repetition detector flagged session '%s'.\n", session_id.c_str());
  std::fflush(stderr);
}

std::string join_chunk_texts(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    // Trimming only decides whether a text is blank; what is appended keeps its own white space.
    if (text::trim(t).empty()) continue;
    if (!out.empty()) out += '\n';
    out += t;
  }
  return out;
}

}  // namespace tovemar::transcription
