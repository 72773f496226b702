// The PDF library binding on the stand-in library: render sizes, the BMP
// it writes, missing exports, open errors, text, and the one-document lock.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "features/ocr/jobs/pdfium.h"
#include "support/temp_dir.h"

namespace tovemar::ocr {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode so that no byte is translated. A file that cannot be opened yields an empty
// string, which the comparisons then report.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Puts together a little-endian number from the highest byte down, so bytes 3E 00 00 00 give 62.
// The cast to unsigned char stops bytes of 0x80 and above from being sign-extended. The caller
// must make sure that four bytes exist at the offset.
std::uint32_t u32_at(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

TEST(OcrPdfium, RenderSizes) {
  struct Case {
    float w, h;
    int pw, ph;
  };
  // Page sizes are in points, 72 to the inch, and are rendered at 300 dpi: 612 × 300 / 72 = 2550.
  // Fractions round up, as 595 gives 2479.17 and so 2480. The longer side is capped at 5000: 3370
  // points would need about 14042 pixels, so both sides shrink in proportion to 3537 × 5000. No
  // side falls below 1, however thin the page.
  for (const auto& c : {Case{612, 792, 2550, 3300}, Case{595, 842, 2480, 3509}, Case{1200, 1200, 5000, 5000},
                        Case{2384, 3370, 3537, 5000}, Case{1, 10000, 1, 5000}, Case{0.1f, 0.1f, 1, 1}}) {
    const auto size = pdf_render_size(c.w, c.h);
    ASSERT_TRUE(size) << c.w;
    EXPECT_EQ(size->first, c.pw) << c.w << "x" << c.h;
    EXPECT_EQ(size->second, c.ph) << c.w << "x" << c.h;
  }
  // Zero, negative, NaN and infinite widths are refused before they can reach the conversion to
  // whole pixels.
  for (float bad : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    EXPECT_EQ(pdf_render_size(bad, 10).error().message, "PDFium returned an invalid page size.");
  }
}

class OcrPdfiumLibrary : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(pdf) << "%PDF-1.4 stand-in"; }
  tovemar::testing::TempDir dir;
  fs::path pdf = dir / "doc.pdf";
  fs::path log = dir / "calls.log";
  tovemar::testing::ScopedEnv log_env{"FAKE_PDFIUM_LOG", log.string()};
};

TEST_F(OcrPdfiumLibrary, TextAndTheBmpOfATwoByOnePage) {
  // Pages are separated by ";" and each is a size in points, "|" and its text. At 300 dpi 0.4 ×
  // 0.2 points are 1.67 × 0.83 pixels, rounded up to the two by one of the test's name. The second
  // page has no text.
  tovemar::testing::ScopedEnv pages("FAKE_PDFIUM_PAGES", "0.4x0.2|Hej v\xC3\xA4rlden \xF0\x9F\x98\x80;612x792|");
  auto doc = open_pdfium_document(TOVEMAR_FAKE_PDFIUM, pdf);
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ(doc->page_count(), 2);
  EXPECT_EQ(*doc->page_text(0), "Hej v\xC3\xA4rlden \xF0\x9F\x98\x80");
  EXPECT_EQ(*doc->page_text(1), "") << "no text layer is no error";
  // Indexes count from 0 but the message counts from 1, so index 4 is reported as page 5.
  EXPECT_EQ(doc->page_text(4).error().message, "PDFium could not load page 5.");
  // PDFium takes the page index as an int. 2147483648 is one above its maximum, so it has to be
  // refused and not narrowed; this message shows the index as given.
  EXPECT_EQ(doc->page_text(2147483648ull).error().message, "PDF page index 2147483648 exceeds PDFium's supported range.");

  // The "sub" directory does not exist yet; render_page has to create it.
  const fs::path out = dir / "sub/page-001.bmp";
  ASSERT_TRUE(doc->render_page(0, out));
  const std::string bmp = read_bytes(out);
  // 14 bytes of file header, 40 of info header and 2 × 1 pixels of 4 bytes make 62. As an ASSERT
  // it also keeps the reads below inside the string.
  ASSERT_EQ(bmp.size(), 62u);
  EXPECT_EQ(bmp.substr(0, 2), "BM");
  EXPECT_EQ(u32_at(bmp, 2), 62u);
  EXPECT_EQ(u32_at(bmp, 10), 54u);
  EXPECT_EQ(u32_at(bmp, 18), 2u);
  EXPECT_EQ(u32_at(bmp, 22), 1u);
  // The bit count has just 16 bits. The upper half of the four bytes read belongs to the
  // compression field that follows, so it is masked off.
  EXPECT_EQ(u32_at(bmp, 28) & 0xFFFF, 32u);
  EXPECT_EQ(u32_at(bmp, 34), 8u);
  // BMP stores the resolution in pixels per metre: 300 / 0.0254 is 11811 after rounding.
  EXPECT_EQ(u32_at(bmp, 38), 11811u);
  EXPECT_EQ(bmp.substr(54), std::string("\x01\x02\x03\x04\xFF\xFF\xFF\xFF", 8));
}

