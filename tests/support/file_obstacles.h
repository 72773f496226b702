// What keeps the code under test from reading a file or folder while a body
// runs: no permission, no descriptor left. Each answers why it could not be
// set up where the machine does not allow it (the caller skips with it).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tovemar::testing {

// `at` (a folder or a file) grants nothing while `body` runs; everything
// from `top` down to its folder may be read and searched. Root passes every
// permission check, so the body then runs as nobody, on this thread alone,
// still with root's groups: the folders let the group in as well. Not set
// up when `at` still opens, or fails for another reason than EACCES.
std::optional<std::string> without_permission(const std::filesystem::path& top, const std::filesystem::path& at,
                                              const std::function<void()>& body);

// Only the `left` lowest free descriptor numbers can be used while `body`
// runs: the descriptor limit is set just above them.
std::optional<std::string> with_descriptors_left(int left, const std::function<void()>& body);

}  // namespace tovemar::testing
