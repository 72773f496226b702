// The bundle writer on a real file system: what it refuses before touching
// the disk, what a bundle looks like, left-overs, links, the no-replace
// rename and the one-writer-at-a-time lock.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "features/export/bundle_writer.h"
#include "features/export/export_commands.h"
#include "platform/runtime.h"
#include "support/temp_dir.h"

namespace tovemar::exports {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

ExportBundleFileInput text_file(std::string path, std::string contents) {
  return ExportBundleFileInput{std::move(path), std::move(contents), std::nullopt};
}

// Every entry below the folder, as "relative path" or "relative path=contents".
std::vector<std::string> listing(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), root).string();
    out.push_back(it->is_regular_file() && !it->is_symlink() ? rel + "=" + read_file(it->path()) : rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class ExportBundleWriter : public ::testing::Test {
 protected:
  void TearDown() override {
    set_before_finalize_hook(nullptr);
    set_before_file_hook(nullptr);
    clear_export_writer_lock_poison();
  }
  ExportWriteBundleInput input(std::vector<ExportBundleFileInput> files, std::string temp = "bundle.tmp",
                               std::string final_name = "bundle") {
    return ExportWriteBundleInput{dest.path().string(), std::move(temp), std::move(final_name), std::move(files)};
  }
  TempDir dest;
};

TEST_F(ExportBundleWriter, WritesTheFilesAndRenamesTheFolderWhenComplete) {
  ExportBundleFileInput both{"data/raw.bin", std::string("ignored"), std::vector<std::uint8_t>{0, 255, 10}};
  auto in = input({text_file(" notes / a.md ", "# A"), text_file("notes\\b.md", "B"), text_file("empty.txt", ""),
                   both, text_file("twice.txt", "first"), text_file("twice.txt", "second"),
                   text_file("Ünïcode ✓.md", "ü")},
                  "  bundle.tmp ", " Export 2024 ");
  in.destination_path = "  " + dest.path().string() + "\t";
  auto written = write_export_bundle(in);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, (dest.path() / "Export 2024").string());
  EXPECT_EQ(listing(dest.path()),
            (std::vector<std::string>{"Export 2024", "Export 2024/data", std::string("Export 2024/data/raw.bin=") +
                                      std::string("\0\xff\n", 3),
                                      "Export 2024/empty.txt=", "Export 2024/notes", "Export 2024/notes/a.md=# A",
                                      "Export 2024/notes/b.md=B", "Export 2024/twice.txt=second",
                                      "Export 2024/Ünïcode ✓.md=ü"}));

  // An empty list gives an empty folder.
  ASSERT_TRUE(write_export_bundle(input({}, "t", "empty")));
  EXPECT_TRUE(fs::is_directory(dest / "empty"));
  EXPECT_TRUE(fs::is_empty(dest / "empty"));
}

TEST_F(ExportBundleWriter, RefusesBadFolderNamesBeforeTouchingTheDisk) {
  const std::vector<std::string> bad = {"",      "   ",   ".",     " .. ",     "a/b",       "a\\b",     "c:",
                                        "a\"b",  "a*b",   "a<b",   "a>b",      "a?b",       "a|b",      "a\tb",
                                        "a\nb",  "a\x7f", "a\x01", "a\u0085b", "a\u009fb"};
  for (const auto& name : bad) {
    for (bool as_temp : {true, false}) {
      auto in = as_temp ? input({text_file("x", "y")}, name, "final") : input({text_file("x", "y")}, "tmp", name);
      auto written = write_export_bundle(in);
      ASSERT_FALSE(written) << name;
      EXPECT_EQ(written.error(), kInvalidFolderName) << name;
      EXPECT_TRUE(fs::is_empty(dest.path())) << name;
    }
  }
  // Names the writer keeps: non-ASCII letters, dots inside, device names.
  for (const std::string name : {"Café 2024", "a.b", "...x", "CON", "a\u00a0b"}) {
    EXPECT_EQ(validate_export_folder_name(" " + name + " ").value_or("<refused>"), name);
  }
}

