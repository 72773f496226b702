// Upload checks, working directories and the start-up clean-up of
// directories an earlier run left behind.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "features/ocr/store/ocr_state.h"
#include "support/temp_dir.h"

namespace tovemar::ocr {
namespace {

namespace fs = std::filesystem;

// The size is the declared one and need not match the bytes: most cases declare 10 and pass three
// bytes. That lets the size checks run without large buffers.
OcrStartUploadedFileInput upload(std::string name, std::uint64_t size, std::optional<std::string> path,
                                 std::optional<std::vector<std::uint8_t>> bytes) {
  return {"default", std::move(name), "image/png", size, std::move(path), std::move(bytes), std::nullopt};
}

void write_file(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

TEST(OcrUpload, ChecksInOrder) {
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  struct Case {
    OcrStartUploadedFileInput input;
    std::string error;  // empty: accepted
  };
  // The size limit is inclusive: 52,428,800 bytes (50 × 1024 × 1024) passes and one byte more is
  // refused. The name is checked before the size, so a blank name with size 0 reports missingFile
  // and not emptyFile. A blank path counts as no path, and with empty bytes beside it the upload
  // is unreadable.
  const Case cases[] = {
      {upload("Scan.PDF", 10, std::nullopt, bytes), ""},
      {upload(" photo.JPEG ", 10, std::nullopt, bytes), ""},
      {upload("r.tiff", 52'428'800, "/x", std::nullopt), ""},
      {upload("notes.txt", 10, std::nullopt, bytes), "ai.ocr.error.unsupportedFormat"},
      {upload("a.gif", 10, std::nullopt, bytes), "ai.ocr.error.unsupportedFormat"},
      {upload("pdf", 10, std::nullopt, bytes), "ai.ocr.error.unsupportedFormat"},
      {upload("x.pd", 10, std::nullopt, bytes), "ai.ocr.error.unsupportedFormat"},
      {upload("report.docx", 10, std::nullopt, bytes), "ai.ocr.error.unsupportedFormat"},
      {upload("", 10, std::nullopt, bytes), "ai.ocr.error.missingFile"},
      {upload("  ", 0, std::nullopt, bytes), "ai.ocr.error.missingFile"},
      {upload("a.png", 0, std::nullopt, bytes), "ai.ocr.error.emptyFile"},
      {upload("a.png", 52'428'801, std::nullopt, bytes), "ai.ocr.error.fileTooLarge"},
      {upload("a.png", 10, std::nullopt, std::nullopt), "ai.ocr.error.unreadableFile"},
      {upload("a.png", 10, " ", std::vector<std::uint8_t>{}), "ai.ocr.error.unreadableFile"},
  };
  for (const auto& c : cases) {
    const auto r = validate_ocr_upload(c.input);
    if (c.error.empty()) {
      // GoogleTest evaluates the streamed part just when the check fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(r) << c.input.file_name << ": " << r.error();
    } else {
      // Must be an ASSERT: the next line reads the error, which exists only when the result
      // failed.
      ASSERT_FALSE(r) << c.input.file_name;
      EXPECT_EQ(r.error(), c.error) << c.input.file_name;
    }
  }
  // The kind comes from the extension, with outer spaces trimmed and letter case ignored.
  EXPECT_EQ(ocr_input_kind_for_file_name(" Scan.PDF "), "pdf");
  EXPECT_EQ(ocr_input_kind_for_file_name("photo.JPEG"), "image");
}

TEST(OcrUpload, MaterializesPathOrBytes) {
  testing::TempDir dir;
  const fs::path work = dir / "work";
  fs::create_directories(work);
  write_file(dir / "src.png", "PNGDATA");
  write_file(dir / "empty.png", "");

  // Gives a path and bytes at once to show which one is used, under a name with backslashes. POSIX
  // std::filesystem does not treat those as separators, so the function has to split the name
  // itself.
  auto copied = materialize_ocr_source_file(upload("c:\\x\\scan.png", 7, (dir / "src.png").string(),
                                                   std::vector<std::uint8_t>{9}),
                                            work);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, work / "scan.png") << "the last component, split at either separator";
  std::ifstream in(*copied);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "PNGDATA") << "the path wins over bytes";

