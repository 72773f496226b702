// The PDF library the OCR runtime loads: the C functions the binding
// resolves by name, implemented over poppler. Last error 3 for a file that
// does not parse, 4 for one that needs a password; page text as UTF-16;
// pages rendered into a BGRx buffer of the asked size on white.
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

// Puts C functions with PDFium names over poppler and exports them so that they can be found by
// name. The void* handles are heap objects of the three structs below, owned by the caller until
// the matching close or destroy call. A document is loaded from memory, a page is taken from it,
// and the page is then either rendered into a bitmap or read as text. A failed load leaves its
// reason in a per-thread error value.
#define SHIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Document {
  std::unique_ptr<poppler::document> doc;
};

struct Page {
  std::unique_ptr<poppler::page> page;
  std::vector<unsigned short> text;
  // Kept apart from the vector, since a page without text leaves the vector empty and would
  // otherwise be extracted again at each call.
  bool text_loaded = false;
};

struct Bitmap {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;
};

// Written only by load(), so it must be read on the thread that did the loading; a page or bitmap
// call that fails leaves it as it was.
thread_local unsigned long g_last_error = 0;

void* load(const void* data, std::size_t size) {
  // poppler takes the length as an int, so a larger size would change value in the cast below. It
  // is reported like a file that does not parse.
  if (size > static_cast<std::size_t>(INT32_MAX)) {
    g_last_error = 3;
    return nullptr;
  }
  // poppler reads these bytes in place rather than copying them, so the caller's buffer must
  // outlive the document.
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(static_cast<const char*>(data), static_cast<int>(size)));
  if (!doc) {
    g_last_error = 3;
    return nullptr;
  }
  // The exported loaders do not pass their password argument on, so a document that needs one to
  // open ends here and is freed by the unique_ptr.
  if (doc->is_locked()) {
    g_last_error = 4;
    return nullptr;
  }
  g_last_error = 0;
  return new Document{std::move(doc)};
}

}  // namespace

