// OCR preparation costs: a page rendered to BMP through the PDF library
// binding beside poppler rendering it directly, and the image transform
// (decode, turn, crop, PNG) beside a plain decode and PNG encode.
#include <benchmark/benchmark.h>

#include <poppler-document.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <unistd.h>

#include "ocr_jobs/ocr_image.h"
#include "ocr_jobs/pdfium.h"

namespace {

namespace fs = std::filesystem;
using namespace tovemar;

fs::path scratch() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("tovemar-ocr-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// A small page of text (Helvetica), 300 x 200 points.
fs::path text_pdf() {
  const fs::path p = scratch() / "page.pdf";
  if (fs::exists(p)) return p;
  const std::string content = "BT /F1 24 Tf 20 160 Td 30 TL (KVITTO) ' (Total 123,45 SEK) ' (2024-05-01) ' ET";
  const std::string objects[] = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < 5; ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const auto xref = out.size();
  out += "xref\n0 6\n0000000000 65535 f \n";
  for (auto o : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  std::ofstream(p, std::ios::binary) << out;
  return p;
}

void BM_OcrRenderPageThroughBinding(benchmark::State& state) {
  const fs::path pdf = text_pdf();
  for (auto _ : state) {
    auto doc = ocr::open_pdfium_document(TOVEMAR_PDFIUM_SHIM, pdf);
    if (!doc || !doc->render_page(0, scratch() / "page.bmp")) state.SkipWithError("render failed");
  }
}
BENCHMARK(BM_OcrRenderPageThroughBinding)->Unit(benchmark::kMillisecond);

void BM_OcrRenderPagePopplerDirect(benchmark::State& state) {
  const fs::path pdf = text_pdf();
  for (auto _ : state) {
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(pdf.string()));
    std::unique_ptr<poppler::page> page(doc->create_page(0));
    poppler::page_renderer renderer;
    renderer.set_image_format(poppler::image::format_argb32);
    auto img = renderer.render_page(page.get(), 300, 300);
    benchmark::DoNotOptimize(img.const_data());
  }
}
BENCHMARK(BM_OcrRenderPagePopplerDirect)->Unit(benchmark::kMillisecond);

fs::path picture() {
  const fs::path p = scratch() / "picture.png";
  if (fs::exists(p)) return p;
  std::string rgb(1200u * 900u * 3u, '\x80');
  for (std::size_t i = 0; i < rgb.size(); i += 7) rgb[i] = '\x10';
  (void)ocr::write_picture(p, "png", 1200, 900, rgb);
  return p;
}

void BM_OcrImageTransform(benchmark::State& state) {
  const fs::path src = picture();
  const ocr::OcrImageTransformInput transform{ocr::OcrImageCropPercent{10, 10, 80, 80}, 1, std::nullopt};
  for (auto _ : state) {
    auto out = ocr::apply_ocr_image_transform("image", src, scratch(), transform);
    if (!out) state.SkipWithError("transform failed");
  }
}
BENCHMARK(BM_OcrImageTransform)->Unit(benchmark::kMillisecond);

void BM_OcrPlainDecodeAndPngEncode(benchmark::State& state) {
  const fs::path src = picture();
  for (auto _ : state) {
    // The whole picture kept: a decode and a PNG encode, nothing turned.
    auto copy = ocr::apply_ocr_image_transform(
        "image", src, scratch(), ocr::OcrImageTransformInput{ocr::OcrImageCropPercent{0, 0, 100, 100}, 0, false});
    if (!copy) state.SkipWithError("decode failed");
  }
}
BENCHMARK(BM_OcrPlainDecodeAndPngEncode)->Unit(benchmark::kMillisecond);

}  // namespace
