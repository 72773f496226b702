// Copying a file the user picked into a folder of ours under a size limit:
// the size of the file actually opened is looked at before anything is
// written, and the limit holds while copying, so a file too large, one
// that grows while read, or one swapped in after a check never fills the
// disk first.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "util/result.h"

namespace tovemar::files {

enum class CopyRefusal {
  Unreadable,  // not opened, not a regular file, or a read or write failed
  TooLarge,    // more than the limit
};

// Copies `from` to `to` (created with mode 0600 and replaced when it exists,
// never through a link) and answers the count of bytes copied. The source is
// judged by its opened descriptor: a pipe, device or folder is unreadable,
// and one of more than `max_bytes` is refused before `to` is created. A
// source that grows past the limit while copied, and any failure after `to`
// was created, removes `to` again.
tovemar::Expected<std::uint64_t, CopyRefusal> copy_file_bounded(const std::filesystem::path& from,
                                                             const std::filesystem::path& to,
                                                             std::uint64_t max_bytes);

}  // namespace tovemar::files
