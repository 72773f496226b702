// A file that cannot be removed: another file bind-mounted over it, so an
// unlink of its name fails with EBUSY while it stays readable, writable and
// lockable. Needs the right to mount (root, or a mount namespace of one's
// own); where it is missing, `mounted()` is false and `why` says so, and the
// test skips that case. The mount goes when the object does.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace tovemar::testing {

class BindMountOver {
 public:
  explicit BindMountOver(std::filesystem::path target)
      : target_(std::move(target)), source_(target_.string() + ".mounted-over") {
    std::ofstream(source_) << "{}";
    if (::mount(source_.c_str(), target_.c_str(), nullptr, MS_BIND, nullptr) == 0) {
      mounted_ = true;
    } else {
      why = "cannot bind-mount a file here: " + std::error_code(errno, std::generic_category()).message();
    }
  }
  BindMountOver(const BindMountOver&) = delete;
  BindMountOver& operator=(const BindMountOver&) = delete;
  ~BindMountOver() { release(); }

  bool mounted() const { return mounted_; }
  // Takes the mount away now; the file under it can then be removed.
  void release() {
    if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
    mounted_ = false;
    std::error_code ignored;
    std::filesystem::remove(source_, ignored);
  }

  std::string why;

 private:
  std::filesystem::path target_;
  std::filesystem::path source_;
  bool mounted_ = false;
};

}  // namespace tovemar::testing
