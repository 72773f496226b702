// The data folder the host starts in: its own is used and made private,
// any other is refused before anything is written into it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/bind_mount.h"
#include "support/headless.h"
#include "support/temp_dir.h"

namespace tovemar::testing {
namespace {

namespace fs = std::filesystem;

// Everything beneath a folder, by relative name.
std::vector<std::string> contents(const fs::path& dir) {
  std::vector<std::string> out;
  // Directory iteration comes in no set order, so the names are sorted below; without that, two
  // looks at an unchanged folder could compare unequal.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    out.push_back(entry.path().lexically_relative(dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Looks {
  uid_t owner = 0;
  mode_t mode = 0;
  std::vector<std::string> names;
  friend bool operator==(const Looks&, const Looks&) = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Looks;
// a failed comparison then prints readable text. The switch back to std::dec keeps later numbers
// on the same stream out of octal.
void PrintTo(const Looks& looks, std::ostream* os) {
  *os << "owner " << looks.owner << ", mode " << std::oct << looks.mode << std::dec << ", holding";
  for (const auto& name : looks.names) *os << " " << name;
}

Looks looks_of(const fs::path& dir) {
  struct stat st {};
  EXPECT_EQ(::stat(dir.c_str(), &st), 0) << dir;
  // st_mode also carries the file type: a private folder reads 040700, and the mask leaves 0700,
  // which the test can compare with a plain mode. Setuid, setgid and sticky bits stay in.
  return {st.st_uid, st.st_mode & 07777, contents(dir)};
}

std::optional<uid_t> nobody() {
  const passwd* pw = ::getpwnam("nobody");
  if (!pw) return std::nullopt;
  return pw->pw_uid;
}

TEST(HostDataFolder, OnlyAFolderOfTheUsersOwnIsUsed) {
  enum class Stands { Folder, LinkToOurFolder, ReadOnlyFolder };
  struct Case {
    const char* name;
    Stands stands;
    mode_t mode;
    // The folder's owner other than the host's user: 4242 beside a host
    // running as root, root beside a host running as nobody.
    bool others = false;
    bool host_as_nobody = false;
    // The one line on standard error, with "{}" for the folder; empty: used.
    std::string refusal;
  };
  const std::string of_another_user = "[tovemar] The data folder '{}' belongs to another user; Tovemar will not use it.";
  const Case cases[] = {
      {"ours, private", Stands::Folder, 0700},
      {"ours, open to all", Stands::Folder, 0777},
      {"another user's, private", Stands::Folder, 0700, true, false, of_another_user},
      {"another user's, readable by all", Stands::Folder, 0755, true, false, of_another_user},
      {"another user's, open to all", Stands::Folder, 0777, true, false, of_another_user},
      {"another user's, closed to a host that is not root", Stands::Folder, 0700, true, true, of_another_user},
      {"a link to a folder of ours", Stands::LinkToOurFolder, 0755, false, false,
       "[tovemar] The data folder '{}' is a link; Tovemar will not use it."},
      {"ours, open to all, on a read-only mount", Stands::ReadOnlyFolder, 0777, false, false,
       "[tovemar] The data folder '{}' is open to other users and could not be made private: Read-only file "
       "system (os error 30); Tovemar will not use it."},
  };
  const auto nobody_uid = nobody();
  std::string skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a folder away and starting the host as another user both need root. Such a case is
    // only noted and passed over, so the remaining cases still run.
    if ((c.others || c.host_as_nobody) && (::geteuid() != 0 || !nobody_uid || !fs::exists("/usr/bin/setpriv"))) {
      skipped += std::string(c.name) + ": another user's folder needs root, the user nobody and setpriv; ";
      continue;
    }
    TempDir home;
    TempDir outside;
    const fs::path data = home.path() / ".local/share/cloud.oderin.tovemar";
    // In the link case the real folder stands elsewhere in the home and the data path becomes a
    // link to it. Later looks go to the real folder in every case.
    const fs::path folder = c.stands == Stands::LinkToOurFolder ? home.path() / "elsewhere" : data;
    fs::create_directories(data.parent_path());
    fs::create_directory(folder);
    write_file(folder / "planted", "left here first");
    // The mode is set outright because the umask cuts what create_directory gives. It has to
    // happen before the read-only mount, on which chmod fails.
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    std::optional<uid_t> as_user;
    if (c.host_as_nobody) {
      as_user = nobody_uid;
      // Here the data folder stays root's while everything above it goes to nobody. The host can
      // reach the folder, mode 0700, but not look inside, and still has to name the owner as the
      // reason.
      for (const auto& own : {home.path(), home.path() / ".local", home.path() / ".local/share"}) {
        ASSERT_EQ(::chown(own.c_str(), *as_user, *as_user), 0);
      }
    } else if (c.others) {
      // The host stays root and could write here regardless, so the refusal has to come from
      // comparing owners, not from a failed write.
      ASSERT_EQ(::chown(folder.c_str(), 4242, 4242), 0);
    }
    if (c.stands == Stands::LinkToOurFolder) fs::create_directory_symlink(folder, data);
    // Declared after the home, so it is destroyed first, while the folder it was made for still
    // exists.
    std::optional<ReadOnlyFolder> read_only;
    if (c.stands == Stands::ReadOnlyFolder) {
      read_only.emplace(folder);
      if (!read_only->mounted()) {
        skipped += std::string(c.name) + ": " + read_only->why + "; ";
        continue;
      }
    }
    const Looks before = looks_of(folder);

    const fs::path err = outside.path() / "stderr";
    int exit_code = -1;
    {
      HeadlessProcess host(home.path().string(), {}, {}, err.string(), {}, as_user);
      host.close_input();
      exit_code = host.wait_exit();
    }

    if (c.refusal.empty()) {
      EXPECT_EQ(exit_code, 0) << read_file(err);
      const Looks after = looks_of(folder);
      EXPECT_EQ(after.mode, 0700u);
      EXPECT_TRUE(std::ranges::count(after.names, "tovemar.sqlite3")) << "the database is made in it";
      continue;
    }
    std::string line = c.refusal;
    // Each refusal has to hold "{}", since replace throws when find returns npos. The path put in
    // is the data path, so in the link case the line names the link and not its target.
    line.replace(line.find("{}"), 2, data.string());
    EXPECT_EQ(read_file(err), line + "\n");
    EXPECT_EQ(exit_code, 1);
    EXPECT_EQ(looks_of(folder), before) << "nothing is written into it, nor its mode changed";
    // The look above sees only the target; this shows that the link itself was not replaced by a
    // real folder.
    if (c.stands == Stands::LinkToOurFolder) {
      EXPECT_TRUE(fs::is_symlink(data));
    }
  }
  // GTEST_SKIP returns from the test, so it waits until all cases have had their turn. Failures
  // recorded earlier still count as failures.
  if (!skipped.empty()) GTEST_SKIP() << "cases that cannot be set up here are left out: " << skipped;
}

}  // namespace
}  // namespace tovemar::testing
