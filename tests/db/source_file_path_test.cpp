// Validation of a file path picked in the interface.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "db/source_file_path.h"
#include "support/temp_dir.h"

namespace tovemar::db {
namespace {

using testing::TempDir;

// The working directory belongs to the whole process, so it has to be put back even when an
// assertion leaves the test early. An instance declared after the TempDir is destroyed before it,
// so the process has left the folder by the time the TempDir goes.
class ScopedCwd {
 public:
  // The old directory is read in the initializer, before the body changes it.
  explicit ScopedCwd(const std::filesystem::path& to) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(to);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

TEST(DbSourcePath, Refusals) {
  TempDir dir;
  testing::write_file(dir / "file.txt", "x");
  std::filesystem::create_directories(dir / "folder");
  // The link itself is not a directory, so its refusal as notAFile shows that the check looks at
  // the target.
  std::filesystem::create_directory_symlink(dir / "folder", dir / "link-to-folder");
  // A fifo exists and is no directory, yet it is no regular file either.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  struct Case {
    std::string input;
    std::string error;
  };
  // The second input shows that a tab and an ideographic space count as blank, the fourth that the
  // share check ignores a leading space. A path below a regular file is reported apart from a
  // missing one. The explicit length 5 keeps the NUL and the four characters after it, where a
  // plain literal would end at once.
  const Case cases[] = {
      {"", "error.invalidSourcePath.empty"},
      {" \t\u3000", "error.invalidSourcePath.empty"},
      {"\\\\server\\share\\a.wav", "error.invalidSourcePath.unc"},
      {" \\\\?\\C:\\a.wav", "error.invalidSourcePath.unc"},
      {(dir / "missing.wav").string(), "error.invalidSourcePath.notFound"},
      {(dir / "folder").string(), "error.invalidSourcePath.notAFile"},
      {(dir / "link-to-folder").string(), "error.invalidSourcePath.notAFile"},
      {(dir / "fifo").string(), "error.invalidSourcePath.notAFile"},
      {(dir / "file.txt" / "below").string(), "error.invalidSourcePath.canonicalize: Not a directory (os error 20)"},
      // No file name holds a NUL; cut short there it would name file.txt.
      {(dir / "file.txt").string() + std::string("\0.wav", 5),
       "error.invalidSourcePath.canonicalize: Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    const auto r = validate_source_file_path(c.input);
    // Stops before error() is asked of an accepted path.
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
}

TEST(DbSourcePath, AcceptedFilesComeBackCanonical) {
  TempDir dir;
  testing::write_file(dir / "sub" / "audio file.wav", "x");
  std::filesystem::create_symlink(dir / "sub" / "audio file.wav", dir / "alias.wav");
  // The expected path is resolved as well, because the temporary directory may itself lie behind a
  // link.
  const auto canonical = std::filesystem::canonical(dir / "sub" / "audio file.wav");

  EXPECT_EQ(*validate_source_file_path("  " + (dir / "sub" / "audio file.wav").string() + "\n"), canonical);
  // Both the ".." step and the link have to be resolved to arrive at the target in sub.
  EXPECT_EQ(*validate_source_file_path((dir / "sub" / ".." / "alias.wav").string()), canonical);
  // Only two backslashes mark a share; two slashes are a path.
  EXPECT_EQ(*validate_source_file_path("/" + canonical.string()), canonical);

  const ScopedCwd cwd(dir / "sub");
  const auto relative = validate_source_file_path("audio file.wav");
  ASSERT_TRUE(relative);
  EXPECT_TRUE(relative->is_absolute());
  EXPECT_EQ(*relative, canonical);
}

TEST(DbSourcePath, ErrorKinds) {
  // Root reads everything, so the permission path is checked on the mapping.
  EXPECT_EQ(source_path_error(std::make_error_code(std::errc::permission_denied), "error.invalidSourcePath.metadata"),
            "error.invalidSourcePath.permissionDenied");
  // The context "x" is absent from the answer: this kind, like a denied permission, has a fixed
  // text, while other errors get the context followed by the system's message and number.
  EXPECT_EQ(source_path_error(std::make_error_code(std::errc::no_such_file_or_directory), "x"),
            "error.invalidSourcePath.notFound");
  EXPECT_EQ(source_path_error(std::make_error_code(std::errc::io_error), "error.invalidSourcePath.metadata"),
            "error.invalidSourcePath.metadata: Input/output error (os error 5)");
}

}  // namespace
}  // namespace tovemar::db
