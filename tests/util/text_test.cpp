/*
 * Checks the text helpers on literal inputs: trimming, escaping for LIKE and full-text queries,
 * hex and hash output, weekday codes and UTF-8 repair. The cases lean on input where a byte-wise
 * or ASCII-only version would give another answer.
 */
#include <gtest/gtest.h>

#include "util/text.h"

namespace tovemar::text {
namespace {

TEST(UtilText, TrimUsesUnicodeWhiteSpace) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r", "x"},
      {"\u00a0x\u00a0", "x"},            // no-break space
      {"\u3000\u2028x\u205f", "x"},      // ideographic, line separator, math space
      {"\u200bx", "\u200bx"},            // zero-width space is not White_Space
      {"\u0085x\u1680", "x"},
      {"  \u3000", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(UtilText, NormalizeOptionalText) {
  EXPECT_EQ(normalize_optional_text(std::nullopt), std::nullopt);
  // Text that trims to nothing counts as absent, not as an empty string.
  EXPECT_EQ(normalize_optional_text(std::string("  \u3000")), std::nullopt);
  EXPECT_EQ(normalize_optional_text(std::string("  a b  ")), "a b");
}

TEST(UtilText, EscapeLikePatternEscapesBackslashFirst) {
  // Escaping the backslash last would double the ones just added before % and _.
  EXPECT_EQ(escape_like_pattern("50%_\\"), "50\\%\\_\\\\");
  EXPECT_EQ(escape_like_pattern("plain"), "plain");
}

TEST(UtilText, FtsMatchQuery) {
  // Quotes around a word are stripped and white space splits words, so a quoted phrase becomes two
  // terms. A quote inside a word is doubled, and input of nothing but quotes gives no query.
  EXPECT_EQ(build_fts_match_query("  \"quoted phrase\"  x"), "\"quoted\" \"phrase\" \"x\"");
  EXPECT_EQ(build_fts_match_query("\" \"\"  \""), std::nullopt);
  EXPECT_EQ(build_fts_match_query("a\"\"b"), "\"a\"\"\"\"b\"");
  // OR comes out quoted, which makes it a plain term instead of an operator.
  EXPECT_EQ(build_fts_match_query("say\"hi OR"), "\"say\"\"hi\" \"OR\"");
  EXPECT_EQ(build_fts_match_query("a\u3000b"), "\"a\" \"b\"");
}

TEST(UtilText, HexAndWeekdays) {
  const std::uint8_t bytes[] = {0x00, 0x0F, 0xA0};
  EXPECT_EQ(hex_encode(std::span<const std::uint8_t>(bytes)), "000fa0");
  EXPECT_EQ(hex_encode(std::string_view()), "");
  // Monday is 0 and Sunday 6. Codes match exactly, in upper case and without padding.
  EXPECT_EQ(parse_weekday_code("MON"), 0);
  EXPECT_EQ(parse_weekday_code("SUN"), 6);
  EXPECT_EQ(parse_weekday_code("mon"), std::nullopt);
  EXPECT_EQ(parse_weekday_code("MON "), std::nullopt);
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(UtilText, LossyUtf8ReplacesMaximalSubparts) {
  // The literal is split because \xffb would be read as one hex escape.
  EXPECT_EQ(lossy_utf8("a\xff" "b"), "a\uFFFD" "b");
  // A truncated three-byte sequence is one replacement; a lone continuation byte another.
  EXPECT_EQ(lossy_utf8("\xe2\x82" "x\x80"), "\uFFFD" "x\uFFFD");
  EXPECT_TRUE(is_valid_utf8("\u00e5\u00e4\u00f6"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
  // One, two and three bytes make six bytes but three characters.
  EXPECT_EQ(count_chars("a\u00e5\u3000"), 3u);
}

}  // namespace
}  // namespace tovemar::text
