// Text out of a PDF: each page's own text layer when it is good enough, the
// other pages rendered and read by the OCR program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "features/ocr/jobs/ocr_runtime.h"
#include "features/ocr/jobs/pdfium.h"
#include "features/ocr/store/ocr_state.h"
#include "util/result.h"

namespace tovemar::ocr {

inline constexpr std::size_t kMaxOcrPages = 75;

struct OcrExtraction {
  std::string text;
  std::string strategy;
  std::optional<std::int64_t> page_count;
};

// The error key of a library failure; its detail goes to standard error.
std::string map_pdfium_failure(const PdfiumError& failure);

// `started` is when the extraction was asked for: the time it waited for
// the PDF library counts towards the job's limit.
Result<OcrExtraction> extract_pdf_text(const ResolvedOcrRuntime& runtime, OcrJobMap& jobs, const std::string& job_id,
                                       OcrJobEntry& entry, const OcrClock& clock, const std::filesystem::path& pdf,
                                       const std::filesystem::path& working_dir,
                                       std::chrono::steady_clock::time_point started);

}  // namespace tovemar::ocr
