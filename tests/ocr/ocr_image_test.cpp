// Image preparation: format sniffing, the embedded orientations, quarter
// turns and crops with their exact sizes and corners, and the refusals.
#include <gtest/gtest.h>

#include <fstream>

#include "features/ocr/jobs/ocr_image.h"
#include "support/temp_dir.h"

namespace tovemar::ocr {
namespace {

namespace fs = std::filesystem;

// Colours are packed as 0xRRGGBB, the layout that the shifts by 16, 8 and 0 below take apart.
constexpr std::uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kWhite = 0xFFFFFF;

// Four quadrants: red top-left, green top-right, blue bottom-left, white
// bottom-right.
std::string quadrants(std::uint32_t w, std::uint32_t h) {
  std::string rgb;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // In a 40 by 30 picture the right half starts at x = 20 and the bottom half at y = 15. Four
      // different corners make each turn and mirror image recognisable from one corner.
      const bool right = x >= w / 2, bottom = y >= h / 2;
      const std::uint32_t c = bottom ? (right ? kWhite : kBlue) : (right ? kGreen : kRed);
      rgb.push_back(char(c >> 16));
      rgb.push_back(char((c >> 8) & 0xFF));
      rgb.push_back(char(c & 0xFF));
    }
  }
  return rgb;
}

// The nearest of the four colours (JPEG is lossy).
std::uint32_t nearest(std::uint32_t c) {
  std::uint32_t best = 0;
  int best_d = 1 << 30;
  for (std::uint32_t k : {kRed, kGreen, kBlue, kWhite}) {
    // The distance is the sum of the three channel differences, at most 765, so the first colour
    // replaces the large starting value. For example 0xFD0201 is 3 + 2 + 1 = 6 from red.
    int d = 0;
    for (int s : {16, 8, 0}) d += std::abs(int((c >> s) & 0xFF) - int((k >> s) & 0xFF));
    if (d < best_d) best_d = d, best = k;
  }
  return best;
}

// Looks a little inside the corner, away from the edge. The result is dereferenced unchecked, so
// the picture must be readable and at least 3 by 3 pixels.
std::uint32_t corner(const fs::path& p) { return nearest(*pixel_at(p, 2, 2)); }

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A JPEG with an Exif segment holding the orientation (or a damaged one).
void write_oriented_jpeg(const fs::path& p, int orientation, bool damaged = false) {
  ASSERT_TRUE(write_picture(p, "jpeg", 40, 30, quadrants(40, 30)));
  std::string jpeg = read_bytes(p);
  // Little-endian TIFF header whose last four bytes say that the directory starts at offset 8. The
  // lengths are given explicitly, since a plain literal would end at its first zero byte.
  std::string tiff("II*\0\x08\0\0\0", 8);
  tiff += std::string("\x01\0", 2);                     // one entry
  tiff += std::string("\x12\x01\x03\0\x01\0\0\0", 8);  // Orientation, SHORT, 1 value
  // The value fills the low byte of a four-byte field; with the three zeros after it the entry
  // reaches its 12 bytes.
  tiff += char(orientation);
  tiff += std::string("\0\0\0", 3);
  tiff += std::string("\0\0\0\0", 4);  // no next directory
  // The damaged form breaks off inside the directory offset, so no orientation can be read from
  // it.
  std::string body = std::string("Exif\0\0", 6) + (damaged ? std::string("II*\0\xFF\xFF", 6) : tiff);
  // The segment length counts its own two bytes but not the marker: 6 + 26 + 2 = 34 for the sound
  // form. It is written high byte first, although the TIFF data inside is little-endian.
  const std::size_t len = body.size() + 2;
  std::string app1 = "\xFF\xE1";
  app1 += char(len >> 8);
  app1 += char(len & 0xFF);
  app1 += body;
  // Position 2 is directly after the two-byte start marker, ahead of the segments the encoder
  // wrote.
  jpeg.insert(2, app1);
  std::ofstream(p, std::ios::binary) << jpeg;
}

