// Where the OCR runtime comes from: the packaged runtime beside the
// executable, the development fallback, or single paths overridden from the
// environment; and what is missing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "features/ocr/store/ocr_records.h"
#include "features/ocr/store/ocr_state.h"
#include "util/result.h"

namespace tovemar::ocr {

inline constexpr const char* kPdfiumFileName = "libpdfium.so";
inline constexpr const char* kTesseractFileName = "tesseract";

struct ResolvedOcrRuntime {
  std::filesystem::path pdfium_path;
  std::filesystem::path tesseract_path;
  std::filesystem::path tessdata_dir;
};

// "\\?\UNC\x" -> "\\x", "\\?\x" -> "x", anything else unchanged.
std::string strip_verbatim_prefix(std::string_view path);
// The running executable's directory.
std::optional<std::filesystem::path> packaged_executable_dir();
// The development fallback directory (under the build-time source root).
std::filesystem::path ocr_dev_fallback_dir();

std::vector<std::string> missing_runtime_files(const std::optional<std::filesystem::path>& exe_dir,
                                               const std::optional<std::filesystem::path>& tessdata_dir);
std::pair<std::vector<std::string>, std::vector<std::string>> missing_runtime_components(
    const ResolvedOcrRuntime& runtime);

// The status with an explicit executable directory and development
// directory (the command passes the real ones).
OcrRuntimeStatus resolve_ocr_runtime_status(const OcrState& state,
                                            const std::optional<std::filesystem::path>& exe_dir,
                                            const std::filesystem::path& dev_fallback_dir);
OcrRuntimeStatus ocr_runtime_status(OcrState& state);

// The three paths, or "ai.ocr.error.runtimeMissing".
Result<ResolvedOcrRuntime> resolve_ocr_runtime(const OcrState& state);

}  // namespace tovemar::ocr
