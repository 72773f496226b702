// Permissions and descriptor limits that keep a file or folder from being read.
#include "support/file_obstacles.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "util/files.h"

namespace tovemar::testing {

namespace fs = std::filesystem;

std::optional<std::string> without_permission(const fs::path& top, const fs::path& at,
                                              const std::function<void()>& body) {
  // Modes are saved before anything changes, so the end can put each one back.
  std::vector<std::pair<fs::path, fs::perms>> changed{{at, fs::status(at).permissions()}};
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    // Walks upwards: for top /a and at /a/b/c it opens /a/b, then /a. The root check ends the walk
    // if top is not an ancestor.
    for (fs::path folder = at.parent_path();; folder = folder.parent_path()) {
      changed.emplace_back(folder, fs::status(folder).permissions());
      fs::permissions(folder,
                      fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec,
                      fs::perm_options::add);
      if (folder == top || !folder.has_relative_path()) break;
    }
  }
  fs::permissions(at, fs::perms::none);
  std::optional<std::string> skipped;
  if (as_root) {
    ::setfsuid(65534);
    // setfsuid reports no error, only the previous id; passing the invalid -1 changes nothing and
    // so reads the current one.
    if (::setfsuid(static_cast<uid_t>(-1)) != 65534) skipped = "cannot act as another user";
  }
  if (!skipped) {
    // Tries the obstacle first, so the body runs only when opening really fails with EACCES.
    const files::UniqueFd opened(::open(at.c_str(), O_RDONLY | O_CLOEXEC));
    const int why = errno;
    if (opened.valid() || why != EACCES) {
      skipped = opened.valid() ? std::string("it opens all the same")
                               : "it fails otherwise: " + std::error_code(why, std::generic_category()).message();
    } else {
      body();
    }
  }
  // Root's id comes back before the modes, since changing them takes the owner or root.
  if (as_root) ::setfsuid(0);
  for (const auto& [path, perms] : changed) fs::permissions(path, perms);
  return skipped;
}

std::optional<std::string> with_descriptors_left(int left, const std::function<void()>& body) {
  // open returns the lowest free number. With 0, 1, 2 and 5 in use and left = 2, it gives 3 and 4,
  // so last is 4 and the limit 5. With left = 0 the limit is 0 and nothing new opens.
  int last = -1;
  std::vector<files::UniqueFd> counted;
  for (int i = 0; i < left; ++i) {
    counted.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!counted.back().valid()) return "no descriptors to count with";
    last = counted.back().get();
  }
  // Frees the counted numbers again for the body to use.
  counted.clear();
  rlimit old{};
  if (::getrlimit(RLIMIT_NOFILE, &old) != 0) return "cannot read the descriptor limit";
  rlimit lowered = old;
  // Only the soft limit drops, so raising it again needs no privilege.
  lowered.rlim_cur = static_cast<rlim_t>(last) + 1;
  if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return "cannot lower the descriptor limit";
  body();
  ::setrlimit(RLIMIT_NOFILE, &old);
  return std::nullopt;
}

}  // namespace tovemar::testing
