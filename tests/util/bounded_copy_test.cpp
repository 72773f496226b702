// The bounded copy: a source judged by what was opened, refused before
// anything is written, and the limit kept while copying.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>

#include "support/temp_dir.h"
#include "util/bounded_copy.h"

namespace tovemar::files {
namespace {

namespace fs = std::filesystem;

// ftruncate sets the length without writing data, so even a huge file takes next to no disk space.
void sparse(const fs::path& p, off_t size) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

TEST(UtilBoundedCopy, SourcesByWhatWasOpened) {
  testing::TempDir dir;
  testing::write_file(dir / "ten", "0123456789");
  // 1 TiB. The shift is done in off_t because it would overflow an int.
  sparse(dir / "hole", off_t{1} << 40);
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  struct Case {
    fs::path from;
    std::uint64_t limit;
    std::expected<std::uint64_t, CopyRefusal> expected;
  };
  // The limit is inclusive: ten bytes pass at 10 and are refused at 9. The 1 TiB file is far over
  // its 1 MiB limit.
  const Case cases[] = {
      {dir / "ten", 10, 10u},
      {dir / "ten", 9, std::unexpected(CopyRefusal::TooLarge)},
      {dir / "hole", 1u << 20, std::unexpected(CopyRefusal::TooLarge)},
      {dir / "absent", 100, std::unexpected(CopyRefusal::Unreadable)},
      {dir / "folder", 100, std::unexpected(CopyRefusal::Unreadable)},
      // Opened without waiting for a writer.
      {dir / "pipe", 100, std::unexpected(CopyRefusal::Unreadable)},
      // A size of zero and bytes all the same: the limit holds while reading.
      {"/proc/self/maps", 10, std::unexpected(CopyRefusal::TooLarge)},
  };
  for (const auto& c : cases) {
    const fs::path to = dir / "copy";
    EXPECT_EQ(copy_file_bounded(c.from, to, c.limit), c.expected) << c.from << " limit " << c.limit;
    // A good copy is removed again, so every case starts with no file at the target.
    if (c.expected) {
      EXPECT_EQ(testing::read_file(to), testing::read_file(c.from));
      struct stat st {};
      ASSERT_EQ(::stat(to.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      fs::remove(to);
    } else {
      // symlink_status does not follow links, so a dangling link left behind would be noticed too.
      EXPECT_FALSE(fs::exists(fs::symlink_status(to))) << c.from << ": nothing is left";
    }
  }
  // With 1 GiB allowed the same source is copied in full. The count is checked against the copy,
  // as the mappings may change between two reads.
  const auto maps = copy_file_bounded("/proc/self/maps", dir / "maps", 1u << 30);
  ASSERT_TRUE(maps);
  EXPECT_GT(*maps, 0u) << "read past the size of zero";
  EXPECT_EQ(fs::file_size(dir / "maps"), *maps);
}

// The source is readable and small, so the refusal can only come from the link at the target.
TEST(UtilBoundedCopy, NeverWritesThroughALinkAtTheTarget) {
  testing::TempDir dir;
  testing::write_file(dir / "source", "new");
  testing::write_file(dir / "victim", "old");
  fs::create_symlink(dir / "victim", dir / "copy");
  EXPECT_EQ(copy_file_bounded(dir / "source", dir / "copy", 100), std::unexpected(CopyRefusal::Unreadable));
  EXPECT_EQ(testing::read_file(dir / "victim"), "old");
  // A file already at the target is replaced.
  fs::remove(dir / "copy");
  // Longer than the new content, so a copy that did not cut the old file would leave its tail
  // behind.
  testing::write_file(dir / "copy", "a longer old content");
  EXPECT_EQ(copy_file_bounded(dir / "source", dir / "copy", 100), 3u);
  EXPECT_EQ(testing::read_file(dir / "copy"), "new");
}

}  // namespace
}  // namespace tovemar::files
