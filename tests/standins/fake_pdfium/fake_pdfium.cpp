// A stand-in for the PDF library with the same C functions, driven by the
// environment of the test that loads it:
//   FAKE_PDFIUM_PAGES   pages separated by ";", each "WIDTHxHEIGHT|text"
//   FAKE_PDFIUM_ERROR   when set, opening fails and the last error is this
//   FAKE_PDFIUM_STRIDE  the bitmap stride reported (default 4 x width)
//   FAKE_PDFIUM_LOG     a file each call of init/destroy is appended to
// Built three times: complete, without FPDFText_CountChars, and without the
// in-memory loaders.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Doubles as page handle and text-page handle. The document owns it, so closing either handle
// frees nothing, while closing the document ends both.
struct Page {
  float width = 0;
  float height = 0;
  std::u16string text;
};

// The vector is filled before the handle is given out and not resized afterwards, so pointers to
// its elements stay valid until the document is closed.
struct Document {
  std::vector<Page> pages;
};

struct Bitmap {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<unsigned char> pixels;
};

// Written when an open fails and not reset by a later open that succeeds.
unsigned long g_last_error = 0;

void log_call(const char* what) {
  if (const char* path = std::getenv("FAKE_PDFIUM_LOG")) {
    if (FILE* f = std::fopen(path, "a")) {
      std::fprintf(f, "%s\n", what);
      std::fclose(f);
    }
  }
}

