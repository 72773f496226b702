// Where the OCR runtime is taken from and what the status reports missing.
#include <gtest/gtest.h>

#include "features/ocr/jobs/ocr_runtime.h"
#include "json/json.h"
#include "ocr/ocr_fixture.h"

namespace tovemar::ocr {
namespace {

namespace fs = std::filesystem;
using V = std::vector<std::string>;
using tovemar::testing::ScopedEnv;

// The program, development and resource folders lie in a temporary directory, and the three
// overrides are cleared, so an OCR installation on the machine can't affect the result. The order
// of the fields counts: dir must come first because the paths are built from it. A test's own
// ScopedEnv ends before these do, so the values are restored in reverse order.
class OcrRuntime : public ::testing::Test {
 protected:
  // Resolves afresh on each call, so a test can change files or variables and ask again.
  OcrRuntimeStatus status() { return resolve_ocr_runtime_status(state, exe, dev); }
  tovemar::testing::TempDir dir;
  fs::path exe = dir / "rt/exe";
  fs::path dev = dir / "dev/resources/ocr";
  OcrState state{.app_data_dir = dir.path(), .resource_dir = dir / "rt/resources"};
  ScopedEnv pdfium{"TOVEMAR_PDFIUM_PATH", std::nullopt};
  ScopedEnv tesseract{"TOVEMAR_TESSERACT_PATH", std::nullopt};
  ScopedEnv tessdata{"TOVEMAR_TESSDATA_PREFIX", std::nullopt};
};

TEST_F(OcrRuntime, NothingInstalled) {
  const auto s = status();
  // The complete text is compared, so the names, the order of the fields and the order within the
  // lists are all fixed. The general file list has eng before swe, the packaged and development
  // lists swe before eng. The three resolved paths are null, yet the folders that were searched
  // are still reported.
  EXPECT_EQ(*json::to_text(s),
            R"({"available":false,"runtimeSource":"unavailable",)"
            R"("missingComponents":["pdfium","tessdata-eng","tessdata-swe","tesseract"],)"
            R"("missingFileNames":["libpdfium.so","tesseract","tessdata/eng.traineddata","tessdata/swe.traineddata"],)"
            R"("missingPackagedFileNames":["libpdfium.so","tesseract","tessdata/swe.traineddata","tessdata/eng.traineddata"],)"
            R"("missingDevFallbackFileNames":["libpdfium.so","tesseract","tessdata/swe.traineddata","tessdata/eng.traineddata"],)"
            R"("packagedRuntimeAvailable":false,"devFallbackAvailable":false,"resolvedPaths":{"pdfiumPath":null,)"
            R"("tesseractPath":null,"tessdataDir":null,"packagedExecutableDir":")" +
                exe.string() + R"(","packagedResourceDir":")" + (dir / "rt/resources/ocr").string() +
                R"(","devFallbackDir":")" + dev.string() +
                R"("},"supportedLanguageCodes":["swe","eng"],"benchmarkLanguageCodes":["ara"]})");
  // The overrides alone are not a runtime.
  testing::make_runtime(dir / "other", TOVEMAR_FAKE_PDFIUM);
  // Together these name a complete set of files, and still nothing is resolved: overrides replace
  // parts of a packaged or development runtime and can't stand in for one.
  ScopedEnv p("TOVEMAR_PDFIUM_PATH", (dir / "other/exe/libpdfium.so").string());
  ScopedEnv t("TOVEMAR_TESSERACT_PATH", (dir / "other/exe/tesseract").string());
  ScopedEnv d("TOVEMAR_TESSDATA_PREFIX", (dir / "other/resources/ocr/tessdata").string());
  EXPECT_EQ(status().runtime_source, "unavailable");
  EXPECT_EQ(status().resolved_paths.tesseract_path, std::nullopt);
}

