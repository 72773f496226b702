// One run of the OCR program on one picture, watched by polling: cancel,
// a five-minute limit and retirement stop it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "features/ocr/jobs/ocr_runtime.h"
#include "features/ocr/store/ocr_state.h"
#include "util/result.h"

namespace tovemar::ocr {

inline constexpr std::chrono::seconds kTesseractTimeLimit{300};
inline constexpr std::chrono::milliseconds kTesseractPoll{200};

// The recognised text (carriage returns removed, trimmed) or an error key.
Result<std::string> run_tesseract(const ResolvedOcrRuntime& runtime, OcrJobEntry& entry, const OcrClock& clock,
                                  const std::filesystem::path& picture, const std::filesystem::path& output_base,
                                  const std::vector<std::string>& extra_args);

}  // namespace tovemar::ocr
