// Entry points of the JSON library: read a type from a parsed value or from
// text, write a type as text, parse text into a free value.
#pragma once

#include <string>
#include <string_view>

#include "json/traits.h"
#include "util/result.h"

namespace tovemar::json {

// Reads T from a parsed value (command payloads); errors carry no position.
template <class T>
Result<T> from_value(const nlohmann::json& v) {
  ValueSource src(v);
  return JsonTraits<T>::read(src);
}

template <class T>
Result<T> from_value(const Value& v) {
  return from_value<T>(v.get());
}

// Reads T from a parsed value the caller no longer needs: byte arrays held
// compactly are moved into T rather than copied.
template <class T>
Result<T> take_from_value(nlohmann::json& v) {
  ValueSource src(v, ValueSource::TakeBytes{});
  return JsonTraits<T>::read(src);
}

// Reads T from the whole text in one pass: repeated keys, nesting deeper than
// 127 levels and anything but white space after the value are refused; every
// error ends with " at line L column C".
template <class T>
Result<T> from_text(std::string_view text) {
  TextSource src(text);
  auto out = TRY(JsonTraits<T>::read(src));
  TRY_VOID(src.finish());
  return out;
}

// Parses text into a free value with the rules of from_text (a repeated key
// keeps its last value, as in any free value).
Result<Value> parse(std::string_view text);
// The same for a command request line, which its reader may have left parts
// out of (see Elision; none for a line read whole): the values and texts are
// those of the text as sent, and "fileBytes" arrays of plain byte values are
// held compactly for the upload records that read them.
Result<Value> parse(std::string_view text, std::vector<Elision> elisions);

// A text that is not JSON: the syntax message without its position (syntax
// messages never quote the text) and the byte offset where reading stopped.
// For callers whose texts must not echo what they read.
struct SyntaxError {
  std::string message;
  std::size_t offset = 0;
};
tovemar::Expected<Value, SyntaxError> parse_located(std::string_view text);

// Writes v as compact JSON text; the error is the writer's own text (invalid
// UTF-8 in a string).
template <class T>
Result<std::string> to_text(const T& v) {
  Writer w;
  JsonTraits<T>::write(w, v);
  if (!w.ok()) return fail(w.error());
  return w.take();
}

// Indented with `indent` spaces per level, "key": value, no trailing newline.
template <class T>
Result<std::string> to_pretty_text(const T& v, int indent = 2) {
  Writer w(indent);
  JsonTraits<T>::write(w, v);
  if (!w.ok()) return fail(w.error());
  return w.take();
}

// Compact text of a free value.
std::string dump(const Value& v);
std::string dump(const nlohmann::json& v);

}  // namespace tovemar::json
