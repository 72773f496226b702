// The binding to the PDF library, loaded at run time for each document:
// one process-wide lock from open to close, the library's functions
// resolved by name, the page count, a page's text layer, and a page
// rendered to a 32-bit BMP for the OCR program.
#pragma once

#include <cstdint>
#include <expected>
#include <utility>
#include <filesystem>
#include <memory>
#include <string>

#include "util/result.h"

namespace tovemar::ocr {

enum class PdfiumErrorKind { LibraryUnavailable, PasswordProtected, Malformed, UnsupportedSecurity, Other };

struct PdfiumError {
  std::string message;
  PdfiumErrorKind kind = PdfiumErrorKind::Other;
};

template <class T>
using PdfiumResult = tovemar::Expected<T, PdfiumError>;

inline constexpr float kPdfRenderScale = 4.1666665f;
inline constexpr int kPdfRenderMaxEdge = 5000;

// The render size of a page of w x h points; none for an invalid size (the
// message says which).
PdfiumResult<std::pair<int, int>> pdf_render_size(float width_points, float height_points);

class PdfiumDocument {
 public:
  struct Impl;
  explicit PdfiumDocument(std::unique_ptr<Impl> impl);
  PdfiumDocument(PdfiumDocument&&) noexcept;
  PdfiumDocument& operator=(PdfiumDocument&&) noexcept;
  // Closes the document, unloads the library and releases the lock.
  ~PdfiumDocument();

  std::int32_t page_count() const;
  PdfiumResult<std::string> page_text(std::uint64_t index) const;
  PdfiumResult<std::filesystem::path> render_page(std::uint64_t index, const std::filesystem::path& output) const;

 private:
  std::unique_ptr<Impl> impl_;
};

PdfiumResult<PdfiumDocument> open_pdfium_document(const std::filesystem::path& library,
                                                  const std::filesystem::path& pdf);

}  // namespace tovemar::ocr