TEST_F(ExportBundleWriter, RefusesNamesEqualIgnoringCaseAndLeavesTheFinalFolderAlone) {
  write_file(dest / "Bundle" / "keep.txt", "precious");
  for (const auto& [temp, final_name] : std::vector<std::pair<std::string, std::string>>{
           {"Bundle", "bundle"}, {"bundle", "Bundle"}, {"ÉTÉ", "été"}, {" x ", "x"}}) {
    auto written = write_export_bundle(input({text_file("a", "b")}, temp, final_name));
    ASSERT_FALSE(written) << temp;
    EXPECT_EQ(written.error(), kInvalidFolderName);
  }
  EXPECT_EQ(listing(dest.path()), (std::vector<std::string>{"Bundle", "Bundle/keep.txt=precious"}));
}

TEST_F(ExportBundleWriter, RefusesBadRelativePathsAndLeavesNothingBehind) {
  struct Case {
    std::string path;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"", kInvalidRelativePath},          {"  ", kInvalidRelativePath},        {"/a", kInvalidRelativePath},
      {"a/", kInvalidRelativePath},        {"a//b", kInvalidRelativePath},      {"a/ /b", kInvalidRelativePath},
      {"a/../b", kInvalidRelativePath},    {"./a", kInvalidRelativePath},       {"..", kInvalidRelativePath},
      {"\\\\server\\share", kInvalidRelativePath}, {"c:/x", kInvalidPathComponent}, {"a/b?c", kInvalidPathComponent},
      {"a/x\x01", kInvalidPathComponent},  {"a\u0090", kInvalidPathComponent},
      // The first failing component decides.
      {"a?/..", kInvalidPathComponent},    {"../a?", kInvalidRelativePath},
  };
  for (const auto& c : cases) {
    // A file written before the bad entry goes with the temporary folder.
    auto written = write_export_bundle(input({text_file("ok.txt", "1"), text_file(c.path, "2")}));
    ASSERT_FALSE(written) << c.path;
    EXPECT_EQ(written.error(), c.error) << c.path;
    EXPECT_TRUE(fs::is_empty(dest.path())) << c.path;
  }
}

TEST_F(ExportBundleWriter, FailuresWhileWritingRemoveTheTemporaryFolder) {
  struct Case {
    std::vector<ExportBundleFileInput> files;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{text_file("a", "1"), ExportBundleFileInput{"b", std::nullopt, std::nullopt}}, std::string(kMissingContents)},
      {{text_file("a", "1"), text_file("a/b", "2")},
       std::string(kDirectoryCreateFailed) + "Not a directory (os error 20)"},
      {{text_file("a/b", "1"), text_file("a", "2")}, std::string(kFileWriteFailed) + "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    auto written = write_export_bundle(input(c.files));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), c.error);
    EXPECT_TRUE(fs::is_empty(dest.path()));
  }
}

TEST_F(ExportBundleWriter, DestinationMustBeAFolder) {
  write_file(dest / "file", "x");
  fs::create_directory(dest / "real");
  fs::create_symlink(dest / "real", dest / "link");
  for (const auto& path : std::vector<std::string>{(dest / "missing").string(), (dest / "file").string(), std::string("   "),
                                 (dest / "real").string() + std::string("\0/x", 3)}) {
    auto in = input({});
    in.destination_path = path;
    auto written = write_export_bundle(in);
    ASSERT_FALSE(written) << path;
    EXPECT_EQ(written.error(), kDestinationNotFolder);
  }
  // A link to a folder is followed.
  auto in = input({text_file("a", "b")});
  in.destination_path = (dest / "link").string();
  ASSERT_TRUE(write_export_bundle(in));
  EXPECT_EQ(read_file(dest / "real" / "bundle" / "a"), "b");
}