  // The directory part of the name is dropped; no "dir" is created or needed under the working
  // directory.
  auto written = materialize_ocr_source_file(upload("dir/b.png", 3, std::nullopt, std::vector<std::uint8_t>{1, 2, 3}),
                                             work);
  ASSERT_TRUE(written);
  EXPECT_EQ(fs::file_size(*written), 3u);

  struct Case {
    OcrStartUploadedFileInput input;
    std::string error;
  };
  // The explicit string lengths keep the embedded NUL, where a plain literal would end. The name
  // is first cut to its last component: in the long one the NUL lies before the last slash and is
  // cut away, so it is accepted, while in "a\0b.png" it remains and is refused. "dir/" leaves an
  // empty component, and ".." would name the parent directory. The files behind a path are checked
  // for real, whatever size was declared.
  const Case cases[] = {
      {upload("a.png", 10, (dir / "missing.png").string(), std::nullopt), "ai.ocr.error.missingFile"},
      {upload("a.png", 10, (dir / "empty.png").string(), std::nullopt), "ai.ocr.error.emptyFile"},
      {upload("dir/", 10, std::nullopt, std::vector<std::uint8_t>{1}), "ai.ocr.error.missingFile"},
      {upload("..", 10, std::nullopt, std::vector<std::uint8_t>{1}), "ai.ocr.error.missingFile"},
      {upload(std::string("a.png\0/../../x.png", 17), 10, std::nullopt, std::vector<std::uint8_t>{1}), ""},
      {upload(std::string("a\0b.png", 7), 10, std::nullopt, std::vector<std::uint8_t>{1}), "ai.ocr.error.missingFile"},
      {upload("a.png", 10, std::nullopt, std::vector<std::uint8_t>{}), "ai.ocr.error.emptyFile"},
  };
  for (const auto& c : cases) {
    const auto r = materialize_ocr_source_file(c.input, work);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->parent_path(), work) << "stays in the working directory";
    } else {
      ASSERT_FALSE(r) << c.input.file_name;
      EXPECT_EQ(r.error(), c.error) << c.input.file_name;
    }
  }
}

TEST(OcrWorkingDirectories, ReserveTwiceAndRelease) {
  testing::TempDir dir;
  const std::string id = "0b8f3c6e-1111-4aaa-8bbb-123456789abc";
  {
    // The returned object owns the reservation. Leaving this block destroys it, and that is what
    // removes the directory and its marker file, as checked after the block.
    auto first = reserve_ocr_working_directory(dir.path(), id);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(fs::is_directory(dir / "ocr/jobs" / id));
    // The marker lies beside the job directory, not inside it, and carries the lock that tells a
    // live job from a leftover.
    EXPECT_TRUE(fs::is_regular_file(dir / "ocr/jobs" / (id + ".ocr-job")));
    auto second = reserve_ocr_working_directory(dir.path(), id);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().starts_with("Failed to reserve OCR working directory: ")) << second.error();
    // The lock is held: another descriptor cannot take it.
    const int fd = ::open((dir / "ocr/jobs" / (id + ".ocr-job")).c_str(), O_RDWR);
    // A flock lock belongs to the open file description, so a second open competes with the first
    // even within one process. LOCK_NB makes the call return at once; without it the test would
    // hang here.
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
  }
  EXPECT_FALSE(fs::exists(dir / "ocr/jobs" / id));
  EXPECT_FALSE(fs::exists(dir / "ocr/jobs" / (id + ".ocr-job")));
}