TEST_F(OcrPdfiumLibrary, StrideBelowTheRowIsRefused) {
  tovemar::testing::ScopedEnv pages("FAKE_PDFIUM_PAGES", "0.4x0.2|x");
  // Two pixels of 4 bytes need a row of 8. With a stride of 4, copying a full row would read
  // beyond it.
  tovemar::testing::ScopedEnv stride("FAKE_PDFIUM_STRIDE", "4");
  auto doc = open_pdfium_document(TOVEMAR_FAKE_PDFIUM, pdf);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->render_page(0, dir / "p.bmp").error().message, "PDFium returned an invalid bitmap stride.");
}

TEST_F(OcrPdfiumLibrary, OpenFailures) {
  struct Case {
    std::string error;
    PdfiumErrorKind kind;
    std::string message;
  };
  const std::string p = pdf.string();
  // Codes 2 and 3 share one kind, and a code without a kind of its own becomes Other. The number
  // stays in the message in each case.
  const Case cases[] = {
      {"2", PdfiumErrorKind::Malformed,
       "PDFium could not open '" + p + "' because the file is unreadable or malformed (error 2)."},
      {"3", PdfiumErrorKind::Malformed,
       "PDFium could not open '" + p + "' because the file is unreadable or malformed (error 3)."},
      {"4", PdfiumErrorKind::PasswordProtected,
       "PDFium reports '" + p + "' is password-protected or restricted (error 4)."},
      {"5", PdfiumErrorKind::UnsupportedSecurity,
       "PDFium reports '" + p + "' uses an unsupported security scheme (error 5)."},
      {"9", PdfiumErrorKind::Other, "PDFium failed while opening '" + p + "' (error 9)."},
  };
  for (const auto& c : cases) {
    // Set inside the loop, so each code applies to a single open and is undone before the next.
    tovemar::testing::ScopedEnv error("FAKE_PDFIUM_ERROR", c.error);
    auto doc = open_pdfium_document(TOVEMAR_FAKE_PDFIUM, pdf);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().kind, c.kind);
    EXPECT_EQ(doc.error().message, c.message);
  }
  // Each failed open released the library and the lock.
  EXPECT_EQ(read_bytes(log), std::string("init\ndestroy\n").append("init\ndestroy\n").append("init\ndestroy\n")
                                 .append("init\ndestroy\n").append("init\ndestroy\n"));
}

TEST_F(OcrPdfiumLibrary, MissingExportsAndLibraries) {
  auto missing = open_pdfium_document(TOVEMAR_FAKE_PDFIUM_NO_COUNT_CHARS, pdf);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "PDFium is missing the required export 'FPDFText_CountChars'.");
  EXPECT_EQ(missing.error().kind, PdfiumErrorKind::LibraryUnavailable);
  // The required exports are looked up before the library is initialised, so this failure leaves
  // no call in the log.
  EXPECT_FALSE(fs::exists(log)) << "not initialised, so not destroyed";

  auto no_loader = open_pdfium_document(TOVEMAR_FAKE_PDFIUM_NO_LOADERS, pdf);
  ASSERT_FALSE(no_loader);
  EXPECT_EQ(no_loader.error().message, std::string("PDFium at '") + TOVEMAR_FAKE_PDFIUM_NO_LOADERS +
                                           "' does not expose a compatible in-memory document loader.");
  // The document loader is found missing only after initialisation, so here the library does have
  // to be shut down. The log holds this one pair because the open before it wrote nothing.
  EXPECT_EQ(read_bytes(log), "init\ndestroy\n");

  auto not_a_library = open_pdfium_document(pdf, pdf);
  ASSERT_FALSE(not_a_library);
  // The rest of the message is the dynamic loader's own text, which differs between systems, so
  // only the beginning is compared.
  EXPECT_TRUE(not_a_library.error().message.starts_with("Failed to load PDFium from '" + pdf.string() + "': "));
  EXPECT_EQ(not_a_library.error().kind, PdfiumErrorKind::LibraryUnavailable);

  auto unreadable = open_pdfium_document(TOVEMAR_FAKE_PDFIUM, dir / "none.pdf");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message, "Failed to read '" + (dir / "none.pdf").string() + "': No such file or directory");
}

TEST_F(OcrPdfiumLibrary, ASecondOpenWaitsForTheFirstClose) {
  tovemar::testing::ScopedEnv pages("FAKE_PDFIUM_PAGES", "612x792|a");
  // The optional lets the test choose the moment of closing. Ownership moves out of doc, so the
  // end of the block below must neither close the document nor release the lock.
  std::optional<PdfiumDocument> first;
  {
    auto doc = open_pdfium_document(TOVEMAR_FAKE_PDFIUM, pdf);
    ASSERT_TRUE(doc);
    first.emplace(std::move(*doc));
  }
  std::atomic<bool> opened{false};
  // Has to run on another thread: a second open on this one would wait for a close that could then
  // never come.
  std::thread second([&] {
    auto doc = open_pdfium_document(TOVEMAR_FAKE_PDFIUM, pdf);
    opened = doc.has_value();
  });
  // Gives the second thread time to reach the lock, so that finding opened still false means it is
  // waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(opened);
  // The first document has to be closed before the join, or the two threads would wait for each
  // other.
  first.reset();
  second.join();
  EXPECT_TRUE(opened);
}

}  // namespace
}  // namespace tovemar::ocr