#ifndef FAKE_PDFIUM_NO_LOADERS
// What the in-memory loader uses to open a document; the variant without
// loaders has neither.
std::u16string widen(const std::string& s) {
  // Decodes UTF-8 into UTF-16 code units, the form the text calls count and copy.
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = c;
    std::size_t len = 1;
    // The lead byte tells the sequence length and keeps only its payload bits; testing from the
    // longest form down lets plain comparisons do.
    if (c >= 0xF0) {
      cp = c & 0x07;
      len = 4;
    } else if (c >= 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if (c >= 0xC0) {
      cp = c & 0x1F;
      len = 2;
    }
    // Each following byte adds six bits: C3 B6 gives 0x03, then (0x03 << 6) | 0x36 = 0xF6, "ö". A
    // sequence cut off at the end of the string stops at the bytes there are.
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    i += len;
    // Code points past 16 bits become a surrogate pair: U+1F600 less 0x10000 is 0xF600, which
    // gives D83D and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// Builds a new document from the environment at each call; the caller owns it and frees it through
// FPDF_CloseDocument.
void* open_document() {
  if (const char* e = std::getenv("FAKE_PDFIUM_ERROR")) {
    g_last_error = std::strtoul(e, nullptr, 10);
    return nullptr;
  }
  auto* doc = new Document;
  std::string listed = std::getenv("FAKE_PDFIUM_PAGES") ? std::getenv("FAKE_PDFIUM_PAGES") : "";
  std::size_t start = 0;
  // For "200x100|Hej;50x60" the first item ends at 11 and the next starts at 12; the second ends
  // at 17, the size, so start becomes 18 and the loop ends. A closing ";" adds no page, but an
  // empty item between two does, with zero width and height.
  while (start < listed.size()) {
    auto end = listed.find(';', start);
    if (end == std::string::npos) end = listed.size();
    const std::string item = listed.substr(start, end - start);
    Page page;
    const auto bar = item.find('|');
    // Without a bar, npos makes this the whole item and the page keeps an empty text.
    const std::string size = item.substr(0, bar);
    std::sscanf(size.c_str(), "%fx%f", &page.width, &page.height);
    if (bar != std::string::npos) page.text = widen(item.substr(bar + 1));
    doc->pages.push_back(page);
    start = end + 1;
  }
  return doc;
}
#endif

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void FPDF_InitLibrary() { log_call("init"); }
__attribute__((visibility("default"))) void FPDF_DestroyLibrary() { log_call("destroy"); }
__attribute__((visibility("default"))) unsigned long FPDF_GetLastError() { return g_last_error; }
#ifndef FAKE_PDFIUM_NO_LOADERS
// The bytes, size and password are ignored: what opens depends on the environment alone.
__attribute__((visibility("default"))) void* FPDF_LoadMemDocument64(const void*, std::size_t, const char*) {
  return open_document();
}
#endif
__attribute__((visibility("default"))) void FPDF_CloseDocument(void* doc) { delete static_cast<Document*>(doc); }
__attribute__((visibility("default"))) int FPDF_GetPageCount(void* doc) {
  return static_cast<int>(static_cast<Document*>(doc)->pages.size());
}
// Hands out a pointer into the document, not a copy, so loading the same index twice gives the
// same handle.
__attribute__((visibility("default"))) void* FPDF_LoadPage(void* doc, int index) {
  auto* d = static_cast<Document*>(doc);
  if (index < 0 || index >= static_cast<int>(d->pages.size())) return nullptr;
  return &d->pages[static_cast<std::size_t>(index)];
}
__attribute__((visibility("default"))) void FPDF_ClosePage(void*) {}
__attribute__((visibility("default"))) double FPDF_GetPageWidth(void* page) { return static_cast<Page*>(page)->width; }
__attribute__((visibility("default"))) double FPDF_GetPageHeight(void* page) {
  return static_cast<Page*>(page)->height;
}
// Needs a bitmap of at least one pixel, and must come after the fill, which would overwrite the
// mark.
__attribute__((visibility("default"))) void FPDF_RenderPageBitmap(void* bitmap, void*, int, int, int, int, int, int) {
  auto* b = static_cast<Bitmap*>(bitmap);
  // A mark in the top-left pixel shows the row order in the written file.
  b->pixels[0] = 1;
  b->pixels[1] = 2;
  b->pixels[2] = 3;
  b->pixels[3] = 4;
}
// An environment stride changes only the number reported. Storage is always width x height x 4
// bytes, so 2x3 pixels take 24.
__attribute__((visibility("default"))) void* FPDFBitmap_Create(int width, int height, int) {
  auto* b = new Bitmap;
  b->width = width;
  b->height = height;
  b->stride = std::getenv("FAKE_PDFIUM_STRIDE") ? std::atoi(std::getenv("FAKE_PDFIUM_STRIDE")) : width * 4;
  b->pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
  return b;
}
// Fills the whole bitmap whatever the rectangle, with the lowest colour byte alone: 0xFF112233
// sets every byte to 0x33.
__attribute__((visibility("default"))) int FPDFBitmap_FillRect(void* bitmap, int, int, int, int, unsigned long color) {
  auto* b = static_cast<Bitmap*>(bitmap);
  std::memset(b->pixels.data(), static_cast<int>(color & 0xFF), b->pixels.size());
  return 1;
}
__attribute__((visibility("default"))) void* FPDFBitmap_GetBuffer(void* bitmap) {
  return static_cast<Bitmap*>(bitmap)->pixels.data();
}
__attribute__((visibility("default"))) int FPDFBitmap_GetStride(void* bitmap) {
  return static_cast<Bitmap*>(bitmap)->stride;
}
__attribute__((visibility("default"))) void FPDFBitmap_Destroy(void* bitmap) { delete static_cast<Bitmap*>(bitmap); }
// Returns the page itself, so the text calls can cast their handle back to Page.
__attribute__((visibility("default"))) void* FPDFText_LoadPage(void* page) { return page; }
__attribute__((visibility("default"))) void FPDFText_ClosePage(void*) {}
#ifndef FAKE_PDFIUM_NO_COUNT_CHARS
// Counts UTF-16 units, so a character stored as a surrogate pair counts as two.
__attribute__((visibility("default"))) int FPDFText_CountChars(void* text_page) {
  return static_cast<int>(static_cast<Page*>(text_page)->text.size());
}
#endif
// Copies up to count units and adds a terminating zero, which the result includes. From "Hej",
// start 1 and count 5 copy "ej" and return 3. The buffer needs room for count + 1 units, and start
// must not be negative.
__attribute__((visibility("default"))) int FPDFText_GetText(void* text_page, int start, int count,
                                                           unsigned short* out) {
  const auto& t = static_cast<Page*>(text_page)->text;
  int n = 0;
  for (int i = start; i < start + count && i < static_cast<int>(t.size()); ++i) out[n++] = t[static_cast<std::size_t>(i)];
  out[n++] = 0;
  return n;
}

}  // extern "C"
