// The receipt score, the page text clean-up and joining, and the two
// quality judgements.
#include <gtest/gtest.h>

#include "features/ocr/store/ocr_text.h"

namespace tovemar::ocr {
namespace {

TEST(OcrText, ReceiptScore) {
  struct Case {
    std::string text;
    std::int64_t score;
  };
  const Case cases[] = {
      {"", 0},
      {" \n\t ", 0},
      {".", 8 + 0},
      // 24 alphanumerics, 3 lines, kvitto + total, KVITTO bonus, a date, an
      // amount line, one decimal token.
      {"KVITTO\nTotal 123,45\n2024-05-01", 262},
      // Keyword without the capital bonus.
      {"Kvitto", 6 + 8 + 24},
      // Either spelling of the VAT phrase earns 60 once; both still once.
      {"TOTAL INKL. MOMS", 13 + 8 + 24 * 2 + 60},
      {"total inkl moms", 13 + 8 + 24 * 2 + 60},
      {"total inkl moms total inkl. moms", 26 + 8 + 24 * 2 + 60},
      // "kort" inside a longer word: keyword only; as a word: both.
      {"Kortnummer", 10 + 8 + 24},
      {"KORT 1234", 8 + 8 + 24 + 30},
      {"kort1234", 8 + 8 + 24 + 30},
      // A digit of another script separates words as ASCII digits do.
      {"x\u0663kort", 6 + 8 + 24 + 30},
      // Dates: two apart count two; one glued to a digit counts none.
      {"2024-05-01 2024-05-02", 16 + 8 + 80},
      {"2024-05-011", 9 + 8},
      {"12024-05-01", 9 + 8},
      // Amount lines need a marker and a token with exactly two decimals.
      {"Att betala: 1 299,00", 15 + 8 + 50 + 16},
      {"Summa 1299.00", 11 + 8 + 24 + 16},
      {"123,45", 5 + 8 + 16},
      // Swedish letters are alphanumerics.
      {"åäö", 3 + 8},
  };
  for (const auto& c : cases) EXPECT_EQ(receipt_text_score(c.text), c.score) << c.text;
}

TEST(OcrText, AmountTokensAndDecimalTokens) {
  // On a marker line: only a,bb forms are amounts.
  struct Case {
    std::string token;
    bool amount;
  };
  for (const auto& c : {Case{"123,45", true}, Case{"1.234,50", true}, Case{"SEK129,00", true}, Case{"123.45", false},
                        Case{"12,5", false}, Case{"12,345", false}, Case{"1,234,56", false}}) {
    // "summb" is no marker and no keyword; everything else is alike.
    const auto with_marker = receipt_text_score("summa " + c.token);
    const auto without = receipt_text_score("summb " + c.token);
    EXPECT_EQ(with_marker - without, 24 + (c.amount ? 50 : 0)) << c.token;
  }
}

TEST(OcrText, NormalizeAndJoin) {
  EXPECT_EQ(normalize_ocr_text("a\r\n\f\n\n\tb\u00A0c  "), "a\n\n b c");
  EXPECT_EQ(normalize_ocr_text("\n \n\t\n"), "");
  EXPECT_EQ(normalize_ocr_text(std::string("x\0y", 3)), "xy");
  EXPECT_EQ(normalize_ocr_text("\xEF\xBB\xBFline\xEF\xBB\xBF  \nnext"), "line\nnext");
  EXPECT_EQ(normalize_ocr_text("one\n\n\n\ntwo\n\n"), "one\n\ntwo");
  EXPECT_EQ(join_page_texts({"A", "   ", "B"}), "A\n\nB");
  EXPECT_EQ(join_page_texts({" ", ""}), "");
  EXPECT_EQ(join_page_texts({" A \n", "B"}), "A\n\nB");
}

TEST(OcrText, QualityJudgements) {
  // Three short lines with kvitto but fewer than 40 alphanumerics.
  const std::string short_text = "kvitto\nab\ncd";
  EXPECT_TRUE(ocr_text_is_low_quality(short_text, receipt_text_score(short_text)));
  const std::string good =
      "ICA Supermarket Kvitto\nMjolk och brod och smor 45,90\nTotal 123,45 SEK\nKort Visa 2024-05-01";
  EXPECT_FALSE(ocr_text_is_low_quality(good, receipt_text_score(good)));
  // No receipt signal at all.
  const std::string prose = "The quick brown fox\njumps over the lazy dog\nand runs away into the woods today";
  EXPECT_TRUE(ocr_text_is_low_quality(prose, 500));

  struct Case {
    std::string text;
    bool accepted;
  };
  for (const auto& c : {Case{"7", false}, Case{"hello worlds", false}, Case{"hello worldss", true},
                        Case{"abcdefghijklmnopqrstuvwxyzabcd", true}, Case{"a1 ..........................", false},
                        Case{"............ abcdefghijklmnopqrstuvwxyz", true}}) {
    EXPECT_EQ(pdf_text_layer_accepted(c.text), c.accepted) << c.text;
  }
}

}  // namespace
}  // namespace tovemar::ocr
