// Line-atomic standard output.
#include "platform/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

namespace tovemar::platform {

namespace {
// Plain, unranked: held for one write of a line, calling nothing else, so it
// is always innermost (see util/lock_ranks.h).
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

void stdout_line_parts(std::initializer_list<std::string_view> parts) {
  std::lock_guard lock(stdout_mutex());
  for (const auto part : parts) std::fwrite(part.data(), 1, part.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void stdout_trace(std::string_view text) {
  if (!text.empty() && text.front() == '{') {
    std::string spaced = " ";
    spaced.append(text);
    stdout_line(spaced);
    return;
  }
  stdout_line(text);
}

void stderr_diagnostic(std::string_view text) {
  std::string line = "[tovemar] ";
  line.append(text);
  line.push_back('\n');
  std::size_t at = 0;
  while (at < line.size()) {
    const ssize_t put = ::write(STDERR_FILENO, line.data() + at, line.size() - at);
    if (put < 0 && errno == EINTR) continue;
    // Nobody reads standard error any more: the line has nowhere to go.
    if (put <= 0) return;
    at += static_cast<std::size_t>(put);
  }
}

}  // namespace tovemar::platform
