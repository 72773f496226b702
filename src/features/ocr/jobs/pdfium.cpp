// The PDF library binding over dlopen/dlsym.
#include "features/ocr/jobs/pdfium.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "util/files.h"
#include "util/lock_ranks.h"
#include "util/result.h"
#include "util/text.h"

namespace tovemar::ocr {

namespace fs = std::filesystem;

namespace {

using Handle = void*;

// Binds a PDF library at run time and uses it to read page text and to render pages into BMP
// files. open_pdfium_document takes the process-wide lock, loads the module, fills this table by
// symbol name, initialises the library and opens the document from memory. The resulting
// PdfiumDocument owns all of that, lock included, until it is destroyed, so another open waits
// until then and a thread must let go of one document before it opens the next. Page and bitmap
// handles live only within a single call.
struct Functions {
  void (*init_library)() = nullptr;
  void (*destroy_library)() = nullptr;
  unsigned long (*get_last_error)() = nullptr;
  // Either of the two loaders may be null, but not both once a document is open. The one taking a
  // size_t is preferred.
  Handle (*load_mem_document)(const void*, int, const char*) = nullptr;
  Handle (*load_mem_document64)(const void*, std::size_t, const char*) = nullptr;
  void (*close_document)(Handle) = nullptr;
  int (*get_page_count)(Handle) = nullptr;
  Handle (*load_page)(Handle, int) = nullptr;
  void (*close_page)(Handle) = nullptr;
  // The four size functions are optional. render_page tries the float pair first and then the
  // double pair.
  float (*page_width_f)(Handle) = nullptr;
  float (*page_height_f)(Handle) = nullptr;
  double (*page_width)(Handle) = nullptr;
  double (*page_height)(Handle) = nullptr;
  void (*render_page_bitmap)(Handle, Handle, int, int, int, int, int, int) = nullptr;
  Handle (*bitmap_create)(int, int, int) = nullptr;
  int (*bitmap_fill_rect)(Handle, int, int, int, int, unsigned long) = nullptr;
  void* (*bitmap_get_buffer)(Handle) = nullptr;
  int (*bitmap_get_stride)(Handle) = nullptr;
  void (*bitmap_destroy)(Handle) = nullptr;
  Handle (*text_load_page)(Handle) = nullptr;
  void (*text_close_page)(Handle) = nullptr;
  int (*text_count_chars)(Handle) = nullptr;
  int (*text_get_text)(Handle, int, int, unsigned short*) = nullptr;
};

// Created on first use, which the language makes thread-safe, and shared by all documents of the
// process.
RankedMutex& pdfium_lock() {
  static RankedMutex lock(lock_ranks::kPdfiumLock);
  return lock;
}

PdfiumError other(std::string message) { return {std::move(message), PdfiumErrorKind::Other}; }

// For messages only: a path's bytes need not be valid UTF-8, while the files themselves are opened
// by the unchanged path.
std::string display(const fs::path& p) { return text::lossy_utf8(p.native()); }

// Converting a float that is out of range to an integer is undefined, so the limits are tested
// first. The upper test uses 2147483648 because a float cannot hold 2147483647 exactly. NaN
// becomes 0.
std::int32_t saturate(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// BMP fields are little-endian whatever the host's byte order: 0x1234 is written as 34 12.
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(char(v & 0xFF));
  out.push_back(char(v >> 8));
}
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

}  // namespace

// Everything one open document holds. The bytes stay here because PDFium reads from the caller's
// buffer for as long as the document is open. Destroying an Impl does not close the document or
// unload the module, so each path that has loaded the module must end in release.
struct PdfiumDocument::Impl {
  std::unique_lock<RankedMutex> lock;
  void* module = nullptr;
  Functions fn;
  std::string bytes;
  Handle document = nullptr;

