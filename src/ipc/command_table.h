// The command vocabulary and its allocation-free lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tovemar::ipc {

enum class CommandKind : std::uint8_t { Sync, Async };

struct CommandSpec {
  std::string_view name;
  CommandKind kind;
};

inline constexpr std::size_t kMinCommandLength = 8;
inline constexpr std::size_t kMaxCommandLength = 45;

std::span<const CommandSpec> all_commands();

// Index of the name in all_commands(): exact bytes, compared only with names
// of the same length; names outside 8..45 bytes are declined at once.
std::optional<std::size_t> find_command(std::string_view name);

}  // namespace tovemar::ipc
