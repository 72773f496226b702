// The bounded copy.
#include "util/bounded_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "util/files.h"

namespace tovemar::files {

namespace {

constexpr std::size_t kChunk = 1u << 20;

// Copies at most `allowed` bytes from the current offsets; the count copied,
// or -1. Copies in the kernel first (no pass through our memory, a reflink
// where the file system offers one) and reads on when the kernel's copy is
// refused or reports the end: some files (those under /proc) show a size of
// zero and have bytes all the same, which only read(2) returns.
std::int64_t copy_up_to(int in, int out, std::uint64_t allowed) {
  std::uint64_t copied = 0;
  bool kernel_copy = true;
  while (kernel_copy && copied < allowed) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(allowed - copied, 1u << 30));
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      kernel_copy = false;
      break;
    }
    copied += static_cast<std::uint64_t>(n);
  }
  std::vector<char> buffer(kChunk);
  while (copied < allowed) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(allowed - copied, buffer.size()));
    const ssize_t n = ::read(in, buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    if (write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return -1;
    copied += static_cast<std::uint64_t>(n);
  }
  return static_cast<std::int64_t>(copied);
}

}  // namespace

tovemar::Expected<std::uint64_t, CopyRefusal> copy_file_bounded(const std::filesystem::path& from,
                                                             const std::filesystem::path& to,
                                                             std::uint64_t max_bytes) {
  // Non-blocking, so a pipe put in the file's place cannot hold the open.
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in.valid()) return std::unexpected(CopyRefusal::Unreadable);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(CopyRefusal::Unreadable);
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return std::unexpected(CopyRefusal::TooLarge);
  }
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return std::unexpected(CopyRefusal::Unreadable);
  // One byte past the limit tells a file that grew from one that ended.
  const std::uint64_t allowed = max_bytes == UINT64_MAX ? max_bytes : max_bytes + 1;
  const std::int64_t copied = copy_up_to(in.get(), out.get(), allowed);
  const bool closed = out.close();
  const auto refuse = [&](CopyRefusal why) -> tovemar::Expected<std::uint64_t, CopyRefusal> {
    ::unlink(to.c_str());
    return std::unexpected(why);
  };
  if (copied < 0 || !closed) return refuse(CopyRefusal::Unreadable);
  if (static_cast<std::uint64_t>(copied) > max_bytes) return refuse(CopyRefusal::TooLarge);
  return static_cast<std::uint64_t>(copied);
}

}  // namespace tovemar::files
