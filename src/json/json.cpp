// Text entry points of the JSON library.
#include "json/json.h"

#include <nlohmann/json.hpp>

namespace tovemar::json {

// Parses text into a free value and writes such values back as compact text. Reading takes one
// value and then calls finish, so that text left over after it is an error; parse_located also
// reports where reading stopped.
Result<Value> parse(std::string_view text) {
  TextSource src(text);
  auto v = TRY(src.take_value());
  TRY_VOID(src.finish());
  return v;
}

Result<Value> parse(std::string_view text, std::vector<Elision> elisions) {
  TextSource src(text, std::move(elisions));
  auto v = TRY(src.take_value());
  TRY_VOID(src.finish());
  return v;
}

tovemar::Expected<Value, SyntaxError> parse_located(std::string_view text) {
  TextSource src(text);
  auto v = src.take_value();
  // finish runs only after a value was read, so a failed read keeps its own message and offset.
  Status end = v ? src.finish() : Status();
  if (v && end) return std::move(*v);
  std::string message = v ? std::move(end).error() : std::move(v).error();
  // Cuts at the last " at line ", because the position stands at the end of the message.
  if (const auto at = message.rfind(" at line "); at != std::string::npos) message.resize(at);
  return std::unexpected(SyntaxError{std::move(message), src.offset()});
}

std::string dump(const nlohmann::json& v) {
  Writer w;
  w.value(v);
  return w.take();
}

std::string dump(const Value& v) { return dump(v.get()); }

}  // namespace tovemar::json
