// Image preparation on gdk-pixbuf. Only the loader picked by our own sniff
// runs, and its size is checked before the pixels are allocated.
#include "features/ocr/jobs/ocr_image.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "features/ocr/jobs/pixbuf_library.h"
#include "features/ocr/jobs/tesseract_run.h"
#include "features/ocr/store/ocr_text.h"
#include "util/files.h"
#include "util/text.h"

namespace tovemar::ocr {

namespace fs = std::filesystem;

namespace {

// The library, once an entry point (load_oriented_image, write_picture) has
// found it open.
const PixbufLibrary& pixbuf() { return *pixbuf_library(); }

// Gives back one reference, for pictures and for loaders alike. The call goes through the opened
// library, so the library must still be available when a handle is destroyed.
struct GObjectUnref {
  void operator()(void* p) const {
    if (p) pixbuf().object_unref(p);
  }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, GObjectUnref>;

// The pixels are already upright. The orientation only tells what the file had recorded, so it
// must not be applied a second time.
struct Decoded {
  Pixbuf pixbuf;
  int orientation = 1;
  std::string format;
};

// Carries the size verdict out of the signal handler, which has no return value, back to
// load_oriented_image.
struct LoaderLimit {
  bool too_large = false;
};

// The loader calls this once it knows the picture's size. Four bytes are counted for each pixel:
// 10000 x 10000 gives 400,000,000 and passes, while 20000 x 10000 gives 800,000,000 and is over
// the limit of 536,870,912.
void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  auto* limit = static_cast<LoaderLimit*>(data);
  // Widened to 64 bits before multiplying, since the product of two large gint values could
  // overflow. A negative side counts as 0.
  const std::uint64_t bytes = static_cast<std::uint64_t>(std::max(width, 0)) *
                              static_cast<std::uint64_t>(std::max(height, 0)) * 4u;
  if (bytes > kImageDecodeLimitBytes) {
    limit->too_large = true;
    // Keeps the loader from allocating the picture; the decode then fails.
    pixbuf().loader_set_size(loader, 1, 1);
  }
}

// Reads the whole file, picks the loader by format, feeds it in one write and turns the result
// upright. Each failure gives the same text, whichever step it came from.
Result<Decoded> load_oriented_image(const fs::path& path) {
  const std::string failed = "ai.ocr.error.extractFailed";
  auto bytes = files::read_whole_file(path);
  // Covers both a failed read and a read that yields no content object.
  if (!bytes || !*bytes) return fail(failed);
  const std::string& data = **bytes;
  // The longest signature has eight bytes, so 16 are enough; substr simply returns less for a
  // shorter file.
  const auto format = sniff_image_format(std::string_view(data).substr(0, 16), path);
  if (!format || !pixbuf_library()) return fail(failed);
  // GLib expects an error pointer to be null when it is passed in, so it starts null and is
  // cleared after each call that set it.
  GError* error = nullptr;
  std::unique_ptr<GdkPixbufLoader, GObjectUnref> loader(pixbuf().loader_new_with_type(format->c_str(), &error));
  if (!loader) {
    if (error) pixbuf().error_free(error);
    return fail(failed);
  }
  LoaderLimit limit;
  pixbuf().signal_connect_data(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &limit, nullptr,
                               static_cast<GConnectFlags>(0));
  const bool written = pixbuf().loader_write(loader.get(), reinterpret_cast<const guchar*>(data.data()),
                                               data.size(), &error);
  if (error) pixbuf().clear_error(&error);
  // Closed even when the write failed, because gdk-pixbuf wants a loader closed before its last
  // reference goes. The close can also report a truncated picture that the write accepted.
  const bool closed = pixbuf().loader_close(loader.get(), &error);
  if (error) pixbuf().clear_error(&error);
  // Borrowed: the loader owns this reference, and the picture would go with it when the function
  // returns.
  GdkPixbuf* raw = pixbuf().loader_get_pixbuf(loader.get());
  // The size flag needs its own test, as a picture shrunk to 1 x 1 may still come out of the
  // loader as a valid one.
  if (!written || !closed || !raw || limit.too_large) return fail(failed);
  int orientation = 1;
  if (const gchar* o = pixbuf().get_option(raw, "orientation")) {
    // Text that is not a number gives 0, which is outside 1 to 8 and leaves the identity in place.
    const int v = std::atoi(o);
    if (v >= 1 && v <= 8) orientation = v;
  }
  // Both branches yield a reference of our own: the first adds one to the borrowed picture, the
  // second returns a new picture. The result therefore outlives the loader.
  Pixbuf upright(orientation == 1 ? static_cast<GdkPixbuf*>(pixbuf().object_ref(raw)) : pixbuf().apply_embedded_orientation(raw));
  if (!upright) return fail(failed);
  return Decoded{std::move(upright), orientation, *format};
}

// The final null ends the variable list of save options, which is empty here.
bool save_png(GdkPixbuf* picture, const fs::path& path) {
  GError* error = nullptr;
  const bool ok = pixbuf().save(picture, path.c_str(), "png", &error, nullptr);
  if (error) pixbuf().error_free(error);
  return ok;
}

// Converting a double outside the target's range is undefined in C++, so the ends are cut off
// first: NaN and -3 give 0, 12.9 gives 12, and anything above the maximum gives the maximum.
std::uint32_t to_unsigned(double v) {
  if (std::isnan(v) || v < 0) return 0;
  if (v > 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// The content wins over the name: JPEG data in a file called "photo.png" gives "jpeg". The
// extension counts only when no signature matches.
std::optional<std::string> sniff_image_format(std::string_view head, const fs::path& name) {
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "png";
  if (head.starts_with("\xFF\xD8\xFF")) return "jpeg";
  // The lengths are given because these signatures contain a zero byte; built from the bare
  // literal, the second would end after "MM".
  if (head.starts_with(std::string_view("II*\0", 4)) || head.starts_with(std::string_view("MM\0*", 4))) return "tiff";
  if (head.starts_with("BM")) return "bmp";
  const std::string ext = text::ascii_lower(name.extension().string());
  if (ext == ".png") return "png";
  if (ext == ".jpg" || ext == ".jpeg") return "jpeg";
  if (ext == ".tif" || ext == ".tiff") return "tiff";
  if (ext == ".bmp") return "bmp";
  return std::nullopt;
}

// The size is that of the upright picture: a file stored as 4000 x 3000 with orientation 6 reports
// 3000 x 4000.
Result<DecodedImageInfo> probe_oriented_image(const fs::path& path) {
  auto d = TRY(load_oriented_image(path));
  return DecodedImageInfo{static_cast<std::uint32_t>(pixbuf().get_width(d.pixbuf.get())),
                          static_cast<std::uint32_t>(pixbuf().get_height(d.pixbuf.get())), d.orientation, d.format};
}

// Turns percentages into pixels, rounding each edge inwards. For 1000 x 800 with x 10.05, y 0,
// width 50 and height 50, the left edge 100.5 becomes 101 and the right edge 600.5 becomes 600, so
// the result is left 101, top 0, width 499, height 400.
Result<CropRect> compute_crop_rect(std::uint32_t w, std::uint32_t h, const OcrImageCropPercent& c) {
  if (w == 0 || h == 0) return fail("ai.ocr.error.extractFailed");
  for (double v : {c.x, c.y, c.width, c.height}) {
    // NaN and infinity are refused before the clamps, because comparisons with NaN would let it
    // through.
    if (!std::isfinite(v)) return fail("ai.ocr.error.cropInvalid");
  }
  const double W = w, H = h;
  const double left = std::clamp(c.x, 0.0, 100.0);
  const double top = std::clamp(c.y, 0.0, 100.0);
  // The far edge uses the unclamped start: x -10 with width 50 ends at 40, not 50. Taking the left
  // edge as lower bound turns a negative width into an empty area instead of an inverted one.
  const double right = std::clamp(c.x + c.width, left, 100.0);
  const double bottom = std::clamp(c.y + c.height, top, 100.0);
  const std::uint32_t L = std::min(w, to_unsigned(std::ceil((left / 100.0) * W)));
  const std::uint32_t T = std::min(h, to_unsigned(std::ceil((top / 100.0) * H)));
  // Inward rounding can make the edges cross: 10.04 and 10.06 percent of 1000 give 101 and 100.
  // Raising the right edge to the left one keeps the unsigned subtraction below from wrapping.
  const std::uint32_t R = std::min(w, std::max(L, to_unsigned(std::floor((right / 100.0) * W))));
  const std::uint32_t B = std::min(h, std::max(T, to_unsigned(std::floor((bottom / 100.0) * H))));
  // The kept part needs a tenth of the side and at least 64 pixels: 100 for a side of 1000, 64 for
  // a side of 300. A side shorter than 64 can therefore never be cropped.
  const double min_w = std::max(64.0, std::ceil(W * 0.1));
  const double min_h = std::max(64.0, std::ceil(H * 0.1));
  if (static_cast<double>(R - L) < min_w || static_cast<double>(B - T) < min_h) {
    return fail("ai.ocr.error.cropTooSmall");
  }
  return CropRect{L, T, R - L, B - T};
}

// Turns first and crops second, so the crop percentages refer to the picture as it stands after
// the quarter turns.
Result<fs::path> apply_ocr_image_transform(std::string_view input_kind, const fs::path& source,
                                           const fs::path& working_dir,
                                           const std::optional<OcrImageTransformInput>& transform) {
  if (input_kind == "pdf") return source;
  // Skipping the crop also skips the quarter turns.
  if (!transform || transform->skip_crop.value_or(false)) return source;
  const std::int32_t raw_turns = transform->rotate_quarter_turns.value_or(0);
  // The detour through unsigned makes negative turns work, as 2^32 is a multiple of 4: -1 becomes
  // 3, one turn counterclockwise, and 5 becomes 1.
  const int turns = static_cast<int>(static_cast<std::uint32_t>(raw_turns) % 4u);
  // With nothing to change, the source is not encoded again; an orientation recorded in it is then
  // dealt with by run_image_ocr.
  if (!transform->crop_percent && turns == 0) return source;
  auto decoded = TRY(load_oriented_image(source));
  Pixbuf picture = std::move(decoded.pixbuf);
  if (turns != 0) {
    static constexpr GdkPixbufRotation kRotation[] = {GDK_PIXBUF_ROTATE_NONE, GDK_PIXBUF_ROTATE_CLOCKWISE,
                                                      GDK_PIXBUF_ROTATE_UPSIDEDOWN,
                                                      GDK_PIXBUF_ROTATE_COUNTERCLOCKWISE};
    Pixbuf rotated(pixbuf().rotate_simple(picture.get(), kRotation[turns]));
    if (!rotated) return fail("ai.ocr.error.extractFailed");
    picture = std::move(rotated);
  }
  if (transform->crop_percent) {
    const auto rect = TRY(compute_crop_rect(static_cast<std::uint32_t>(pixbuf().get_width(picture.get())),
                                            static_cast<std::uint32_t>(pixbuf().get_height(picture.get())),
                                            *transform->crop_percent));
    // A subpixbuf shares the pixels of its parent and holds a reference to it, so replacing the
    // handle below does not free them.
    Pixbuf part(pixbuf().new_subpixbuf(picture.get(), static_cast<int>(rect.left), static_cast<int>(rect.top),
                                         static_cast<int>(rect.width), static_cast<int>(rect.height)));
    if (!part) return fail("ai.ocr.error.cropFailed");
    picture = std::move(part);
  }
  const fs::path out = working_dir / "receipt-crop-input.png";
  if (!save_png(picture.get(), out)) return fail("ai.ocr.error.cropFailed");
  return out;
}

Result<ImageOcrResult> run_image_ocr(const ResolvedOcrRuntime& runtime, OcrJobEntry& entry, const OcrClock& clock,
                                     const fs::path& picture, const fs::path& output_base,
                                     const fs::path& working_dir) {
  fs::path to_read = picture;
  std::optional<fs::path> upright_copy;
  // A picture that cannot be decoded here is no failure: the original is handed to the OCR
  // program. The same holds if the upright copy cannot be saved.
  if (auto decoded = load_oriented_image(picture); decoded && decoded->orientation != 1) {
    const fs::path copy = working_dir / "image-orientation-normalized.png";
    if (save_png(decoded->pixbuf.get(), copy)) {
      to_read = copy;
      upright_copy = copy;
    }
  }
  struct Variant {
    const char* name;
    std::vector<std::string> args;
  };
  const std::pair<const char*, fs::path> candidates[] = {{"orig", to_read}};
  const Variant variants[] = {{"default", {"--dpi", "300"}}};
  std::string best_text;
  std::int64_t best_score = 0;
  std::optional<std::string> last_error;
  // Used when the output base has no file name or one that is not valid UTF-8.
  std::string stem = "image-ocr";
  if (output_base.has_filename() && text::is_valid_utf8(output_base.filename().native())) {
    stem = output_base.filename().string();
  }
  for (const auto& [label, candidate] : candidates) {
    for (const auto& variant : variants) {
      fs::path base = output_base;
      // Label and variant name keep the outputs of the attempts apart: "image-ocr" becomes
      // "image-ocr-orig-default" in the same directory.
      base.replace_filename(stem + "-" + label + "-" + variant.name);
      auto text_out = run_tesseract(runtime, entry, clock, candidate, base, variant.args);
      if (!text_out) {
        last_error = text_out.error();
      } else {
        // A text must score above 0 to be kept, and on a tie the earlier attempt stays.
        const std::int64_t score = text::is_blank(*text_out) ? 0 : receipt_text_score(*text_out);
        if (score > best_score) {
          best_score = score;
          best_text = std::move(*text_out);
        }
      }
      std::error_code ec;
      auto txt = base;
      // Appended to the path, so the full base name stays. The text is already in memory, and a
      // failed removal is ignored.
      txt += ".txt";
      fs::remove(txt, ec);
    }
  }
  if (upright_copy) {
    std::error_code ec;
    fs::remove(*upright_copy, ec);
  }
  // A usable text outweighs the failure of another attempt; an error is reported only when no text
  // was kept, and the last one wins.
  if (!text::is_blank(best_text)) return ImageOcrResult{best_text, best_score};
  if (last_error) return fail(*last_error);
  return fail("ai.ocr.error.emptyResult");
}

// The buffer must hold width x height x 3 bytes with no padding between rows; its length is not
// checked here.
Status write_picture(const fs::path& path, std::string_view format, std::uint32_t width, std::uint32_t height,
                     const std::string& rgb) {
  if (!pixbuf_library()) return fail("could not allocate picture");
  Pixbuf pb(pixbuf().new_pixbuf(GDK_COLORSPACE_RGB, FALSE, 8, static_cast<int>(width), static_cast<int>(height)));
  if (!pb) return fail("could not allocate picture");
  const int stride = pixbuf().get_rowstride(pb.get());
  guchar* pixels = pixbuf().get_pixels(pb.get());
  // Copied row by row because gdk-pixbuf may pad its rows: at width 5 a row has 15 bytes of
  // colour, but the stride can be 16.
  for (std::uint32_t y = 0; y < height; ++y) {
    std::memcpy(pixels + static_cast<std::size_t>(y) * stride, rgb.data() + static_cast<std::size_t>(y) * width * 3,
                static_cast<std::size_t>(width) * 3);
  }
  GError* error = nullptr;
  // A string_view need not end in a zero byte, which the C function requires.
  const std::string type(format);
  const bool ok = pixbuf().save(pb.get(), path.c_str(), type.c_str(), &error, nullptr);
  if (error) pixbuf().error_free(error);
  if (!ok) return fail("could not write the picture");
  return {};
}

Result<std::uint32_t> pixel_at(const fs::path& path, std::uint32_t x, std::uint32_t y) {
  auto d = TRY(load_oriented_image(path));
  GdkPixbuf* pb = d.pixbuf.get();
  if (x >= static_cast<std::uint32_t>(pixbuf().get_width(pb)) ||
      y >= static_cast<std::uint32_t>(pixbuf().get_height(pb))) {
    return fail("outside the picture");
  }
  // Steps by the picture's own stride and channel count, since a picture with alpha has four bytes
  // per pixel. Alpha is left out: 255, 128, 0 gives 0xFF8000.
  const guchar* p = pixbuf().get_pixels(pb) + static_cast<std::size_t>(y) * pixbuf().get_rowstride(pb) +
                    static_cast<std::size_t>(x) * pixbuf().get_n_channels(pb);
  return (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | std::uint32_t(p[2]);
}

}  // namespace tovemar::ocr