TEST_F(OcrRuntime, PackagedMarkerAndOverrides) {
  testing::make_runtime(dir / "rt", TOVEMAR_FAKE_PDFIUM);
  auto s = status();
  EXPECT_TRUE(s.available);
  EXPECT_EQ(s.runtime_source, "packaged");
  EXPECT_EQ(s.resolved_paths.tesseract_path, (exe / "tesseract").string());
  EXPECT_EQ(s.resolved_paths.tessdata_dir, (dir / "rt/resources/ocr/tessdata").string());

  struct Marker {
    std::string text;
    bool good;
  };
  // A marker counts when placeholder is the boolean false and a source is given, as an object or
  // as an array in that order. The string "false" is refused, and so is either field missing; an
  // additional key does no harm.
  for (const auto& m : {Marker{R"({"placeholder":true,"source":"x"})", false}, Marker{R"({"source":"x"})", false},
                        Marker{R"({"placeholder":"false","source":"x"})", false},
                        Marker{R"({"placeholder":false})", false}, Marker{R"([false,"x"])", true},
                        Marker{R"(["x"])", false}, Marker{R"({"placeholder":false,"source":"x","more":1})", true}}) {
    testing::write_text(dir / "rt/resources/ocr/runtime-source.json", m.text);
    s = status();
    EXPECT_EQ(s.packaged_runtime_available, m.good) << m.text;
    if (!m.good) {
      EXPECT_EQ(s.missing_packaged_file_names.size(), 4u) << "all four names, files present or not";
    }
  }
  // The overrides below build on the packaged runtime, so the marker has to be a good one from
  // here on.
  testing::write_text(dir / "rt/resources/ocr/runtime-source.json", R"({"placeholder":false,"source":"x"})");

  {
    testing::write_text(dir / "my-tesseract", "#!/bin/sh\n");
    ScopedEnv t("TOVEMAR_TESSERACT_PATH", (dir / "my-tesseract").string());
    s = status();
    // One override is enough to change the reported source, while the PDFium path still comes from
    // the packaged folder: each part is replaced separately.
    EXPECT_EQ(s.runtime_source, "envOverride");
    EXPECT_EQ(s.resolved_paths.tesseract_path, (dir / "my-tesseract").string());
    EXPECT_EQ(s.resolved_paths.pdfium_path, (exe / "libpdfium.so").string());
    // The resolver used by jobs gets the same folders through the state and must choose the same
    // program as the status does.
    auto r = resolve_ocr_runtime(OcrState{.resource_dir = state.resource_dir, .executable_dir = exe});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->tesseract_path, dir / "my-tesseract");
  }
  {
    // A directory exists, so it is taken, and then reported missing.
    ScopedEnv p("TOVEMAR_PDFIUM_PATH", dir.path().string());
    s = status();
    EXPECT_EQ(s.runtime_source, "envOverride");
    EXPECT_FALSE(s.available);
    EXPECT_EQ(s.missing_components, V{"pdfium"});
    ScopedEnv gone("TOVEMAR_TESSERACT_PATH", (dir / "nothing-here").string());
    // The path before was taken because something exists there; this one names nothing, so the
    // packaged program stays in use.
    EXPECT_EQ(status().resolved_paths.tesseract_path, (exe / "tesseract").string()) << "a missing path is ignored";
  }
  // One missing language file disqualifies the packaged runtime as a whole. The development folder
  // is empty, so there is nothing to fall back on.
  fs::remove(dir / "rt/resources/ocr/tessdata/swe.traineddata");
  s = status();
  EXPECT_FALSE(s.available);
  EXPECT_FALSE(s.packaged_runtime_available);
  EXPECT_EQ(s.runtime_source, "unavailable");
}

