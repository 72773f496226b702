// The command dispatcher: matches a call's name against the vocabulary and
// runs its entry on this thread, or spawns its asynchronous body.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "ipc/command_table.h"
#include "ipc/entry.h"

namespace tovemar::ipc {

class Dispatcher {
 public:
  using Handler = std::function<void(CommandInvocation&)>;

  Dispatcher();

  // A synchronous entry: binds its parameters and calls the operation on the
  // dispatching thread.
  template <class Op, class... Specs>
  void sync(std::string_view name, Op op, Specs... specs) {
    add(name, CommandKind::Sync, [op = std::move(op), specs...](CommandInvocation& inv) {
      run_entry(inv, op, specs...);
    });
  }

  // An asynchronous command whose body binds its parameters and calls the
  // operation inside the spawned task.
  template <class Op, class... Specs>
  void async(std::string_view name, Op op, Specs... specs) {
    add(name, CommandKind::Async, [op = std::move(op), specs...](CommandInvocation& inv) {
      run_entry(inv, op, specs...);
    });
  }

  // An entry or body with logic of its own around the protocol.
  void sync_raw(std::string_view name, Handler h) { add(name, CommandKind::Sync, std::move(h)); }
  void async_raw(std::string_view name, Handler h) { add(name, CommandKind::Async, std::move(h)); }

  // True when the name is a command whose entry is built: the invocation has
  // then been moved into the entry or the task. False leaves the invocation
  // unanswered; the channel rejects it with command_not_found().
  bool invoke_handler(CommandInvocation& inv) const;

  bool has_entry(std::string_view name) const;

 private:
  void add(std::string_view name, CommandKind kind, Handler h);
  std::vector<Handler> handlers_;
};

// "Command {name} not found".
std::string command_not_found(std::string_view name);

}  // namespace tovemar::ipc
