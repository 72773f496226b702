// Standard output is shared by the headless host's protocol lines and the
// shell's trace tags: every line goes out whole, under one lock.
#pragma once

#include <string_view>

namespace tovemar::platform {

// Writes the text and a newline to standard output and flushes.
void stdout_line(std::string_view text);

}  // namespace tovemar::platform
