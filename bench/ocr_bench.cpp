// OCR preparation costs: a page rendered to BMP through the PDF library
// binding beside poppler rendering it directly, and the image transform
// (decode, turn, crop, PNG) beside a plain decode and PNG encode. And a
// receipt read through the OCR job with the processors idle and with every
// one of them kept busy by a spinning process: the OCR program's threads must
// not spin against other programs (busy within 3x idle).
#include <benchmark/benchmark.h>

#include <poppler-document.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_guard.h"
#include "state/runtime_state.h"
#include "db/active_database.h"
#include "db/database_state.h"
#include "db_setup/schema.h"
#include "features/ocr/jobs/ocr_image.h"
#include "features/ocr/jobs/ocr_jobs.h"
#include "features/ocr/jobs/pdfium.h"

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

// A one-page PDF of Helvetica text: `content` is the page's text operators.
void write_text_pdf(const fs::path& path, const std::string& content, const std::string& media_box) {
  const std::string objects[] = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [" + media_box +
          "] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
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
  std::ofstream(path, std::ios::binary) << out;
}

// A small page of text (Helvetica), 300 x 200 points.
fs::path text_pdf() {
  const fs::path p = scratch() / "page.pdf";
  if (fs::exists(p)) return p;
  write_text_pdf(p, "BT /F1 24 Tf 20 160 Td 30 TL (KVITTO) ' (Total 123,45 SEK) ' (2024-05-01) ' ET", "0 0 300 200");
  return p;
}

void BM_OcrRenderPageThroughBinding(benchmark::State& state) {
  const fs::path pdf = text_pdf();
  for (auto _ : state) {
    auto doc = ocr::open_pdfium_document(TOVEMAR_PDFIUM_SHIM, pdf);
    if (!doc || !doc->render_page(0, scratch() / "page.bmp")) state.SkipWithError("render failed");
  }
}
TOVEMAR_BENCHMARK(BM_OcrRenderPageThroughBinding)->Unit(benchmark::kMillisecond);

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
TOVEMAR_BENCHMARK(BM_OcrRenderPagePopplerDirect)->Unit(benchmark::kMillisecond);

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
TOVEMAR_BENCHMARK(BM_OcrImageTransform)->Unit(benchmark::kMillisecond);

void BM_OcrPlainDecodeAndPngEncode(benchmark::State& state) {
  const fs::path src = picture();
  for (auto _ : state) {
    // The whole picture kept: a decode and a PNG encode, nothing turned.
    auto copy = ocr::apply_ocr_image_transform(
        "image", src, scratch(), ocr::OcrImageTransformInput{ocr::OcrImageCropPercent{0, 0, 100, 100}, 0, false});
    if (!copy) state.SkipWithError("decode failed");
  }
}
TOVEMAR_BENCHMARK(BM_OcrPlainDecodeAndPngEncode)->Unit(benchmark::kMillisecond);

// A receipt as a scanner or phone would give it: the text page rendered
// through the PDF library and saved as PNG.
fs::path receipt_picture() {
  const fs::path png = scratch() / "receipt.png";
  if (fs::exists(png)) return png;
  const fs::path pdf = scratch() / "receipt.pdf";
  write_text_pdf(pdf, "BT /F1 28 Tf 40 140 Td 36 TL (KVITTO) ' (Total 123,45 SEK) ' (Datum 2024-05-01) ' (Kort Visa) ' ET",
                 "0 0 360 200");
  auto doc = ocr::open_pdfium_document(TOVEMAR_PDFIUM_SHIM, pdf);
  if (!doc || !doc->render_page(0, scratch() / "receipt.bmp")) throw std::runtime_error("receipt render failed");
  std::ifstream in(scratch() / "receipt.bmp", std::ios::binary);
  const std::string bmp((std::istreambuf_iterator<char>(in)), {});
  const auto u16 = [&](std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bmp[i])); };
    return byte(at) | (byte(at + 1) << 8);
  };
  const std::uint32_t w = u16(18), h = u16(22);
  std::string rgb;
  rgb.reserve(std::size_t{w} * h * 3);
  for (std::uint32_t row = 0; row < h; ++row) {
    const std::size_t at = 54 + static_cast<std::size_t>(h - 1 - row) * w * 4;
    for (std::uint32_t x = 0; x < w; ++x) {
      rgb.push_back(bmp[at + x * 4 + 2]);
      rgb.push_back(bmp[at + x * 4 + 1]);
      rgb.push_back(bmp[at + x * 4 + 0]);
    }
  }
  if (!ocr::write_picture(png, "png", w, h, rgb)) throw std::runtime_error("receipt picture failed");
  return png;
}

// One spinning process per processor while it lives, each in a session of
// its own as another program would be (the scheduler shares the processors
// between sessions first: spinning threads of this process would take the
// OCR program's own share instead of competing as other programs do).
class CpuHogs {
 public:
  explicit CpuHogs(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::setsid();
        // The add as a statement of its own: g++ takes an assignment to a
        // volatile in a for's third clause for a use of its value.
        volatile std::uint64_t x = 0;
        for (;;) x = x + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~CpuHogs() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

// The OCR job on the receipt picture: started as the command starts it, run
// on a thread of its own, polled to its end; the packaged runtime the build
// puts beside the host (the PDF library, the OCR program, its language data).
void BM_OcrReceiptJob(benchmark::State& state) {
  const fs::path picture = receipt_picture();
  const fs::path folder = scratch() / ("job-" + std::to_string(state.range(0)));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path db_path = folder / "tovemar.sqlite3";
  if (!db_setup::migrate_schema(db_path, false)) return state.SkipWithError("schema step failed");
  db::install_database_preparation(db_setup::prepare_database_file);
  auto db_state = std::make_shared<db::DatabaseState>(folder, db_path);
  if (!db::open_active_database(*db_state)) return state.SkipWithError("database open failed");
  state::AppRuntimeState runtime;
  ocr::OcrState ocr_state;
  ocr_state.app_data_dir = folder;
  ocr_state.resource_dir = fs::path(TOVEMAR_BENCH_HOST_DIR);
  ocr_state.executable_dir = fs::path(TOVEMAR_BENCH_HOST_DIR);
  ocr::OcrStartUploadedFileInput input{"default", "receipt.png", "image/png", fs::file_size(picture),
                                       picture.string(), std::nullopt, std::nullopt};
  std::unique_ptr<CpuHogs> hogs;
  if (state.range(0) == 1) hogs = std::make_unique<CpuHogs>(std::max(1u, std::thread::hardware_concurrency()));
  for (auto _ : state) {
    std::thread runner;
    auto started = ocr::ocr_start_uploaded_file(
        db_state, ocr_state, input, [&runner](std::function<void()> job) { runner = std::thread(std::move(job)); });
    if (!started) return state.SkipWithError(started.error().c_str());
    runner.join();
    auto done = ocr::ocr_get_job(*db_state, runtime, ocr_state, "default", started->job_id);
    if (!done || done->status != "completed") {
      return state.SkipWithError(done ? done->error_message.value_or(done->status).c_str() : done.error().c_str());
    }
  }
  hogs.reset();
  state.SetLabel(state.range(0) == 1 ? "every processor busy" : "idle");
}
TOVEMAR_BENCHMARK(BM_OcrReceiptJob)->Arg(0)->Arg(1)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