// The first two cases carry the wrong extension on purpose, so the content must win. Unknown bytes
// fall back to the extension, in either case, and a format that is not supported gives no value.
TEST(OcrImage, SniffsContentThenExtension) {
  EXPECT_EQ(sniff_image_format("\x89PNG\r\n\x1a\n....", "a.jpg"), "png");
  EXPECT_EQ(sniff_image_format("\xFF\xD8\xFF\xE0", "a.png"), "jpeg");
  EXPECT_EQ(sniff_image_format(std::string_view("II*\0", 4), "a"), "tiff");
  EXPECT_EQ(sniff_image_format("BM....", "a"), "bmp");
  EXPECT_EQ(sniff_image_format("????", "a.TIF"), "tiff");
  EXPECT_EQ(sniff_image_format("????", "a.gif"), std::nullopt);
}

TEST(OcrImage, EmbeddedOrientations) {
  tovemar::testing::TempDir dir;
  struct Case {
    int orientation;
    std::uint32_t w, h, top_left;
  };
  // Orientations 1 to 4 keep 40 by 30, while 5 to 8 swap the sides. With 6 the picture is turned
  // clockwise, which brings the blue bottom-left corner to the top left.
  const Case cases[] = {{1, 40, 30, kRed},   {2, 40, 30, kGreen}, {3, 40, 30, kWhite}, {4, 40, 30, kBlue},
                        {5, 30, 40, kRed},   {6, 30, 40, kBlue},  {7, 30, 40, kWhite}, {8, 30, 40, kGreen}};
  for (const auto& c : cases) {
    // Named .png: the content decides.
    const fs::path p = dir / ("o" + std::to_string(c.orientation) + ".png");
    write_oriented_jpeg(p, c.orientation);
    const auto info = probe_oriented_image(p);
    ASSERT_TRUE(info) << c.orientation;
    EXPECT_EQ(info->format, "jpeg");
    EXPECT_EQ(info->orientation, c.orientation);
    EXPECT_EQ(info->width, c.w) << c.orientation;
    EXPECT_EQ(info->height, c.h) << c.orientation;
    EXPECT_EQ(corner(p), c.top_left) << c.orientation;
  }
  const fs::path damaged = dir / "damaged.jpg";
  // The segment was asked for orientation 6 but cannot be parsed, so the picture must come out
  // unturned, 40 wide and with orientation 1.
  write_oriented_jpeg(damaged, 6, true);
  const auto info = probe_oriented_image(damaged);
  ASSERT_TRUE(info) << "sound pixels decode as stored";
  EXPECT_EQ(info->orientation, 1);
  EXPECT_EQ(info->width, 40u);
}

TEST(OcrImage, DecodesEachFormatAndRefusesOthers) {
  tovemar::testing::TempDir dir;
  for (const std::string format : {"png", "jpeg", "tiff", "bmp"}) {
    const fs::path p = dir / ("x." + format);
    ASSERT_TRUE(write_picture(p, format, 8, 6, quadrants(8, 6))) << format;
    const auto info = probe_oriented_image(p);
    ASSERT_TRUE(info) << format;
    EXPECT_EQ(info->format, format);
    EXPECT_EQ(info->width, 8u);
  }
  // Unknown bytes, a GIF signature and a missing file are all reported with the same error key.
  std::ofstream(dir / "junk.png") << "not a picture at all";
  EXPECT_EQ(probe_oriented_image(dir / "junk.png").error(), "ai.ocr.error.extractFailed");
  std::ofstream(dir / "x.gif") << "GIF89a......";
  EXPECT_EQ(probe_oriented_image(dir / "x.gif").error(), "ai.ocr.error.extractFailed");
  EXPECT_EQ(probe_oriented_image(dir / "none.png").error(), "ai.ocr.error.extractFailed");
}

