// A prepared database, an OCR state and a runtime folder with a fake OCR
// program (a script) and the fake PDF library, for the job tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "features/ocr/store/ocr_state.h"
#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"

namespace tovemar::ocr::testing {

// The fake program: logs its arguments, then by FAKE_TESSERACT_MODE sleeps,
// fails, writes nothing, or writes FAKE_TESSERACT_TEXT to "<base>.txt".
inline constexpr const char* kFakeTesseract = R"sh(#!/bin/sh
[ -n "$FAKE_TESSERACT_LOG" ] && echo "$* TESSDATA_PREFIX=$TESSDATA_PREFIX" >> "$FAKE_TESSERACT_LOG"
case "$FAKE_TESSERACT_MODE" in
  sleep) sleep 60 ;;
  fail) printf 'x' > "$2.txt"; exit 1 ;;
  nothing) exit 0 ;;
esac
printf '%s' "${FAKE_TESSERACT_TEXT-KVITTO
Total 123,45
2024-05-01}" > "$2.txt"
)sh";

inline void write_text(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// exe/ (tesseract, libpdfium.so) and resources/ocr (marker, tessdata).
inline void make_runtime(const std::filesystem::path& root, const std::filesystem::path& pdfium,
                         const std::string& tesseract_script = kFakeTesseract) {
  namespace fs = std::filesystem;
  write_text(root / "exe/tesseract", tesseract_script);
  fs::permissions(root / "exe/tesseract", fs::perms::owner_all);
  fs::copy_file(pdfium, root / "exe/libpdfium.so", fs::copy_options::overwrite_existing);
  write_text(root / "resources/ocr/runtime-source.json", R"({"placeholder":false,"source":"test"})");
  write_text(root / "resources/ocr/tessdata/swe.traineddata", "swe");
  write_text(root / "resources/ocr/tessdata/eng.traineddata", "eng");
}

class OcrFixture {
 public:
  OcrFixture() {
    tovemar::testing::copy_prepared_database(db_path);
    state.app_data_dir = dir.path();
    state.resource_dir = dir / "rt/resources";
    state.executable_dir = dir / "rt/exe";
  }
  tovemar::testing::TempDir dir;
  std::filesystem::path db_path = dir / "tovemar.sqlite3";
  std::shared_ptr<db::DatabaseState> db = std::make_shared<db::DatabaseState>(dir.path(), db_path);
  state::AppRuntimeState runtime;
  OcrState state;
};

}  // namespace tovemar::ocr::testing
