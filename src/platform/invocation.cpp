// The one-shot command responder.
#include "platform/invocation.h"

#include <nlohmann/json.hpp>

#include "json/json.h"
#include "util/text.h"

namespace tovemar::platform {

void CommandResponder::answer(Answer a) {
  if (!state_) return;
  bool expected = false;
  if (!state_->answered.compare_exchange_strong(expected, true)) return;
  state_->cb(std::move(a));
}

void CommandResponder::resolve(std::string json_text) { answer({true, std::move(json_text)}); }

void CommandResponder::reject(const json::Value& value) { answer({false, json::dump(value)}); }

void CommandResponder::reject_text(std::string_view text) {
  std::string out;
  // Error texts are built by the program and are UTF-8; a text that is not
  // still reaches the page, with its invalid bytes replaced.
  if (!json::append_quoted(out, text)) json::append_quoted(out, text::lossy_utf8(text));
  answer({false, std::move(out)});
}

}  // namespace tovemar::platform
