// The command entry protocol: bind each parameter in declared order (managed
// states, handles, payload arguments), stop at the first that fails, call the
// operation once and answer exactly once.
//
// An entry is declared in one line, e.g.
//   d.sync("task_snooze", task_snooze, State<AppRuntimeState>("runtime"),
//          State<DatabaseState>("dbState"), Arg<std::string>("id"),
//          Arg<TaskSnoozeMode>("mode"));
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "json/json.h"
#include "json/written.h"
#include "platform/invocation.h"
#include "util/result.h"

namespace tovemar::ipc {

using platform::CommandInvocation;

// ---------------------------------------------------------------------------
// Parameter kinds

// A managed state, passed to the operation as T&.
template <class T>
struct State {
  explicit State(const char* k) : key(k) {}
  const char* key;
};

// A managed state, passed as std::shared_ptr<T> (for work that outlives the call).
template <class T>
struct SharedState {
  explicit SharedState(const char* k) : key(k) {}
  const char* key;
};

// The application handle (`app`, `appHandle`); cannot fail.
struct AppArg {
  explicit AppArg(const char* k = "app") : key(k) {}
  const char* key;
};

// The calling window (`window`).
struct WindowArg {
  explicit WindowArg(const char* k = "window") : key(k) {}
  const char* key;
};

// A payload argument read by its key; std::optional<T> when it may be absent
// or null.
template <class T>
struct Arg {
  explicit Arg(const char* k) : key(k) {}
  const char* key;
};

// ---------------------------------------------------------------------------
// Texts

std::string state_not_managed(std::string_view key, std::string_view command);
inline constexpr std::string_view kNotAWindow = "current webview is not a WebviewWindow";
std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail);
std::string missing_required_key(std::string_view command, std::string_view key);
std::string bytes_payload(std::string_view command, std::string_view key);

// The payload member named key; null when the payload is not an object or has
// no such member. Fails when the payload is a byte body.
Result<const nlohmann::json*> payload_member(const CommandInvocation& inv, std::string_view key);
Result<nlohmann::json*> payload_member(CommandInvocation& inv, std::string_view key);

// ---------------------------------------------------------------------------
// Binding

template <class T>
struct IsStdOptional : std::false_type {};
template <class T>
struct IsStdOptional<std::optional<T>> : std::true_type {};

// Reads one payload argument; the error is the full rejection text.
template <class T>
Result<T> read_arg(const CommandInvocation& inv, const char* key) {
  const auto member = payload_member(inv, key);
  if (!member) return fail(invalid_args(key, inv.name, member.error()));
  const nlohmann::json* v = *member;
  if constexpr (IsStdOptional<T>::value) {
    if (!v) return T();
    auto out = json::from_value<T>(*v);  // null reads as absent
    if (!out) return fail(invalid_args(key, inv.name, out.error()));
    return out;
  } else {
    if (!v) return fail(invalid_args(key, inv.name, missing_required_key(inv.name, key)));
    auto out = json::from_value<T>(*v);
    if (!out) return fail(invalid_args(key, inv.name, out.error()));
    return out;
  }
}

// The same from an invocation whose payload is read once: byte arrays are
// moved out of it (an upload's content), not copied.
template <class T>
Result<T> read_arg(CommandInvocation& inv, const char* key) {
  const auto member = payload_member(inv, key);
  if (!member) return fail(invalid_args(key, inv.name, member.error()));
  nlohmann::json* v = *member;
  if constexpr (IsStdOptional<T>::value) {
    if (!v) return T();
    auto out = json::take_from_value<T>(*v);  // null reads as absent
    if (!out) return fail(invalid_args(key, inv.name, out.error()));
    return out;
  } else {
    if (!v) return fail(invalid_args(key, inv.name, missing_required_key(inv.name, key)));
    auto out = json::take_from_value<T>(*v);
    if (!out) return fail(invalid_args(key, inv.name, out.error()));
    return out;
  }
}

template <class T>
struct Binder;

template <class T>
struct Binder<State<T>> {
  using Bound = std::shared_ptr<T>;
  static Result<Bound> bind(const CommandInvocation& inv, const State<T>& s) {
    auto state = inv.app->states().try_get<T>();
    if (!state) return fail(state_not_managed(s.key, inv.name));
    return state;
  }
  static T& pass(Bound& b) { return *b; }
};

template <class T>
struct Binder<SharedState<T>> {
  using Bound = std::shared_ptr<T>;
  static Result<Bound> bind(const CommandInvocation& inv, const SharedState<T>& s) {
    auto state = inv.app->states().try_get<T>();
    if (!state) return fail(state_not_managed(s.key, inv.name));
    return state;
  }
  static Bound pass(Bound& b) { return b; }
};

template <>
struct Binder<AppArg> {
  using Bound = platform::AppHandle;
  static Result<Bound> bind(const CommandInvocation& inv, const AppArg&) { return inv.app; }
  static Bound pass(Bound& b) { return b; }
};

template <>
struct Binder<WindowArg> {
  using Bound = platform::WindowHandle;
  static Result<Bound> bind(const CommandInvocation& inv, const WindowArg&) {
    if (!inv.window_label) return fail(std::string(kNotAWindow));
    return platform::WindowHandle{*inv.window_label, inv.app};
  }
  static Bound pass(Bound& b) { return b; }
};

