// Standard output is shared by the headless host's protocol lines and the
// shell's trace tags: every line goes out whole, under one lock. Standard
// error gets the diagnostic lines for the user, each whole too.
#pragma once

#include <initializer_list>
#include <string_view>

namespace tovemar::platform {

// Writes the text and a newline to standard output and flushes. Only the
// headless host writes protocol lines, which start with '{'.
void stdout_line(std::string_view text);
// The pieces one after the other as one line, without joining them first.
void stdout_line_parts(std::initializer_list<std::string_view> parts);

// A trace tag or other human line: never taken for a protocol line (a
// leading '{' gets a space in front).
void stdout_trace(std::string_view text);

// A diagnostic line for the user on standard error: "[tovemar] " and the
// text, written whole (one write, so lines of several threads never mix).
void stderr_diagnostic(std::string_view text);

}  // namespace tovemar::platform
