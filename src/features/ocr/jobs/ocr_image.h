// Preparing an uploaded picture for the OCR program: decoding with its
// embedded orientation applied, the user's quarter turns and crop, and the
// image OCR attempts scored by the receipt rules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "features/ocr/jobs/ocr_runtime.h"
#include "features/ocr/store/ocr_records.h"
#include "features/ocr/store/ocr_state.h"
#include "util/result.h"

namespace tovemar::ocr {

inline constexpr std::uint64_t kImageDecodeLimitBytes = 536'870'912;

// A decoded picture's size and the orientation its file recorded (1 is the
// identity); the pixels stay inside the module.
struct DecodedImageInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int orientation = 1;
  std::string format;  // "png", "jpeg", "tiff", "bmp"
};

// The format from the first bytes, else from the name's extension; none for
// anything else.
std::optional<std::string> sniff_image_format(std::string_view head, const std::filesystem::path& name);

// Decodes (upright) and reports; "ai.ocr.error.extractFailed" on any failure.
Result<DecodedImageInfo> probe_oriented_image(const std::filesystem::path& path);

// The kept rectangle of a W x H picture, in pixels.
struct CropRect {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const CropRect&, const CropRect&) = default;
};
Result<CropRect> compute_crop_rect(std::uint32_t width, std::uint32_t height, const OcrImageCropPercent& crop);

// The picture to read: the source itself, or "receipt-crop-input.png" in
// the working directory holding the rotated and cropped picture.
Result<std::filesystem::path> apply_ocr_image_transform(std::string_view input_kind,
                                                        const std::filesystem::path& source,
                                                        const std::filesystem::path& working_dir,
                                                        const std::optional<OcrImageTransformInput>& transform);

struct ImageOcrResult {
  std::string text;
  std::int64_t score = 0;
};

// Makes the picture upright when its file records a turn, runs the OCR
// attempts and keeps the best-scored text.
Result<ImageOcrResult> run_image_ocr(const ResolvedOcrRuntime& runtime, OcrJobEntry& entry, const OcrClock& clock,
                                     const std::filesystem::path& picture, const std::filesystem::path& output_base,
                                     const std::filesystem::path& working_dir);

// Writes a 24-bit RGB buffer as "png", "jpeg", "tiff" or "bmp" (tests and
// benchmarks build pictures).
Status write_picture(const std::filesystem::path& path, std::string_view format, std::uint32_t width,
                     std::uint32_t height, const std::string& rgb);
// The pixel at (x, y) of a decoded (upright) picture as 0xRRGGBB.
Result<std::uint32_t> pixel_at(const std::filesystem::path& path, std::uint32_t x, std::uint32_t y);

}  // namespace tovemar::ocr
