// The temporary files of atomic writes that a crash cut short go at the next
// start, in the application's own folders only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/headless.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace tovemar::testing {
namespace {

namespace fs = std::filesystem;

std::string leftover(const std::string& name, char last) {
  std::string uuid = "3b241101-e2bb-4255-8caf-4136c566a962";
  uuid.back() = last;
  return "." + name + "." + uuid + ".tmp";
}

TEST(HostStartupLeftovers, InterruptedWritesGoFromTheApplicationsFoldersOnly) {
  TempDir home;
  const fs::path data = home.path() / ".local/share/cloud.oderin.tovemar";
  const std::vector<fs::path> gone{
      data / leftover("tovemar-sync-outbox-safe-20260101-000000.json", '1'),
      data / "local-ai" / leftover("state.json", '2'),
      data / "updates" / leftover("ready.json", '3'),
      data / "transcription" / "jobs" / "0d9c9f7e-8a1b-4c2d-9e3f-405162738495" / leftover("transcript.json", '4'),
      data / "ocr" / "jobs" / "6f1e2d3c-4b5a-4968-8776-655443322110" / leftover("page.txt", '5'),
  };
  const std::vector<fs::path> kept{
      // A user's folders: an export's destination, an invoice's target.
      home.path() / "Downloads" / leftover("tovemar-sync-outbox-safe-20260101-000000.json", '6'),
      home.path() / "Documents" / "Invoices" / leftover("invoice-7.pdf", '7'),
      home.path() / ".local/share" / leftover("state.json", '8'),
      // Other names, in the application's folder.
      data / ".state.json.tmp",
      data / ("state.json." + leftover("x", '9').substr(3)),
      data / "local-ai" / ".state.json.3B241101-E2BB-4255-8CAF-4136C566A962.tmp",
      // Deeper than the folders swept.
      data / "transcription" / "recordings" / "rec-1" / leftover("capture.meta.json", 'a'),
  };
  for (const auto& path : gone) {
    fs::create_directories(path.parent_path());
    write_file(path, "half");
  }
  for (const auto& path : kept) {
    fs::create_directories(path.parent_path());
    write_file(path, "keep");
  }
  // One still being written by another process (its writer holds its lock).
  const fs::path held = data / "local-ai" / leftover("state.json", 'b');
  write_file(held, "in progress");
  files::UniqueFd writer(::open(held.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(writer.get(), LOCK_EX), 0);

  HeadlessProcess host(home.path().string());
  ASSERT_EQ(host.call("hotkey_status")["ok"], true);
  for (const auto& path : gone) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : kept) EXPECT_EQ(read_file(path), "keep") << path;
  EXPECT_EQ(read_file(held), "in progress");
  EXPECT_TRUE(fs::is_directory(gone[4].parent_path())) << "the job folder itself is not this sweep's";
  // Emptied by the sweep and named by no row, the transcription job's folder
  // is a crash's leftover and goes at the same start.
  EXPECT_FALSE(fs::exists(gone[3].parent_path()));
  host.close_input();
  EXPECT_EQ(host.wait_exit(), 0);
}

}  // namespace
}  // namespace tovemar::testing
