// Text rules of OCR: how much a text looks like a readable receipt, the
// clean-up of a PDF page's text, joining pages, and the two quality
// judgements built on them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovemar::ocr {

// 0 for a blank text; otherwise alphanumerics, lines, receipt keywords,
// bonus phrases, ISO dates, amount lines and decimal tokens, weighted.
std::int64_t receipt_text_score(std::string_view text);

// Control characters out, tabs and no-break spaces to spaces, trailing
// white space off each line, runs of blank lines to one, trimmed.
std::string normalize_ocr_text(std::string_view text);

// Trimmed pages, empty ones dropped, separated by one blank line.
std::string join_page_texts(const std::vector<std::string>& pages);

// An image text too poor to trust: low score, few alphanumerics, fewer than
// three lines, or nothing that looks like a receipt.
bool ocr_text_is_low_quality(std::string_view text, std::int64_t score);

// A PDF page's own text layer is good enough to keep (the text cleaned and
// trimmed).
bool pdf_text_layer_accepted(std::string_view trimmed_text);

}  // namespace tovemar::ocr
