// Bind mounts that stage what a test cannot otherwise make fail. They need
// the right to mount (root, or a mount namespace of one's own); where it is
// missing, `mounted()` is false and `why` says so, and the test skips that
// case. A mount goes when its object does.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace tovemar::testing {

// A file that cannot be removed: another file bind-mounted over it, so an
// unlink of its name fails with EBUSY while it stays readable, writable and
// lockable.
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

// A folder nothing can change: bind-mounted onto itself and the bind made
// read-only, so a change of its mode or a new entry in it fails with EROFS.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
    if (::mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      why = "cannot bind-mount a folder here: " + std::error_code(errno, std::generic_category()).message();
      return;
    }
    mounted_ = true;
    if (::mount(nullptr, folder_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      why = "cannot make a bind mount read-only: " + std::error_code(errno, std::generic_category()).message();
      release();
    }
  }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
  ~ReadOnlyFolder() { release(); }

  bool mounted() const { return mounted_; }
  void release() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    mounted_ = false;
  }

  std::string why;

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
};

}  // namespace tovemar::testing
