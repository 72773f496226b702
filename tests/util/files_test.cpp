// The cross-process file lock and the private directory.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <algorithm>
#include <optional>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/bind_mount.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace tovemar::files {
namespace {

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Whether another open file description could take the lock now.
bool free_to_take(const std::filesystem::path& path) {
  UniqueFd other(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  EXPECT_TRUE(other.valid());
  return ::flock(other.get(), LOCK_EX | LOCK_NB) == 0;
}

TEST(UtilFileLock, HeldUntilDroppedAndMadePrivate) {
  testing::TempDir dir;
  const auto path = dir / "db.sqlite3.schema-lock";
  {
    auto lock = lock_file_exclusive(path);
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_EQ(mode_of(path), 0600);
    EXPECT_FALSE(free_to_take(path));
  }
  EXPECT_TRUE(free_to_take(path));
  // An existing file is taken as it is; a missing folder is an error.
  EXPECT_TRUE(lock_file_exclusive(path));
  EXPECT_EQ(lock_file_exclusive(dir / "missing" / "x.lock").error(), std::errc::no_such_file_or_directory);
  // A name with a NUL is refused, not cut short at it.
  EXPECT_EQ(lock_file_exclusive(dir.path().string() + "/cut" + std::string(1, '\0') + "rest").error(),
            std::errc::invalid_argument);
  EXPECT_FALSE(std::filesystem::exists(dir / "cut"));
}

TEST(UtilPathFromText, RefusesANulAnywhere) {
  const std::string nul(1, '\0');
  for (const std::string& text : {nul, "/tmp/a" + nul + ".json", nul + "/tmp", std::string("a/b") + nul}) {
    const auto path = path_from_text(text);
    ASSERT_FALSE(path) << path->string();
    EXPECT_EQ(path.error(), std::errc::invalid_argument);
  }
  EXPECT_EQ(path_from_text("/tmp/a b/ü.json").value(), std::filesystem::path("/tmp/a b/ü.json"));
  EXPECT_EQ(path_from_text("").value(), std::filesystem::path());
}

// What stands at the name, and what make_private_directory makes of it: a
// folder of ours is made or narrowed to 0700; anything else is refused and
// left exactly as it was.
TEST(UtilPrivateDirectory, OursIsNarrowedAnythingElseIsRefusedAsItIs) {
  using Why = PrivateDirectoryRefusal::Why;
  enum class Stands { Missing, Folder, LinkToOurFolder, DanglingLink, ReadOnlyFolder };
  struct Case {
    const char* name;
    Stands stands;
    mode_t before;
    std::optional<uid_t> owner;  // another owner (root only)
    std::optional<Why> refused;  // none: used
    mode_t after;                // of the folder (a link's target) afterwards
    std::error_code code = {};
  };
  const Case cases[] = {
      {"missing, with a missing parent", Stands::Missing, 0, std::nullopt, std::nullopt, 0700},
      {"ours, readable by all", Stands::Folder, 0755, std::nullopt, std::nullopt, 0700},
      {"ours, readable by the group", Stands::Folder, 0750, std::nullopt, std::nullopt, 0700},
      {"ours, writable by others", Stands::Folder, 0777, std::nullopt, std::nullopt, 0700},
      {"ours, already private", Stands::Folder, 0700, std::nullopt, std::nullopt, 0700},
      {"ours, owner bits kept", Stands::Folder, 0555, std::nullopt, std::nullopt, 0500},
      {"another user's, private", Stands::Folder, 0700, 4242, Why::OtherOwner, 0700},
      {"another user's, readable by all", Stands::Folder, 0755, 4242, Why::OtherOwner, 0755},
      {"another user's, writable by all", Stands::Folder, 0777, 4242, Why::OtherOwner, 0777},
      {"a link to a folder of ours", Stands::LinkToOurFolder, 0755, std::nullopt, Why::Link, 0755},
      {"a link to nothing", Stands::DanglingLink, 0, std::nullopt, Why::Link, 0},
      {"ours, writable by others, read-only", Stands::ReadOnlyFolder, 0777, std::nullopt, Why::NotPrivate, 0777,
       std::make_error_code(std::errc::read_only_file_system)},
  };
  std::string skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner && ::geteuid() != 0) {
      skipped += std::string(c.name) + ": a folder of another user needs root to make; ";
      continue;
    }
    testing::TempDir base;
    const auto dir = base / "share" / "app";
    const auto target = base / "elsewhere";
    if (c.stands != Stands::Missing) std::filesystem::create_directories(dir.parent_path());
    const auto folder = c.stands == Stands::LinkToOurFolder || c.stands == Stands::DanglingLink ? target : dir;
    if (c.stands != Stands::Missing && c.stands != Stands::DanglingLink) {
      std::filesystem::create_directory(folder);
      testing::write_file(folder / "inside", "as it was");
      ASSERT_EQ(::chmod(folder.c_str(), c.before), 0);
      if (c.owner) {
        ASSERT_EQ(::chown(folder.c_str(), *c.owner, *c.owner), 0);
      }
    }
    if (c.stands == Stands::LinkToOurFolder || c.stands == Stands::DanglingLink) {
      std::filesystem::create_directory_symlink(target, dir);
    }
    std::optional<testing::ReadOnlyFolder> read_only;
    if (c.stands == Stands::ReadOnlyFolder) {
      read_only.emplace(dir);
      if (!read_only->mounted()) {
        skipped += std::string(c.name) + ": " + read_only->why + "; ";
        continue;
      }
    }

    const auto made = make_private_directory(dir);
    if (c.refused) {
      EXPECT_FALSE(made);
      if (!made) {
        EXPECT_EQ(made.error().why, *c.refused);
        EXPECT_EQ(made.error().code, c.code);
      }
    } else {
      EXPECT_TRUE(made) << made.error().code.message();
    }
    if (c.stands == Stands::DanglingLink) {
      EXPECT_FALSE(std::filesystem::exists(target)) << "nothing is made where the link leads";
    } else {
      EXPECT_EQ(mode_of(folder), c.after);
    }
    if (c.stands == Stands::Missing) {
      EXPECT_EQ(mode_of(dir.parent_path()), 0700);
    }
    if (c.stands != Stands::Missing && c.stands != Stands::DanglingLink) {
      struct stat st {};
      ASSERT_EQ(::stat(folder.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, c.owner.value_or(::geteuid()));
      EXPECT_EQ(testing::read_file(folder / "inside"), "as it was");
    }
    if (c.stands == Stands::LinkToOurFolder || c.stands == Stands::DanglingLink) {
      EXPECT_TRUE(std::filesystem::is_symlink(dir)) << "the link is left where it is";
    }
    read_only.reset();
    ::chmod(folder.c_str(), 0700);
  }
  if (!skipped.empty()) GTEST_SKIP() << "cases that cannot be set up here are left out: " << skipped;
}

// Links above the folder are followed (a home on another disk), and
// something else in the way is an error, not a refusal of a folder.
TEST(UtilPrivateDirectory, LinksAboveAreFollowedAndAFileInTheWayFails) {
  testing::TempDir base;
  std::filesystem::create_directory(base / "other-disk");
  std::filesystem::create_directory_symlink(base / "other-disk", base / "share");
  EXPECT_TRUE(make_private_directory(base / "share" / "app"));
  EXPECT_EQ(mode_of(base / "other-disk" / "app"), 0700);

  testing::write_file(base / "file", "x");
  for (const auto& dir : {base / "file", base / "file" / "app"}) {
    const auto made = make_private_directory(dir);
    ASSERT_FALSE(made) << dir;
    EXPECT_EQ(made.error().why, PrivateDirectoryRefusal::Why::Failed) << dir;
    EXPECT_EQ(made.error().code, std::errc::not_a_directory) << dir;
  }
}

// The replacement is whole or absent: the old content survives any failure.
TEST(UtilAtomicWrite, ReplacesTheFileWholeOrLeavesItAlone) {
  testing::TempDir dir;
  const auto file = dir.path() / "state.json";
  ASSERT_FALSE(write_file_atomically(file, "first"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_FALSE(write_file_atomically(file, "second, longer"));
  EXPECT_EQ(testing::read_file(file), "second, longer");
  // A file of someone else's named like a temporary file is left alone.
  testing::write_file(dir.path() / "state.json.tmp", "mine");
  ASSERT_FALSE(write_file_atomically(file, "third"));
  EXPECT_EQ(testing::read_file(dir.path() / "state.json.tmp"), "mine");
  EXPECT_EQ(testing::read_file(file), "third");
  // The temporary file cannot be written whole (the file size limit stands
  // in for a full disk; permissions would not stop root): an error, the
  // file keeps its content and no temporary file is left.
  {
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    small.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto ec = write_file_atomically(file, "fourth, too long");
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(ec, std::errc::file_too_large);
  }
  EXPECT_EQ(testing::read_file(file), "third");
  EXPECT_EQ(write_file_atomically(dir.path() / "missing" / "x", "y"), std::errc::no_such_file_or_directory);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2);  // the file and the other "state.json.tmp"
}

// Refusing to replace: a new file is written, an existing one stays whole.
TEST(UtilAtomicWrite, TheRefusingModeNeverReplaces) {
  testing::TempDir dir;
  const auto file = dir.path() / "invoice.pdf";
  ASSERT_FALSE(write_file_atomically(file, "new", 0644, Existing::Refuse));
  EXPECT_EQ(testing::read_file(file), "new");
  EXPECT_EQ(write_file_atomically(file, "other", 0644, Existing::Refuse), std::errc::file_exists);
  EXPECT_EQ(testing::read_file(file), "new");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(write_file_atomically(dir.path() / "", "x"), std::errc::invalid_argument);
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// Writes `bytes` atomically in a child process whose file size limit stops it
// dead in the middle of the temporary file, as a crash between the create
// and the rename would; true when it died of that.
bool write_killed_midway(const std::filesystem::path& file, std::size_t bytes) {
  const pid_t child = ::fork();
  if (child == 0) {
    struct rlimit none {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    struct rlimit small {16, 16};
    ::setrlimit(RLIMIT_FSIZE, &small);
    ::signal(SIGXFSZ, SIG_DFL);
    (void)write_file_atomically(file, std::string(bytes, 'x'));
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ;
}

constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(UtilAtomicWriteLeftovers, TheTemporaryNameExactly) {
  const std::string uuid = kUuid;
  struct Case {
    std::string name;
    bool matches;
  };
  const std::vector<Case> cases{
      {".state.json." + uuid + ".tmp", true},
      {".x." + uuid + ".tmp", true},
      {"." + std::string(120, 'a') + "." + uuid + ".tmp", true},
      {"." + std::string(121, 'a') + "." + uuid + ".tmp", false},  // the writer keeps 120 bytes of the name
      {".." + uuid + ".tmp", false},                                 // no name
      {"state.json." + uuid + ".tmp", false},
      {".state.json." + uuid + ".tmp.bak", false},
      {".state.json." + uuid + ".TMP", false},
      {".state.json-" + uuid + ".tmp", false},
      {".state.json.0F8FAD5B-D9CB-469F-A165-70867728950E.tmp", false},  // upper case
      {".state.json.0f8fad5b-d9cb-169f-a165-70867728950e.tmp", false},  // version 1
      {".state.json.0f8fad5b-d9cb-469f-c165-70867728950e.tmp", false},  // another variant
      {".state.json.0f8fad5bd9cb469fa16570867728950e.tmp", false},      // no hyphens
      {".state.json.tmp", false},
      {".auth.json.enc.tmp", false},
      {"ready.json.tmp", false},
      {".state.json.tmp-" + uuid, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_atomic_write_temp_name(c.name), c.matches) << c.name;

  // And the name a real writer leaves when it dies half-way.
  testing::TempDir dir;
  testing::write_file(dir.path() / "state.json", "old");
  ASSERT_TRUE(write_killed_midway(dir.path() / "state.json", 1 << 16));
  const auto names = names_in(dir.path());
  ASSERT_EQ(names.size(), 2u) << testing::read_file(dir.path() / "state.json");
  EXPECT_TRUE(is_atomic_write_temp_name(names[0])) << names[0];
  EXPECT_TRUE(names[0].starts_with(".state.json.")) << names[0];
  EXPECT_EQ(remove_atomic_write_leftovers(dir.path()), 1u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
  EXPECT_EQ(testing::read_file(dir.path() / "state.json"), "old");
}

// Only abandoned regular files of exactly that name, directly in the folder,
// are taken: not one a writer holds, not a link, folder or FIFO of that name,
// not another name, not one in a sub-folder.
TEST(UtilAtomicWriteLeftovers, TheSweepTakesOnlyAbandonedFilesOfThatName) {
  testing::TempDir dir;
  testing::TempDir elsewhere;
  const auto& d = dir.path();
  const std::string uuid = kUuid;
  const auto temp = [&](const std::string& name, char last = 'e') {
    std::string u = uuid;
    u.back() = last;
    return "." + name + "." + u + ".tmp";
  };
  testing::write_file(d / temp("state.json", '1'), "abandoned");
  testing::write_file(d / temp("notes.json", '2'), "abandoned too");
  testing::write_file(d / temp("state.json", '3'), "being written");
  UniqueFd writer(::open((d / temp("state.json", '3')).c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(writer.get(), LOCK_EX), 0);
  testing::write_file(elsewhere.path() / "victim", "keep");
  std::filesystem::create_symlink(elsewhere.path() / "victim", d / temp("link", '4'));
  std::filesystem::create_directory(d / temp("folder", '5'));
  ASSERT_EQ(::mkfifo((d / temp("fifo", '6')).c_str(), 0600), 0);
  std::filesystem::create_directory(d / "sub");
  testing::write_file(d / "sub" / temp("state.json", '7'), "below");
  for (const auto* other : {".state.json.tmp", "state.json", ".state.json.0F8FAD5B-D9CB-469F-A165-70867728950E.tmp"}) {
    testing::write_file(d / other, "other");
  }

  EXPECT_EQ(remove_atomic_write_leftovers(d), 2u);
  EXPECT_EQ(names_in(d), (std::vector<std::string>{temp("fifo", '6'), temp("folder", '5'), temp("link", '4'),
                                                   ".state.json.0F8FAD5B-D9CB-469F-A165-70867728950E.tmp",
                                                   temp("state.json", '3'), ".state.json.tmp", "state.json",
                                                   "sub"}));
  EXPECT_EQ(testing::read_file(elsewhere.path() / "victim"), "keep");
  EXPECT_TRUE(std::filesystem::exists(d / "sub" / temp("state.json", '7')));
  // Its writer gone, the held one goes at the next sweep.
  writer.close();
  EXPECT_EQ(remove_atomic_write_leftovers(d), 1u);
  EXPECT_EQ(remove_atomic_write_leftovers(d / "missing"), 0u);
  EXPECT_EQ(remove_atomic_write_leftovers(d / temp("link", '4')), 0u) << "a link is no folder to sweep";
}

// Writers and a sweep running side by side: every write lands whole and
// none is lost to the sweep, and nothing is left behind.
TEST(UtilAtomicWriteLeftovers, WritesRacingTheSweepAllLand) {
  testing::TempDir dir;
  const auto file = dir.path() / "state.json";
  std::atomic<bool> done{false};
  std::thread sweeper([&] {
    while (!done) (void)remove_atomic_write_leftovers(dir.path());
  });
  int failures = 0;
  for (int i = 0; i < 300; ++i) {
    if (write_file_atomically(file, std::to_string(i))) ++failures;
  }
  done = true;
  sweeper.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(testing::read_file(file), "299");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

// A link at the target's name is replaced by the file, never written
// through; a failed write names its step.
TEST(UtilAtomicWrite, NoLinkIsFollowedAndTheFailedStepIsNamed) {
  testing::TempDir dir;
  testing::TempDir user;
  testing::write_file(user.path() / "precious", "the user's");
  const auto file = dir.path() / "state.json";
  std::filesystem::create_symlink(user.path() / "precious", file);
  ASSERT_FALSE(write_file_atomically(file, "ours"));
  EXPECT_FALSE(std::filesystem::is_symlink(file));
  EXPECT_EQ(testing::read_file(file), "ours");
  EXPECT_EQ(testing::read_file(user.path() / "precious"), "the user's");

  struct Case {
    const char* name;
    std::filesystem::path path;
    AtomicWriteStep step;
  };
  std::filesystem::create_directories(dir.path() / "taken" / "inside");
  const Case cases[] = {{"no folder for it", dir.path() / "missing" / "x", AtomicWriteStep::Create},
                        {"a folder at the name", dir.path() / "taken", AtomicWriteStep::Rename}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AtomicWriteStep step = AtomicWriteStep::Write;
    EXPECT_TRUE(write_file_atomically(c.path, "x", 0600, Existing::Replace, &step));
    EXPECT_EQ(step, c.step);
  }
}

// Only a regular file within the limit is read; anything else is refused at
// once (a FIFO without a writer included), and a sparse file far over the
// limit is never loaded.
TEST(UtilBoundedRead, ReadsOnlyRegularFilesWithinTheLimit) {
  testing::TempDir dir;
  const auto& d = dir.path();
  testing::write_file(d / "plain", "12345");
  testing::write_file(d / "file-on-the-way", "x");
  std::filesystem::create_symlink(d / "plain", d / "link");
  std::filesystem::create_directory(d / "folder");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  {
    UniqueFd sparse(::open((d / "sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::ftruncate(sparse.get(), off_t{6} << 30), 0);
  }
  using Step = ReadRefusal::Step;
  struct Case {
    const char* name;
    std::filesystem::path path;
    Links links;
    std::size_t limit;
    std::optional<std::string> content;  // when read
    std::errc refused{};                 // when refused
    Step step = Step::Read;
  };
  const Case cases[] = {
      {"regular", d / "plain", Links::Refuse, 5, "12345"},
      {"missing", d / "missing", Links::Refuse, 5, std::nullopt},
      {"a file on the way", d / "file-on-the-way" / "x", Links::Refuse, 5, std::nullopt},
      {"over the limit", d / "plain", Links::Refuse, 4, std::nullopt, std::errc::file_too_large},
      {"sparse, 6 GiB", d / "sparse", Links::Follow, 1 << 20, std::nullopt, std::errc::file_too_large},
      {"link refused", d / "link", Links::Refuse, 5, std::nullopt, std::errc::too_many_symbolic_link_levels,
       Step::Open},
      {"link followed", d / "link", Links::Follow, 5, "12345"},
      {"folder", d / "folder", Links::Refuse, 5, std::nullopt, std::errc::is_a_directory},
      {"fifo", d / "fifo", Links::Refuse, 5, std::nullopt, std::errc::invalid_argument},
      {"device", "/dev/zero", Links::Follow, 5, std::nullopt, std::errc::invalid_argument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_regular_file(c.path, c.limit, c.links);
    if (c.refused != std::errc{}) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().step, c.step);
      EXPECT_EQ(read.error().code, c.refused);
      continue;
    }
    ASSERT_TRUE(read) << read.error().code.message();
    EXPECT_EQ(*read, c.content);
  }
}

// A folder beneath a base is reached only through real folders: a link at
// any level below the base is refused, the base itself may be one.
TEST(UtilFolderBeneath, NoLinkBelowTheBaseIsFollowed) {
  testing::TempDir dir;
  testing::TempDir user;
  const auto& d = dir.path();
  std::filesystem::create_directories(d / "data" / "a" / "b");
  testing::write_file(d / "data" / "a" / "b" / "mark", "");
  std::filesystem::create_directories(user.path() / "b");
  std::filesystem::create_directory_symlink(user.path(), d / "data" / "linked");
  std::filesystem::create_directory_symlink(user.path() / "b", d / "data" / "a" / "lb");
  std::filesystem::create_directory_symlink(d / "data", d / "data-link");
  testing::write_file(d / "data" / "file", "");
  struct Case {
    const char* name;
    std::filesystem::path base;
    std::filesystem::path relative;
    bool opens;
  };
  const Case cases[] = {
      {"real folders", d / "data", "a/b", true},
      {"repeated separators", d / "data", "a//b/", true},
      {"the base alone", d / "data", "", true},
      {"the base through a link", d / "data-link", "a/b", true},
      {"a link first", d / "data", "linked/b", false},
      {"a link last", d / "data", "a/lb", false},
      {"a file", d / "data", "file", false},
      {"up and out", d / "data", "a/../a", false},
      {"absolute", d / "data", "/tmp", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_folder_beneath(c.base, c.relative);
    EXPECT_EQ(opened.has_value(), c.opens);
    if (opened && c.relative == "a/b") {
      EXPECT_EQ(folder_entry_names(opened->get()), std::vector<std::string>{"mark"});
    }
  }
}

}  // namespace
}  // namespace tovemar::files
