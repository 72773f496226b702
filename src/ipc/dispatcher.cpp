// Command dispatcher and the entry protocol's texts.
#include "ipc/dispatcher.h"

#include <nlohmann/json.hpp>

#include "platform/managed_state.h"

namespace tovemar::ipc {

// Routes a command to the handler stored at its index in the vocabulary, and supplies the payload
// lookup and rejection texts that binding uses. Entries are registered first; invoke_handler then
// runs a synchronous one on the calling thread or spawns an asynchronous one on the app's runtime.
// handlers_ runs parallel to all_commands(), so one index from find_command serves both.
std::string state_not_managed(std::string_view key, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
      key, command);
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::string missing_required_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command,
                     key);
}

// A successful result can still hold a null pointer, so callers check twice. A key present with
// JSON null gives a non-null pointer to that null. The pointer refers into inv's payload and must
// not outlive it.
Result<const nlohmann::json*> payload_member(const CommandInvocation& inv, std::string_view key) {
  if (inv.payload.is_bytes()) return fail(bytes_payload(inv.name, key));
  const nlohmann::json& payload = inv.payload.value().get();
  if (!payload.is_object()) return nullptr;
  const auto it = payload.find(key);
  if (it == payload.end()) return nullptr;
  return &*it;
}

Result<nlohmann::json*> payload_member(CommandInvocation& inv, std::string_view key) {
  if (inv.payload.is_bytes()) return fail(bytes_payload(inv.name, key));
  nlohmann::json& payload = inv.payload.value().get();
  if (!payload.is_object()) return nullptr;
  const auto it = payload.find(key);
  if (it == payload.end()) return nullptr;
  return &*it;
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

// One empty handler per vocabulary command; a slot that stays empty marks a command without an
// entry.
Dispatcher::Dispatcher() : handlers_(all_commands().size()) {}

void Dispatcher::add(std::string_view name, CommandKind kind, Handler h) {
  const auto index = find_command(name);
  if (!index) platform::fatal_stop(fmt::format("entry for a name outside the vocabulary: {}", name));
  // invoke_handler chooses the thread from the vocabulary's kind, not from the registering call,
  // so a mismatch would run the body on the wrong path.
  if (all_commands()[*index].kind != kind) {
    platform::fatal_stop(fmt::format("entry of the wrong kind for {}", name));
  }
  if (handlers_[*index]) platform::fatal_stop(fmt::format("entry registered twice: {}", name));
  handlers_[*index] = std::move(h);
}

bool Dispatcher::has_entry(std::string_view name) const {
  const auto index = find_command(name);
  return index && handlers_[*index];
}

bool Dispatcher::invoke_handler(CommandInvocation& inv) const {
  const auto index = find_command(inv.name);
  // A name of the vocabulary whose entry is not built yet is unknown too.
  if (!index || !handlers_[*index]) return false;
  const Handler& handler = handlers_[*index];
  if (all_commands()[*index].kind == CommandKind::Sync) {
    CommandInvocation owned = std::move(inv);
    handler(owned);
    return true;
  }
  // The body reads nothing before the spawn: every argument, state and
  // command error comes from inside the task.
  auto app = inv.app;
  // The move also takes inv.app, which is why app is copied first. The shared pointer keeps the
  // invocation alive until the task has run.
  auto owned = std::make_shared<CommandInvocation>(std::move(inv));
  app->runtime().spawn([handler, owned] { handler(*owned); });
  return true;
}

}  // namespace tovemar::ipc