  // Closes what is open, in order: document, library, module, lock.
  void release(bool initialised) {
    // The document must be closed while the library is still initialised, and both calls need the
    // module to be loaded. The lock goes after these steps, so the next opener cannot start the
    // library while this one is shutting it down. Call it once with true: the function pointers
    // are not reset and would then lead into an unloaded module.
    if (document) fn.close_document(document);
    document = nullptr;
    if (initialised && fn.destroy_library) fn.destroy_library();
    if (module) dlclose(module);
    module = nullptr;
    if (lock.owns_lock()) lock.unlock();
    bytes.clear();
  }

  PdfiumResult<Handle> load_page(std::uint64_t index) const {
    // PDFium takes the index as an int, so a larger value is refused before the cast could change
    // it. Indexes start at 0, while the load error below counts from 1. The caller has to close
    // the page it gets.
    if (index > 2147483647u) return std::unexpected(other(fmt::format("PDF page index {} exceeds PDFium's supported range.", index)));
    Handle page = fn.load_page(document, static_cast<int>(index));
    if (!page) return std::unexpected(other(fmt::format("PDFium could not load page {}.", index + 1)));
    return page;
  }
};

// Scales points to pixels, rounding up, then shrinks both edges by one factor if the longer
// exceeds the limit. A page of 1440 x 720 points becomes 6000 x 3000, then 5000 x 2500 with a
// factor of 5/6. A page of 595 x 842 becomes 2480 x 3509 and is kept.
PdfiumResult<std::pair<int, int>> pdf_render_size(float width, float height) {
  if (!std::isfinite(width) || !std::isfinite(height) || !(width > 0) || !(height > 0)) {
    return std::unexpected(other("PDFium returned an invalid page size."));
  }
  std::int32_t w = saturate(std::ceil(width * kPdfRenderScale));
  std::int32_t h = saturate(std::ceil(height * kPdfRenderScale));
  if (w < 1 || h < 1) return std::unexpected(other("PDFium returned an invalid render size."));
  const std::int32_t larger = std::max(w, h);
  if (larger > kPdfRenderMaxEdge) {
    const float s = static_cast<float>(kPdfRenderMaxEdge) / static_cast<float>(larger);
    // A very thin page could round down to nothing: 1 x 20000 pixels has a factor of 0.25, and the
    // short edge is held at 1.
    w = saturate(std::max(1.0f, std::round(static_cast<float>(w) * s)));
    h = saturate(std::max(1.0f, std::round(static_cast<float>(h) * s)));
  }
  return std::pair{static_cast<int>(w), static_cast<int>(h)};
}

PdfiumDocument::PdfiumDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Impl, which
// the header only declares.
PdfiumDocument::PdfiumDocument(PdfiumDocument&&) noexcept = default;
PdfiumDocument& PdfiumDocument::operator=(PdfiumDocument&&) noexcept = default;
PdfiumDocument::~PdfiumDocument() {
  // A moved-from document has no Impl and nothing to release.
  if (impl_) impl_->release(true);
}

// Each failure undoes just what has been done so far: the lock alone, then the module without a
// library shutdown, then everything through release(true).
PdfiumResult<PdfiumDocument> open_pdfium_document(const fs::path& library, const fs::path& pdf) {
  auto impl = std::make_unique<PdfiumDocument::Impl>();
  // Taken before the module is loaded, so that loading and initialising never overlap with another
  // document's shutdown.
  impl->lock = std::unique_lock<RankedMutex>(pdfium_lock());
  // RTLD_NOW makes unresolved function references fail here and not in the middle of a later call.
  // RTLD_LOCAL keeps the library's symbols from being used to resolve those of other modules.
  impl->module = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!impl->module) {
    // Fetched at once, since a later dl call can replace the message; it may also be null.
    const char* err = dlerror();
    impl->lock.unlock();
    return std::unexpected(PdfiumError{
        fmt::format("Failed to load PDFium from '{}': {}", display(library), err ? err : "unknown error"),
        PdfiumErrorKind::LibraryUnavailable});
  }
  auto& fn = impl->fn;
  std::optional<std::string> missing;
  // After the first missing required name the remaining calls do nothing, so the error names that
  // one. An optional name that is absent leaves its slot null, to be tested before use.
  auto resolve = [&](auto& slot, const char* name, bool required) {
    if (missing) return;
    void* sym = dlsym(impl->module, name);
    if (!sym && required) missing = name;
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym);
  };
  resolve(fn.init_library, "FPDF_InitLibrary", true);
  resolve(fn.destroy_library, "FPDF_DestroyLibrary", true);
  resolve(fn.get_last_error, "FPDF_GetLastError", true);
  resolve(fn.load_mem_document, "FPDF_LoadMemDocument", false);
  resolve(fn.load_mem_document64, "FPDF_LoadMemDocument64", false);
  resolve(fn.close_document, "FPDF_CloseDocument", true);
  resolve(fn.get_page_count, "FPDF_GetPageCount", true);
  resolve(fn.load_page, "FPDF_LoadPage", true);
  resolve(fn.close_page, "FPDF_ClosePage", true);
  resolve(fn.page_width_f, "FPDF_GetPageWidthF", false);
  resolve(fn.page_height_f, "FPDF_GetPageHeightF", false);
  resolve(fn.page_width, "FPDF_GetPageWidth", false);
  resolve(fn.page_height, "FPDF_GetPageHeight", false);
  resolve(fn.render_page_bitmap, "FPDF_RenderPageBitmap", true);
  resolve(fn.bitmap_create, "FPDFBitmap_Create", true);
  resolve(fn.bitmap_fill_rect, "FPDFBitmap_FillRect", true);
  resolve(fn.bitmap_get_buffer, "FPDFBitmap_GetBuffer", true);
  resolve(fn.bitmap_get_stride, "FPDFBitmap_GetStride", true);
  resolve(fn.bitmap_destroy, "FPDFBitmap_Destroy", true);
  resolve(fn.text_load_page, "FPDFText_LoadPage", true);
  resolve(fn.text_close_page, "FPDFText_ClosePage", true);
  resolve(fn.text_count_chars, "FPDFText_CountChars", true);
  resolve(fn.text_get_text, "FPDFText_GetText", true);
  if (missing) {
    // Not initialised yet: no destroy call.
    impl->release(false);
    return std::unexpected(PdfiumError{fmt::format("PDFium is missing the required export '{}'.", *missing),
                                       PdfiumErrorKind::LibraryUnavailable});
  }
  // From here on the library is initialised, so every failure has to release with true.
  fn.init_library();
  if (!fn.load_mem_document64 && !fn.load_mem_document) {
    impl->release(true);
    return std::unexpected(
        PdfiumError{fmt::format("PDFium at '{}' does not expose a compatible in-memory document loader.",
                                display(library)),
                    PdfiumErrorKind::LibraryUnavailable});
  }
  {
    files::UniqueFd fd(::open(pdf.c_str(), O_RDONLY | O_CLOEXEC));
    tovemar::Expected<std::string, std::error_code> read =
        fd.valid() ? files::read_all(fd.get()) : std::unexpected(files::last_errno());
    if (!read) {
      impl->release(true);
      return std::unexpected(other(fmt::format("Failed to read '{}': {}", display(pdf), read.error().message())));
    }
    // Moved into the Impl before loading, so the buffer handed to PDFium lives as long as the
    // document does.
    impl->bytes = std::move(*read);
  }
  if (fn.load_mem_document64) {
    impl->document = fn.load_mem_document64(impl->bytes.data(), impl->bytes.size(), nullptr);
  } else {
    // The older loader takes the size as an int, so a file over 2147483647 bytes is refused and
    // not passed on with a wrong size.
    if (impl->bytes.size() > 2147483647u) {
      impl->release(true);
      return std::unexpected(other(fmt::format("PDF '{}' exceeds PDFium's supported in-memory size.", display(pdf))));
    }
    impl->document = fn.load_mem_document(impl->bytes.data(), static_cast<int>(impl->bytes.size()), nullptr);
  }
  if (!impl->document) {
    // Read before release, which shuts the library down and unloads the code this call runs in.
    const unsigned long e = fn.get_last_error();
    impl->release(true);
    const std::string path = display(pdf);
    switch (e) {
      case 2:
      case 3:
        return std::unexpected(PdfiumError{
            fmt::format("PDFium could not open '{}' because the file is unreadable or malformed (error {}).", path, e),
            PdfiumErrorKind::Malformed});
      case 4:
        return std::unexpected(
            PdfiumError{fmt::format("PDFium reports '{}' is password-protected or restricted (error {}).", path, e),
                        PdfiumErrorKind::PasswordProtected});
      case 5:
        return std::unexpected(
            PdfiumError{fmt::format("PDFium reports '{}' uses an unsupported security scheme (error {}).", path, e),
                        PdfiumErrorKind::UnsupportedSecurity});
      // Any other code, 0 included, is reported with its number under the general kind.
      default:
        return std::unexpected(other(fmt::format("PDFium failed while opening '{}' (error {}).", path, e)));
    }
  }
  return PdfiumDocument(std::move(impl));
}