TEST_F(ExportBundleWriter, RemovesALeftOverTemporaryFolderAndRefusesAnExistingFinalOne) {
  write_file(dest / "bundle.tmp" / "old" / "part.md", "half");
  write_file(dest / "bundle.tmp" / "x.md", "half");
  auto written = write_export_bundle(input({text_file("new.md", "whole")}));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(listing(dest.path()), (std::vector<std::string>{"bundle", "bundle/new.md=whole"}));

  // An existing final folder is refused even when empty; the left-over is
  // gone by then and nothing new is created.
  fs::remove_all(dest / "bundle");
  fs::create_directory(dest / "bundle");
  write_file(dest / "bundle.tmp" / "x.md", "half");
  written = write_export_bundle(input({text_file("new.md", "whole")}));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), kFolderExists);
  EXPECT_EQ(listing(dest.path()), (std::vector<std::string>{"bundle"}));

  // A file, or a dangling link, of the final name counts too.
  fs::remove(dest / "bundle");
  fs::create_symlink(dest / "nowhere", dest / "bundle");
  written = write_export_bundle(input({text_file("new.md", "whole")}));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), kFolderExists);
}

TEST_F(ExportBundleWriter, ALinkAtTheTemporaryPathIsRemovedItselfNeverItsTarget) {
  TempDir elsewhere;
  write_file(elsewhere / "precious" / "keep.txt", "keep");
  fs::create_directory_symlink(elsewhere / "precious", dest / "bundle.tmp");
  auto written = write_export_bundle(input({text_file("a.md", "A")}));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(listing(dest.path()), (std::vector<std::string>{"bundle", "bundle/a.md=A"}));
  EXPECT_EQ(read_file(elsewhere / "precious" / "keep.txt"), "keep");

  // A left-over folder holding a link: the link goes, its target stays.
  fs::create_directory(dest / "t2");
  fs::create_directory_symlink(elsewhere / "precious", dest / "t2" / "inner");
  ASSERT_TRUE(write_export_bundle(input({text_file("a.md", "A")}, "t2", "second")));
  EXPECT_EQ(read_file(elsewhere / "precious" / "keep.txt"), "keep");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "t2")));
}

// Another user of a shared destination swaps a link to a folder of the
// victim in and out at the temporary name while bundles are written: no
// byte may land in the victim's folder and no final name may be the link.
TEST_F(ExportBundleWriter, ALinkSwappedInAtTheTemporaryNameIsNeverWrittenThroughOrRenamed) {
  TempDir victim;
  fs::permissions(dest.path(), fs::perms::all | fs::perms::sticky_bit);
  const auto planted = dest / ".tovemar-export-tmp";
  std::atomic<bool> stop{false};
  std::thread attacker([&] {
    // Bounded by the runs below and by a count of its own.
    for (int i = 0; i < 5'000'000 && !stop.load(); ++i) {
      ::symlink(victim.path().c_str(), planted.c_str());
      ::unlink(planted.c_str());
    }
  });
  constexpr int kRuns = 200;
  int written = 0;
  for (int run = 0; run < kRuns; ++run) {
    const auto name = "bundle-" + std::to_string(run);
    auto outcome = write_export_bundle(
        input({text_file("notes/a.md", "A"), text_file("b.md", "B")}, ".tovemar-export-tmp", name));
    if (outcome) {
      ++written;
      EXPECT_EQ(listing(dest / name), (std::vector<std::string>{"b.md=B", "notes", "notes/a.md=A"})) << run;
    } else {
      // The attacker's link stood at the name when it was made or cleared.
      EXPECT_TRUE(outcome.error().starts_with(kTempCreateFailed) || outcome.error().starts_with(kTempCleanupFailed))
          << outcome.error();
    }
  }
  stop = true;
  attacker.join();
  EXPECT_TRUE(fs::is_empty(victim.path()));
  for (const auto& entry : fs::directory_iterator(dest.path())) {
    EXPECT_FALSE(entry.is_symlink() && entry.path() != planted) << entry.path();
  }
  EXPECT_GT(written, 0);
}