TEST(OcrImage, CropRectangles) {
  struct Case {
    std::uint32_t w, h;
    OcrImageCropPercent crop;
    Result<CropRect> expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // In the first case 10.25% to 60.25% of 1000 is 102.5 to 602.5, drawn in to the whole pixels 103
  // to 602, so 499 wide; the vertical range is cut to 0 to 800. A side below 64 pixels is too
  // small, even for an uncropped 50 by 50 picture.
  const Case cases[] = {
      {1000, 800, {10.25, -5, 50, 120}, CropRect{103, 0, 499, 800}},
      {1000, 800, {0, 0, 100, 100}, CropRect{0, 0, 1000, 800}},
      {500, 500, {0, 0, 12.6, 50}, fail("ai.ocr.error.cropTooSmall")},  // 63 px wide
      {500, 500, {0, 0, 12.9, 50}, CropRect{0, 0, 64, 250}},            // 64 px wide
      {1000, 800, {10, 10, 0, 50}, fail("ai.ocr.error.cropTooSmall")},
      {1000, 800, {10, 10, -5, 50}, fail("ai.ocr.error.cropTooSmall")},
      {50, 50, {0, 0, 100, 100}, fail("ai.ocr.error.cropTooSmall")},
      {1000, 800, {nan, 0, 10, 10}, fail("ai.ocr.error.cropInvalid")},
      {1000, 800, {0, 0, std::numeric_limits<double>::infinity(), 10}, fail("ai.ocr.error.cropInvalid")},
      {0, 800, {0, 0, 100, 100}, fail("ai.ocr.error.extractFailed")},
  };
  for (const auto& c : cases) EXPECT_EQ(compute_crop_rect(c.w, c.h, c.crop), c.expected) << c.crop.x << " " << c.crop.width;
}

TEST(OcrImage, TransformsWriteTheCropInputOnlyWhenAsked) {
  tovemar::testing::TempDir dir;
  const fs::path src = dir / "src.png";
  ASSERT_TRUE(write_picture(src, "png", 400, 300, quadrants(400, 300)));
  const fs::path out = dir / "receipt-crop-input.png";
  struct Case {
    std::optional<OcrImageTransformInput> transform;
    bool written;
    std::uint32_t w, h, top_left;
  };
  const OcrImageCropPercent full{0, 0, 100, 100};
  // Turns count modulo four: 4 changes nothing, 5 equals 1, and -1 goes the other way. A third
  // value of true leaves the source alone in spite of the turn, and false writes a copy even for
  // the full area. In the last case one turn gives 300 by 400 with red at the top right, and the
  // right half is 150 wide.
  const Case cases[] = {
      {std::nullopt, false, 0, 0, 0},
      {OcrImageTransformInput{}, false, 0, 0, 0},
      {OcrImageTransformInput{std::nullopt, 4, std::nullopt}, false, 0, 0, 0},
      {OcrImageTransformInput{full, 1, true}, false, 0, 0, 0},
      {OcrImageTransformInput{std::nullopt, -1, std::nullopt}, true, 300, 400, kGreen},
      {OcrImageTransformInput{std::nullopt, 1, std::nullopt}, true, 300, 400, kBlue},
      {OcrImageTransformInput{std::nullopt, 2, std::nullopt}, true, 400, 300, kWhite},
      {OcrImageTransformInput{std::nullopt, 5, std::nullopt}, true, 300, 400, kBlue},
      {OcrImageTransformInput{full, std::nullopt, false}, true, 400, 300, kRed},
      // The crop applies to the rotated picture: its right half after a turn.
      {OcrImageTransformInput{OcrImageCropPercent{50, 0, 50, 100}, 1, std::nullopt}, true, 150, 400, kRed},
  };
  for (const auto& c : cases) {
    // The output name is the same for each case, so the file of the case before would otherwise
    // pass for a new one.
    fs::remove(out);
    auto r = apply_ocr_image_transform("image", src, dir.path(), c.transform);
    ASSERT_TRUE(r) << r.error();
    // The returned path tells the caller which file to read: the new picture, or the untouched
    // source when nothing was written.
    EXPECT_EQ(*r, c.written ? out : src);
    EXPECT_EQ(fs::exists(out), c.written);
    if (!c.written) continue;
    const auto info = probe_oriented_image(out);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->format, "png");
    EXPECT_EQ(info->width, c.w);
    EXPECT_EQ(info->height, c.h);
    EXPECT_EQ(corner(out), c.top_left);
  }
  // The transform is for pictures; for a PDF the source path comes back even though a turn was
  // asked for.
  EXPECT_EQ(apply_ocr_image_transform("pdf", src, dir.path(), OcrImageTransformInput{full, 1, false}), src);
  std::ofstream(dir / "junk.png") << "junk";
  // A full crop without a turn still has to decode the file here, so the junk is noticed.
  EXPECT_EQ(apply_ocr_image_transform("image", dir / "junk.png", dir.path(), OcrImageTransformInput{full, 0, false})
                .error(),
            "ai.ocr.error.extractFailed");
  EXPECT_EQ(apply_ocr_image_transform("image", dir / "junk.png", dir.path(), std::nullopt), dir / "junk.png")
      << "nothing asked: the program gets the file as it is";
}

}  // namespace
}  // namespace tovemar::ocr
