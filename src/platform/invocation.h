// One call of a command from the interface: name, payload, calling window,
// application handle and the one-shot responder.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "json/value.h"
#include "platform/app.h"

namespace tovemar::platform {

// The answer to one call: resolve with JSON text, or reject with a JSON value.
struct Answer {
  bool ok;
  std::string json_text;  // resolve: the result's text; reject: the value's text
};

// Answers a call exactly once; later answers are ignored.
class CommandResponder {
 public:
  using Callback = std::function<void(Answer)>;

  CommandResponder() = default;
  explicit CommandResponder(Callback cb) : state_(std::make_shared<State>(std::move(cb))) {}

  void resolve(std::string json_text);
  void reject(const json::Value& value);
  // Rejects with the text as a JSON string.
  void reject_text(std::string_view text);
  bool answered() const { return !state_ || state_->answered.load(); }

 private:
  struct State {
    explicit State(Callback c) : cb(std::move(c)) {}
    Callback cb;
    std::atomic<bool> answered{false};
  };
  void answer(Answer a);
  std::shared_ptr<State> state_;
};

// The payload: a parsed JSON value, or a raw byte body.
struct CommandPayload {
  std::variant<json::Value, std::string> body;

  bool is_bytes() const { return body.index() == 1; }
  const json::Value& value() const { return std::get<0>(body); }
  json::Value& value() { return std::get<0>(body); }
};

struct CommandInvocation {
  std::string name;
  CommandPayload payload;
  // The label of the calling webview window; absent when the caller is not a
  // webview window.
  std::optional<std::string> window_label;
  // The calling page: the application's own embedded pages, or content
  // from elsewhere loaded into one of its windows.
  std::optional<std::string> remote_origin;
  AppHandle app;
  CommandResponder responder;
};

// The calling window handed to commands that take one.
struct WindowHandle {
  std::string label;
  AppHandle app;
};

}  // namespace tovemar::platform