// Links planted inside the folder being written (a sub-folder, a deeper
// sub-folder, a file) and at the temporary and final names themselves:
// nothing is written through a link, no link takes the final name, and what
// the export made is gone again.
TEST_F(ExportBundleWriter, LinksPlantedAtEveryLevelAreNeverFollowed) {
  TempDir victim;
  write_file(victim / "a.md", "victim's");
  struct Case {
    std::string label;
    std::string plant_before;  // the entry before which the link is planted
    int occurrence;            // ... the how manieth time it comes
    std::string link;          // where, below the temporary folder ("" = the folder itself)
    std::string error;
  };
  const std::string not_a_folder = "Not a directory (os error 20)";
  const std::vector<Case> cases = {
      {"sub-folder", "sub/a.md", 1, "sub", std::string(kDirectoryCreateFailed) + not_a_folder},
      {"deeper sub-folder", "sub/deeper/a.md", 1, "sub/deeper", std::string(kDirectoryCreateFailed) + not_a_folder},
      {"file", "sub/a.md", 1, "sub/a.md",
       std::string(kFileWriteFailed) + "Too many levels of symbolic links (os error 40)"},
      {"file written before", "again.md", 2, "again.md",
       std::string(kFileWriteFailed) + "Too many levels of symbolic links (os error 40)"},
      {"temporary folder", "sub/a.md", 1, "", std::string(kFinalizeFailed) + "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto temp = dest / "bundle.tmp";
    int seen = 0;
    set_before_file_hook([&](const fs::path& temp_dir, const std::string& relative) {
      if (relative != c.plant_before || ++seen != c.occurrence) return;
      EXPECT_EQ(temp_dir, temp);
      if (c.link.empty()) {
        // Swapped away and replaced by a link, as a same-user attacker could.
        fs::rename(temp, dest / "moved");
        fs::create_directory_symlink(victim.path(), temp);
      } else {
        const auto at = temp / c.link;
        if (fs::is_directory(fs::symlink_status(at))) fs::remove_all(at);
        if (c.link.ends_with(".md")) {
          fs::remove(at);
          fs::create_symlink(victim / "a.md", at);
        } else {
          fs::create_directory_symlink(victim.path(), at);
        }
      }
    });
    auto outcome = write_export_bundle(input({text_file("sub/first.md", "1"), text_file("again.md", "x"),
                                              text_file("sub/x/first.md", "1"), text_file("again.md", "y"),
                                              text_file("sub/a.md", "A"), text_file("sub/deeper/a.md", "D")}));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_EQ(listing(victim.path()), (std::vector<std::string>{"a.md=victim's"}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "bundle")));
    if (c.link.empty()) {
      // The attacker's link stays where they put it; the folder this export
      // made is emptied through its handle.
      EXPECT_TRUE(fs::is_symlink(temp));
      EXPECT_TRUE(fs::is_empty(dest / "moved"));
      fs::remove(temp);
      fs::remove(dest / "moved");
    }
    EXPECT_TRUE(fs::is_empty(dest.path()));
  }

  // A link that appears at the final name just before the rename is not
  // replaced, and the bundle does not go through it.
  set_before_file_hook(nullptr);
  set_before_finalize_hook([&](const fs::path& final_dir) { fs::create_directory_symlink(victim.path(), final_dir); });
  auto outcome = write_export_bundle(input({text_file("a.md", "ours")}));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), std::string(kFinalizeFailed) + "File exists (os error 17)");
  EXPECT_EQ(listing(victim.path()), (std::vector<std::string>{"a.md=victim's"}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "bundle.tmp")));
}