// The three overrides given relative to the working folder name the same
// files whatever folder a run starts in: each is reported, and run, whole.
TEST_F(OcrRuntime, RelativeOverridesAreMadeWhole) {
  testing::make_runtime(dir / "other", TOVEMAR_FAKE_PDFIUM);
  const auto relative = [](const fs::path& p) { return fs::relative(p, fs::current_path()).string(); };
  ScopedEnv p("TOVEMAR_PDFIUM_PATH", relative(dir / "other/exe/libpdfium.so"));
  ScopedEnv t("TOVEMAR_TESSERACT_PATH", relative(dir / "other/exe/tesseract"));
  ScopedEnv d("TOVEMAR_TESSDATA_PREFIX", relative(dir / "other/resources/ocr/tessdata"));
  // A complete packaged runtime is needed as a base, since overrides alone resolve to nothing. It
  // also gives each part a wrong candidate that the check below would notice.
  testing::make_runtime(dir / "rt", TOVEMAR_FAKE_PDFIUM);
  const auto r = resolve_ocr_runtime(OcrState{.resource_dir = state.resource_dir, .executable_dir = exe});
  ASSERT_TRUE(r) << r.error();
  const std::pair<fs::path, fs::path> cases[] = {{r->pdfium_path, dir / "other/exe/libpdfium.so"},
                                                 {r->tesseract_path, dir / "other/exe/tesseract"},
                                                 {r->tessdata_dir, dir / "other/resources/ocr/tessdata"}};
  for (const auto& [resolved, file] : cases) {
    EXPECT_TRUE(resolved.is_absolute()) << resolved;
    // Compares the files and not the spelling, because an absolute path made from a relative one
    // may still contain ".." parts.
    EXPECT_TRUE(fs::equivalent(resolved, file)) << resolved;
  }
}

TEST_F(OcrRuntime, DevelopmentFallbackAndMissingLanguage) {
  testing::make_runtime(dir / "d", TOVEMAR_FAKE_PDFIUM);
  // The development layout puts the programs and the tessdata folder side by side in one folder.
  // It must exist first, as fs::copy doesn't create missing parents; the contents of exe are then
  // copied straight into it.
  fs::create_directories(dev);
  fs::copy(dir / "d/exe", dev, fs::copy_options::recursive);
  fs::copy(dir / "d/resources/ocr/tessdata", dev / "tessdata", fs::copy_options::recursive);
  auto s = status();
  EXPECT_EQ(s.runtime_source, "devFallback");
  EXPECT_FALSE(s.packaged_runtime_available);
  EXPECT_TRUE(s.dev_fallback_available);
  EXPECT_TRUE(s.available);
  {
    // Only a language file missing from the chosen runtime.
    ScopedEnv d("TOVEMAR_TESSDATA_PREFIX", dir.path().string());
    testing::write_text(dir / "eng.traineddata", "eng");
    s = status();
    // The override replaces the whole language folder. It holds only eng, so swe is missing
    // although the development folder has it.
    EXPECT_EQ(s.missing_components, V{"tessdata-swe"});
    EXPECT_EQ(s.missing_file_names, V{"tessdata/swe.traineddata"});
    EXPECT_FALSE(s.available);
  }
  // A link is not a regular file.
  fs::remove(dev / "tesseract");
  // The link points to a good file and the name is still reported missing, so the check looks at
  // the entry itself and doesn't follow it.
  fs::create_symlink(dir / "d/exe/tesseract", dev / "tesseract");
  EXPECT_EQ(status().missing_dev_fallback_file_names, V{"tesseract"});
}

// A drive path just loses the prefix. A network path also needs its leading "\\" back, as cutting
// alone would leave "UNC\server\share\x", which is a relative path. Text without the prefix is
// unchanged.
TEST(OcrRuntimePaths, StripVerbatimPrefix) {
  EXPECT_EQ(strip_verbatim_prefix(R"(\\?\C:\app\tovemar.exe)"), R"(C:\app\tovemar.exe)");
  EXPECT_EQ(strip_verbatim_prefix(R"(\\?\UNC\server\share\x)"), R"(\\server\share\x)");
  EXPECT_EQ(strip_verbatim_prefix("/usr/lib/tovemar"), "/usr/lib/tovemar");
}

}  // namespace
}  // namespace tovemar::ocr
