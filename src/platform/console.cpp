// Line-atomic standard output.
#include "platform/console.h"

#include <cstdio>
#include <mutex>

namespace tovemar::platform {

namespace {
std::mutex& stdout_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

void stdout_line(std::string_view text) {
  std::lock_guard lock(stdout_mutex());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace tovemar::platform