TEST(OcrWorkingDirectories, StartUpCleanUpRemovesOnlyFreeReservations) {
  testing::TempDir dir;
  const fs::path root = dir / "ocr/jobs";
  fs::create_directories(root);
  // Each id stands for one condition. The start-up clean-up removes a directory only if its name
  // is a lower-case version 4 UUID, its marker exists and can be locked, and it is a real
  // directory. The ids below break one of these each, apart from free_id.
  const std::string free_id = "0b8f3c6e-1111-4aaa-8bbb-123456789abc";
  const std::string held_id = "1b8f3c6e-1111-4aaa-8bbb-123456789abc";
  const std::string upper_id = "2B8F3C6E-1111-4AAA-8BBB-123456789ABC";
  // The third group starts with 1 and not 4, which makes this a version 1 UUID, a kind the
  // clean-up does not take for its own.
  const std::string v1_id = "3b8f3c6e-1111-1aaa-8bbb-123456789abc";
  const std::string no_reservation = "4b8f3c6e-1111-4aaa-8bbb-123456789abc";
  const std::string no_dir = "5b8f3c6e-1111-4aaa-8bbb-123456789abc";
  for (const auto& id : {free_id, held_id, upper_id, v1_id, no_reservation}) {
    fs::create_directories(root / id);
    write_file(root / id / "upload.png", "x");
  }
  // no_dir gets a marker without a directory, and no_reservation was given a directory without a
  // marker.
  for (const auto& id : {free_id, held_id, upper_id, v1_id, no_dir}) write_file(root / (id + ".ocr-job"), "");
  // A directory reached through a link is never removed.
  const std::string linked_id = "6b8f3c6e-1111-4aaa-8bbb-123456789abc";
  fs::create_directories(dir / "elsewhere");
  write_file(dir / "elsewhere/keep.txt", "k");
  fs::create_directory_symlink(dir / "elsewhere", root / linked_id);
  write_file(root / (linked_id + ".ocr-job"), "");

  // Plays the part of a job still running in another process. The descriptor has to stay open
  // until ocr_state_new has returned, because closing it drops the lock and would turn held_id
  // into a free reservation.
  const int held = ::open((root / (held_id + ".ocr-job")).c_str(), O_RDWR);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // Building the state runs the clean-up before it returns, so the checks can follow directly.
  auto state = ocr_state_new(dir.path(), std::nullopt);
  ::close(held);

  EXPECT_FALSE(fs::exists(root / free_id));
  EXPECT_FALSE(fs::exists(root / (free_id + ".ocr-job")));
  // All four directories stay: one is locked, two have names that do not qualify, and one has no
  // marker to prove it was a job's.
  for (const auto& id : {held_id, upper_id, v1_id, no_reservation}) EXPECT_TRUE(fs::exists(root / id)) << id;
  // A free reservation whose directory never came (or already went) is a
  // crash's leftover too.
  EXPECT_FALSE(fs::exists(root / (no_dir + ".ocr-job")));
  EXPECT_TRUE(fs::exists(dir / "elsewhere/keep.txt"));
  // Clean-up deals with files alone; a new state starts with no jobs.
  EXPECT_TRUE((**state->jobs->lock()).empty());
}

TEST(OcrWorkingDirectories, JobsRootThroughALinkIsLeftAlone) {
  testing::TempDir dir;
  const std::string id = "0b8f3c6e-1111-4aaa-8bbb-123456789abc";
  // This directory and its unlocked marker meet each condition for removal, so it is the link at
  // the jobs root alone that keeps them.
  fs::create_directories(dir / "real" / id);
  write_file(dir / "real" / (id + ".ocr-job"), "");
  fs::create_directories(dir / "ocr");
  fs::create_directory_symlink(dir / "real", dir / "ocr/jobs");
  (void)ocr_state_new(dir.path(), std::nullopt);
  // The clean-up must not follow the link, or it would delete from a directory outside the data
  // directory.
  EXPECT_TRUE(fs::exists(dir / "real" / id));
}

}  // namespace
}  // namespace tovemar::ocr