SHIM_EXPORT void FPDF_InitLibrary() {
  // The library's own messages would go to the host's standard error; the
  // caller reports failures through the last error.
  poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
}
SHIM_EXPORT void FPDF_DestroyLibrary() {}
SHIM_EXPORT unsigned long FPDF_GetLastError() { return g_last_error; }
SHIM_EXPORT void* FPDF_LoadMemDocument64(const void* data, std::size_t size, const char*) { return load(data, size); }
SHIM_EXPORT void* FPDF_LoadMemDocument(const void* data, int size, const char*) {
  // A negative size becomes 0 here; cast directly, it would turn into a huge unsigned number.
  return load(data, static_cast<std::size_t>(size < 0 ? 0 : size));
}
SHIM_EXPORT void FPDF_CloseDocument(void* doc) { delete static_cast<Document*>(doc); }
SHIM_EXPORT int FPDF_GetPageCount(void* doc) { return static_cast<Document*>(doc)->doc->pages(); }
SHIM_EXPORT void* FPDF_LoadPage(void* doc, int index) {
  auto* d = static_cast<Document*>(doc);
  // Pages count from 0: with three pages, index 2 is the last one and 3 gives null.
  if (index < 0 || index >= d->doc->pages()) return nullptr;
  std::unique_ptr<poppler::page> page(d->doc->create_page(index));
  if (!page) return nullptr;
  return new Page{std::move(page), {}, false};
}
SHIM_EXPORT void FPDF_ClosePage(void* page) { delete static_cast<Page*>(page); }
SHIM_EXPORT float FPDF_GetPageWidthF(void* page) {
  return static_cast<float>(static_cast<Page*>(page)->page->page_rect(poppler::media_box).width());
}
SHIM_EXPORT float FPDF_GetPageHeightF(void* page) {
  return static_cast<float>(static_cast<Page*>(page)->page->page_rect(poppler::media_box).height());
}
// The last argument is ignored: a pixel takes four bytes whatever the caller asks. 100 by 50 gives
// 20000 zeroed bytes, multiplied as size_t so that large sizes do not overflow an int.
SHIM_EXPORT void* FPDFBitmap_Create(int width, int height, int) {
  if (width < 1 || height < 1) return nullptr;
  auto* b = new Bitmap{width, height, {}};
  b->pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
  return b;
}
SHIM_EXPORT int FPDFBitmap_FillRect(void* bitmap, int left, int top, int width, int height, unsigned long color) {
  auto* b = static_cast<Bitmap*>(bitmap);
  // Splits the colour lowest byte first: 0xFF112233 is stored as 33 22 11 FF, that is B, G, R, A,
  // the same order the renderer's rows have.
  const unsigned char px[4] = {static_cast<unsigned char>(color & 0xFF), static_cast<unsigned char>((color >> 8) & 0xFF),
                               static_cast<unsigned char>((color >> 16) & 0xFF),
                               static_cast<unsigned char>((color >> 24) & 0xFF)};
  // The rectangle is clipped to the bitmap: left -5 with width 10 fills columns 0 to 4.
  for (int y = std::max(top, 0); y < std::min(top + height, b->height); ++y) {
    for (int x = std::max(left, 0); x < std::min(left + width, b->width); ++x) {
      std::memcpy(&b->pixels[(static_cast<std::size_t>(y) * b->width + x) * 4], px, 4);
    }
  }
  return 1;
}
// The unnamed offsets, rotation and flags are ignored; the page is drawn from the bitmap's top
// left corner.
SHIM_EXPORT void FPDF_RenderPageBitmap(void* bitmap, void* page, int, int, int size_x, int size_y, int, int) {
  auto* b = static_cast<Bitmap*>(bitmap);
  auto* p = static_cast<Page*>(page);
  const auto rect = p->page->page_rect(poppler::media_box);
  // Guards the divisions below; the bitmap keeps its earlier content.
  if (rect.width() <= 0 || rect.height() <= 0) return;
  poppler::page_renderer renderer;
  renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  renderer.set_image_format(poppler::image::format_argb32);
  renderer.set_paper_color(0xFFFFFFFF);
  // A PDF point is 1/72 inch, so a page 595 points wide asked for at 1190 pixels is rendered at
  // 144 dpi. Each axis has its own scale, so the page fills the asked size even when the
  // proportions differ.
  const double xres = 72.0 * size_x / rect.width();
  const double yres = 72.0 * size_y / rect.height();
  poppler::image img = renderer.render_page(p->page.get(), xres, yres, 0, 0, size_x, size_y);
  if (!img.is_valid()) return;
  // The asked size may differ from the bitmap's, so only the common area is copied, row by row
  // because the two row lengths may differ too.
  const int w = std::min(img.width(), b->width);
  const int h = std::min(img.height(), b->height);
  for (int y = 0; y < h; ++y) {
    // ARGB32 words in memory are B, G, R, A on this machine.
    std::memcpy(&b->pixels[static_cast<std::size_t>(y) * b->width * 4],
                img.const_data() + static_cast<std::size_t>(y) * img.bytes_per_row(), static_cast<std::size_t>(w) * 4);
  }
}
SHIM_EXPORT void* FPDFBitmap_GetBuffer(void* bitmap) { return static_cast<Bitmap*>(bitmap)->pixels.data(); }
SHIM_EXPORT int FPDFBitmap_GetStride(void* bitmap) { return static_cast<Bitmap*>(bitmap)->width * 4; }
SHIM_EXPORT void FPDFBitmap_Destroy(void* bitmap) { delete static_cast<Bitmap*>(bitmap); }
// Returns the page itself as the text handle, so the text lives no longer than the page and must
// not be used after FPDF_ClosePage().
SHIM_EXPORT void* FPDFText_LoadPage(void* page) {
  auto* p = static_cast<Page*>(page);
  if (!p->text_loaded) {
    const poppler::ustring text = p->page->text();
    p->text.assign(text.begin(), text.end());
    p->text_loaded = true;
  }
  return p;
}
// Nothing to free: the handle is the page, and deleting it here would make FPDF_ClosePage() delete
// it twice.
SHIM_EXPORT void FPDFText_ClosePage(void*) {}
// Counts UTF-16 units, so a character outside the basic plane counts as two.
SHIM_EXPORT int FPDFText_CountChars(void* text_page) {
  return static_cast<int>(static_cast<Page*>(text_page)->text.size());
}
// The buffer needs room for count + 1 units, because a closing zero is written and counted. With 5
// units of text, start 3 and count 10, two units and the zero are written and 3 is returned.
SHIM_EXPORT int FPDFText_GetText(void* text_page, int start, int count, unsigned short* out) {
  const auto& t = static_cast<Page*>(text_page)->text;
  int n = 0;
  for (int i = std::max(start, 0); i < start + count && i < static_cast<int>(t.size()); ++i) {
    out[n++] = t[static_cast<std::size_t>(i)];
  }
  out[n++] = 0;
  return n;
}