template <class T>
struct Binder<Arg<T>> {
  using Bound = T;
  // Each key is bound once, so its bytes can move into the argument.
  static Result<Bound> bind(CommandInvocation& inv, const Arg<T>& a) { return read_arg<T>(inv, a.key); }
  static T&& pass(Bound& b) { return std::move(b); }
};

// ---------------------------------------------------------------------------
// Answering

template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<tovemar::Expected<T, E>> : std::true_type {};
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {};

// Resolves with the value's JSON text; a value the writer cannot write
// rejects with "JSON error: {}".
template <class T>
void resolve_with(platform::CommandResponder& r, const T& value) {
  auto text = json::to_text(value);
  if (!text) {
    r.reject_text("JSON error: " + text.error());
    return;
  }
  r.resolve(std::move(*text));
}

// Rejects with the error: a text as a JSON string, a record as its object.
template <class E>
void reject_with(platform::CommandResponder& r, const E& error) {
  if constexpr (std::is_convertible_v<const E&, std::string_view>) {
    r.reject_text(error);
  } else {
    auto text = json::to_text(error);
    if (!text) {
      r.reject_text("JSON error: " + text.error());
      return;
    }
    auto value = json::parse(*text);
    r.reject(value ? *value : json::Value());
  }
}

template <class R>
void answer(platform::CommandResponder& r, R&& outcome) {
  using D = std::decay_t<R>;
  if constexpr (IsExpected<D>::value) {
    if (!outcome) {
      reject_with(r, outcome.error());
    } else if constexpr (std::is_void_v<typename D::value_type>) {
      r.resolve("null");
    } else if constexpr (std::is_same_v<typename D::value_type, json::Written>) {
      r.resolve(std::move(outcome->text));
    } else {
      resolve_with(r, *outcome);
    }
  } else {
    resolve_with(r, outcome);
  }
}

template <class T>
struct IsBlockingJob : std::false_type {};
template <class T>
struct IsBlockingJob<platform::BlockingJob<T>> : std::true_type {};
template <class T>
struct IsBlockingJob<platform::DeferredBlockingJob<T>> : std::true_type {};

// Hands the job to the blocking pool; its outcome answers when it ends.
template <class T>
void answer_when_done(const CommandInvocation& inv, platform::BlockingJob<T> work) {
  inv.app->runtime().spawn_blocking_then(
      std::move(work.job),
      [responder = inv.responder, on_failure = std::move(work.on_failure)](tovemar::Expected<T, platform::JoinError> outcome) mutable {
        if (outcome) {
          answer(responder, std::move(*outcome));
        } else {
          answer(responder, on_failure(outcome.error()));
        }
      });
}

// Starts the job on the blocking pool; it answers when it ends, on whatever
// thread that is (the responder answers once).
template <class T>
void answer_when_done(const CommandInvocation& inv, platform::DeferredBlockingJob<T> work) {
  inv.app->runtime().spawn_blocking_then(
      [start = std::move(work.start), responder = inv.responder]() {
        start([responder](T outcome) mutable { answer(responder, std::move(outcome)); });
      },
      [responder = inv.responder,
       on_failure = std::move(work.on_failure)](tovemar::Expected<void, platform::JoinError> started) mutable {
        if (!started) answer(responder, on_failure(started.error()));
      });
}

// An outcome that is blocking work (or an error found before it) answers
// from the blocking pool; any other outcome answers now.
template <class R>
void answer_outcome(CommandInvocation& inv, R&& outcome) {
  using D = std::decay_t<R>;
  if constexpr (IsBlockingJob<D>::value) {
    answer_when_done(inv, std::forward<R>(outcome));
  } else if constexpr (IsExpected<D>::value) {
    if constexpr (IsBlockingJob<typename D::value_type>::value) {
      if (!outcome) {
        reject_with(inv.responder, outcome.error());
      } else {
        answer_when_done(inv, std::move(*outcome));
      }
    } else {
      answer(inv.responder, std::forward<R>(outcome));
    }
  } else {
    answer(inv.responder, std::forward<R>(outcome));
  }
}

// Binds every parameter in order; stops at the first failure and rejects.
template <class Op, class... Specs>
void run_entry(CommandInvocation& inv, const Op& op, const Specs&... specs) {
  std::tuple<std::optional<typename Binder<Specs>::Bound>...> bound;
  std::optional<std::string> failure;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (([&] {
       if (failure) return;
       auto b = Binder<Specs>::bind(inv, specs);
       if (!b) {
         failure = std::move(b.error());
       } else {
         std::get<I>(bound).emplace(std::move(*b));
       }
     }()),
     ...);
  }(std::index_sequence_for<Specs...>{});
  if (failure) {
    inv.responder.reject_text(*failure);
    return;
  }
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    using R = std::invoke_result_t<const Op&, decltype(Binder<Specs>::pass(*std::get<I>(bound)))...>;
    if constexpr (std::is_void_v<R>) {
      op(Binder<Specs>::pass(*std::get<I>(bound))...);
      inv.responder.resolve("null");
    } else {
      answer_outcome(inv, op(Binder<Specs>::pass(*std::get<I>(bound))...));
    }
  }(std::index_sequence_for<Specs...>{});
}

}  // namespace tovemar::ipc
