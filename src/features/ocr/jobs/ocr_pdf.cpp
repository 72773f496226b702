// The PDF path of an extraction.
#include "features/ocr/jobs/ocr_pdf.h"

#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "features/ocr/jobs/tesseract_run.h"
#include "features/ocr/store/ocr_text.h"
#include "util/text.h"

namespace tovemar::ocr {

namespace fs = std::filesystem;

// Turns one PDF into text page by page, and library failures into error keys. A first pass keeps
// each text layer that passes the quality check and queues the other page indexes in ocr_pages; a
// second pass renders and recognises just those, filling the empty slots in pages so that the
// document order holds. If nothing was queued, the result leaves after the first pass. The
// interrupt check runs before opening and before each page in both passes.
std::string map_pdfium_failure(const PdfiumError& failure) {
  std::fprintf(stderr, "[tovemar] PDFium OCR pipeline detail: %s\n", failure.message.c_str());
  std::fflush(stderr);
  switch (failure.kind) {
    case PdfiumErrorKind::LibraryUnavailable: return "ai.ocr.error.runtimeMissing";
    case PdfiumErrorKind::PasswordProtected:
    case PdfiumErrorKind::UnsupportedSecurity: return "ai.ocr.error.protectedPdf";
    case PdfiumErrorKind::Malformed: return "ai.ocr.error.corruptedPdf";
    case PdfiumErrorKind::Other: break;
  }
  return "ai.ocr.error.extractFailed";
}

Result<OcrExtraction> extract_pdf_text(const ResolvedOcrRuntime& runtime, OcrJobMap& jobs, const std::string& job_id,
                                       OcrJobEntry& entry, const OcrClock& clock, const fs::path& pdf,
                                       const fs::path& working_dir, std::chrono::steady_clock::time_point started) {
  TRY_VOID(check_ocr_job_interrupt(entry, clock, started));
  auto opened = open_pdfium_document(runtime.pdfium_path, pdf);
  if (!opened) return fail(map_pdfium_failure(opened.error()));
  // Refers into opened, which has to stay alive until the last page is rendered.
  const PdfiumDocument& document = *opened;
  const std::int32_t count = document.page_count();
  if (count < 1) return fail(map_pdfium_failure(PdfiumError{"PDFium reported zero readable pages.", PdfiumErrorKind::Other}));
  std::vector<std::string> pages(static_cast<std::size_t>(count));
  std::vector<std::size_t> ocr_pages;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    TRY_VOID(check_ocr_job_interrupt(entry, clock, started));
    auto layer = document.page_text(i);
    if (!layer) {
      // Only an Other failure is treated as a fault of this page, which can still be recognised
      // from its picture; the remaining kinds end the extraction.
      if (layer.error().kind != PdfiumErrorKind::Other) return fail(map_pdfium_failure(layer.error()));
      ocr_pages.push_back(i);
      continue;
    }
    const std::string cleaned = normalize_ocr_text(*layer);
    const auto trimmed = text::trim(cleaned);
    if (trimmed.empty() || !pdf_text_layer_accepted(trimmed)) {
      ocr_pages.push_back(i);
      continue;
    }
    pages[i] = cleaned;
  }
  if (ocr_pages.empty()) {
    auto joined = join_page_texts(pages);
    if (text::is_blank(joined)) return fail("ai.ocr.error.emptyResult");
    return OcrExtraction{std::move(joined), "pdf_text", std::nullopt};
  }
  // Only queued pages count: 200 pages with 75 queued go on, 76 queued are refused.
  if (ocr_pages.size() > kMaxOcrPages) return fail("ai.ocr.error.documentTooLarge");
  update_ocr_job(jobs, job_id, "running", "ai.ocr.progress.pdfOcr", std::nullopt, std::nullopt);
  for (const std::size_t i : ocr_pages) {
    TRY_VOID(check_ocr_job_interrupt(entry, clock, started));
    // File names count from one: index 4 gives page-005.bmp and ocr-page-5.
    const fs::path picture = working_dir / fmt::format("page-{:03}.bmp", i + 1);
    auto rendered = document.render_page(i, picture);
    if (!rendered) return fail(map_pdfium_failure(rendered.error()));
    const fs::path base = working_dir / fmt::format("ocr-page-{}", i + 1);
    auto recognised = TRY(run_tesseract(runtime, entry, clock, picture, base, {}));
    pages[i] = normalize_ocr_text(recognised);
    std::error_code ec;
    // Removed page by page so that pictures don't pile up in the working folder; a failed removal
    // is ignored through ec.
    fs::remove(picture, ec);
    auto txt = base;
    txt += ".txt";
    fs::remove(txt, ec);
  }
  auto joined = join_page_texts(pages);
  // One blank page is accepted; only a wholly blank document fails.
  if (text::is_blank(joined)) return fail("ai.ocr.error.emptyResult");
  return OcrExtraction{std::move(joined), "pdf_ocr", static_cast<std::int64_t>(count)};
}

}  // namespace tovemar::ocr