// While it is written the bundle is the owner's alone; finished, it has the
// modes an ordinary folder of the user's gets under the umask, and nobody
// else may ever write to it, not even under umask 000.
TEST_F(ExportBundleWriter, ModesFollowTheUmaskButNeverLetOthersWrite) {
  using P = fs::perms;
  const P dir_755 = P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec;
  const P file_644 = P::owner_read | P::owner_write | P::group_read | P::others_read;
  const P file_600 = P::owner_read | P::owner_write;
  struct Case {
    mode_t mask;
    P folders;
    P files;
  };
  for (const auto& [mask, folders, files] : std::vector<Case>{{0000, dir_755, file_644},
                                                               {0022, dir_755, file_644},
                                                               {0027, P::owner_all | P::group_read | P::group_exec,
                                                                P::owner_read | P::owner_write | P::group_read},
                                                               {0077, P::owner_all, file_600},
                                                               {0277, P::owner_all, file_600}}) {
    SCOPED_TRACE(mask);
    std::vector<P> while_written;
    set_before_file_hook([&](const fs::path& temp_dir, const std::string&) {
      while_written.push_back(fs::status(temp_dir).permissions());
    });
    const auto old = ::umask(mask);
    auto outcome = write_export_bundle(
        input({text_file("a/b/c.md", "C"), text_file("top.md", "T"), text_file("top.md", "again")}, "t", "modes"));
    ::umask(old);
    set_before_file_hook(nullptr);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(while_written, std::vector<P>(3, P::owner_all));
    struct Expected {
      std::string path;
      P mode;
    };
    for (const auto& [path, mode] : std::vector<Expected>{
             {"", folders}, {"a", folders}, {"a/b", folders}, {"a/b/c.md", files}, {"top.md", files}}) {
      EXPECT_EQ(fs::status(dest / "modes" / path).permissions(), mode) << path;
    }
    EXPECT_EQ(read_file(dest / "modes" / "top.md"), "again");
    fs::remove_all(dest / "modes");
  }
}

TEST_F(ExportBundleWriter, AFolderThatAppearsBeforeTheRenameIsNeverReplaced) {
  set_before_finalize_hook([](const fs::path& final_dir) { write_file(final_dir / "theirs.txt", "theirs"); });
  auto written = write_export_bundle(input({text_file("ours.txt", "ours")}));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), std::string(kFinalizeFailed) + "File exists (os error 17)");
  EXPECT_EQ(listing(dest.path()), (std::vector<std::string>{"bundle", "bundle/theirs.txt=theirs"}));
}

TEST_F(ExportBundleWriter, OneBundleIsWrittenAtATime) {
  std::promise<void> first_at_rename;
  std::promise<void> let_first_go;
  auto go = let_first_go.get_future().share();
  std::atomic<int> calls{0};
  set_before_finalize_hook([&](const fs::path&) {
    if (calls++ == 0) {
      first_at_rename.set_value();
      go.wait();
    }
  });
  auto first = std::async(std::launch::async, [&] { return write_export_bundle(input({text_file("a", "1")}, "t1", "one")); });
  first_at_rename.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return write_export_bundle(input({text_file("b", "2")}, "t2", "two")); });
  // The second waits for the lock: its temporary folder does not appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(fs::exists(dest / "t2"));
  let_first_go.set_value();
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  EXPECT_EQ(listing(dest.path()), (std::vector<std::string>{"one", "one/a=1", "two", "two/b=2"}));
}

TEST_F(ExportBundleWriter, AJobThatEndsAbnormallyIsTheWorkerFailureAndPoisonsTheLock) {
  set_before_finalize_hook([](const fs::path&) { throw std::runtime_error("disk on fire"); });
  platform::AsyncRuntime runtime(1, 1);
  auto outcome = runtime.run_and_wait(export_write_bundle_job(input({text_file("a", "1")})));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Export writer worker failed: task panicked: disk on fire");
  EXPECT_TRUE(export_writer_lock_poisoned());
  set_before_finalize_hook(nullptr);
  outcome = runtime.run_and_wait(export_write_bundle_job(input({text_file("a", "1")}, "t", "other")));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), kWriterLockFailed);
  runtime.shutdown();
}

}  // namespace
}  // namespace tovemar::exports