std::int32_t PdfiumDocument::page_count() const { return impl_->fn.get_page_count(impl_->document); }

// Returns the text layer of a page as UTF-8. A page without text, or one whose character count
// comes back negative, gives an empty string and not an error.
PdfiumResult<std::string> PdfiumDocument::page_text(std::uint64_t index) const {
  const auto& fn = impl_->fn;
  Handle page = TRY(impl_->load_page(index));
  Handle text_page = fn.text_load_page(page);
  if (!text_page) {
    fn.close_page(page);
    return std::unexpected(other("PDFium could not initialize text extraction for a page."));
  }
  std::string out;
  const int n = fn.text_count_chars(text_page);
  if (n >= 1) {
    // One unit more than the count, for the terminator that PDFium writes after the text.
    std::vector<unsigned short> buffer(static_cast<std::size_t>(n) + 1, 0);
    int m = fn.text_get_text(text_page, 0, n, buffer.data());
    // A count beyond the buffer is not read past its end.
    m = std::min(m, n + 1);
    // The returned count includes the terminator, so the loop stops one short of it: with m = 4,
    // units 0 to 2 are converted.
    for (int i = 0; i + 1 < m; ++i) {
      const char32_t u = buffer[static_cast<std::size_t>(i)];
      // A high surrogate is joined with the low one after it, provided that one comes before the
      // terminator. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the extra
      // increment skips the second half.
      if (u >= 0xD800 && u <= 0xDBFF && i + 2 < m) {
        const char32_t low = buffer[static_cast<std::size_t>(i) + 1];
        if (low >= 0xDC00 && low <= 0xDFFF) {
          text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
          ++i;
          continue;
        }
      }
      // An unpaired surrogate has no valid UTF-8 form and becomes the replacement character.
      text::append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? U'\uFFFD' : u);
    }
  }
  // The text page was made from the page, so it is closed first.
  fn.text_close_page(text_page);
  fn.close_page(page);
  return out;
}

// Draws the page into a 32-bit bitmap in memory and writes that out as a BMP. The output file is
// not opened until the rendering has given a usable buffer, so a page that cannot be rendered
// leaves an existing file as it was.
PdfiumResult<fs::path> PdfiumDocument::render_page(std::uint64_t index, const fs::path& output) const {
  const auto& fn = impl_->fn;
  Handle page = TRY(impl_->load_page(index));
  // Closes the page on each return below. The bitmap's guard is declared later and so runs before
  // this one.
  struct PageCloser {
    const Functions& fn;
    Handle page;
    ~PageCloser() { fn.close_page(page); }
  } page_closer{fn, page};
  // With neither variant exported the size is 0, which pdf_render_size rejects as an invalid page
  // size.
  float width = fn.page_width_f ? fn.page_width_f(page)
                : fn.page_width ? static_cast<float>(fn.page_width(page))
                                : 0.0f;
  float height = fn.page_height_f ? fn.page_height_f(page)
                 : fn.page_height ? static_cast<float>(fn.page_height(page))
                                  : 0.0f;
  const auto [w, h] = TRY(pdf_render_size(width, height));
  Handle bitmap = fn.bitmap_create(w, h, 0);
  if (!bitmap) return std::unexpected(other(fmt::format("PDFium could not allocate a {}x{} bitmap.", w, h)));
  struct BitmapCloser {
    const Functions& fn;
    Handle bitmap;
    ~BitmapCloser() { fn.bitmap_destroy(bitmap); }
  } bitmap_closer{fn, bitmap};
  // The page is drawn over what the bitmap already holds, so it is first filled with opaque white
  // to give a defined background.
  if (fn.bitmap_fill_rect(bitmap, 0, 0, w, h, 0xFFFFFFFFul) == 0) {
    return std::unexpected(other("PDFium could not initialize the page render buffer."));
  }
  fn.render_page_bitmap(bitmap, page, 0, 0, w, h, 0, 0x601);
  const int stride = fn.bitmap_get_stride(bitmap);
  const std::uint64_t row_bytes = 4ull * static_cast<std::uint64_t>(w);
  // The stride may be wider than the pixels, but a smaller one would make the row reads below run
  // into the next row or past the buffer. For w = 10 it must be at least 40 bytes.
  if (stride < 1 || static_cast<std::uint64_t>(stride) < row_bytes) {
    return std::unexpected(other("PDFium returned an invalid bitmap stride."));
  }
  const auto* buffer = static_cast<const char*>(fn.bitmap_get_buffer(bitmap));
  if (!buffer) return std::unexpected(other("PDFium returned an empty bitmap buffer."));
  std::error_code ec;
  const fs::path parent = output.parent_path();
  // A bare file name has an empty parent, and there is then no directory to create.
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(other(fmt::format("Failed to prepare '{}': {}", display(parent), ec.message())));
  }
  // A new file is readable and writable by its owner only; an existing one is emptied and keeps
  // its mode.
  files::UniqueFd fd(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    return std::unexpected(other(fmt::format("Failed to create '{}': {}", display(output), files::last_errno().message())));
  }
  // Neither edge exceeds 5000, so the image takes at most 4 x 5000 x 5000 = 100000000 bytes and
  // the sizes fit the 32-bit header fields. Four bytes a pixel also meet BMP's rule that rows are
  // a multiple of four bytes long, without padding.
  const std::uint64_t image_size = row_bytes * static_cast<std::uint64_t>(h);
  std::string header;
  header += "BM";
  put_u32(header, static_cast<std::uint32_t>(54 + image_size));
  put_u16(header, 0);
  put_u16(header, 0);
  // The pixels start at byte 54, after a file header of 14 bytes and an info header of 40.
  put_u32(header, 54);
  put_u32(header, 40);
  put_u32(header, static_cast<std::uint32_t>(w));
  // A positive height tells readers that the rows are stored from the bottom up, which the loop
  // below has to match.
  put_u32(header, static_cast<std::uint32_t>(h));
  put_u16(header, 1);
  put_u16(header, 32);
  put_u32(header, 0);
  put_u32(header, static_cast<std::uint32_t>(image_size));
  put_u32(header, 11811);
  put_u32(header, 11811);
  put_u32(header, 0);
  put_u32(header, 0);
  auto write_error = [](std::error_code e) {
    return std::unexpected(other(fmt::format("Failed to write PDF render output: {}", e.message())));
  };
  if (auto e = files::write_all(fd.get(), header)) return write_error(e);
  // The buffer starts with the top row, so rows are written from the last to the first. Only
  // row_bytes of each go out, which drops any stride padding.
  for (int r = h - 1; r >= 0; --r) {
    const char* row = buffer + static_cast<std::size_t>(r) * static_cast<std::size_t>(stride);
    if (auto e = files::write_all(fd.get(), std::string_view(row, row_bytes))) return write_error(e);
  }
  // Closed explicitly because some write errors show up only at this point, and a destructor could
  // not report them.
  if (!fd.close()) return write_error(files::last_errno());
  return output;
}

}  // namespace tovemar::ocr
