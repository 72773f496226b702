// Where a reader takes JSON from: a parsed value (command payloads) or text
// read in one pass (wire records, stored files).
//
// Record readers are written once against this interface. The two sources
// differ only where the reader's texts differ: a text source adds
// " at line L column C" to every error, refuses repeated keys, limits nesting
// to 127 levels and reports surplus array elements as "trailing characters";
// a value source reports surplus elements as "fewer elements in array".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "util/result.h"

namespace tovemar::json {

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// Text its reader left out of a line while reading it (the headless host
// decodes an uploaded file's "fileBytes" array of byte values as it arrives,
// rather than holding the array's text): `removed` characters of the line as
// sent stood before offset `at` of the text as kept, so error positions
// still count them. With `bytes`, the kept text has "[]" at `at` - 1 in place
// of the array, and these are its values. The left-out text holds no line
// break.
//
// A request read this way holds each "fileBytes" array of plain byte values
// compactly, as a binary value, so that an upload record takes the bytes
// without a node per byte. Only a byte-list reader (take_bytes) sees that
// form: every other reader of the value, and the writer, sees the array of
// numbers it was, so a "fileBytes" inside a free value goes on as it came.
struct Elision {
  std::size_t at = 0;
  std::size_t removed = 0;
  std::optional<std::vector<std::uint8_t>> bytes;
};

struct Number {
  enum class Type : std::uint8_t { PosInt, NegInt, Float };
  Type type;
  std::uint64_t u = 0;  // PosInt
  std::int64_t i = 0;   // NegInt
  double f = 0;         // Float
};

class Source {
 public:
  virtual ~Source() = default;

  // Kind of the next value; a text source may fail with a syntax error.
  virtual Result<Kind> peek() = 0;
  // Each take_* expects peek() to have returned its kind.
  virtual Status take_null() = 0;
  virtual Result<bool> take_bool() = 0;
  virtual Result<Number> take_number() = 0;
  virtual Result<std::string> take_string() = 0;
  // The whole next value, as a free value.
  virtual Result<Value> take_value() = 0;
  virtual Status skip() = 0;
  // Describes the next value for an "invalid type" text, consuming scalars.
  virtual Result<std::string> describe_next() = 0;

  virtual Status enter_array() = 0;
  // Before each element; false at the end of the array (then consumed).
  virtual Result<bool> has_element() = 0;
  // After the fields of a record's array form: anything left is an error.
  virtual Status leave_fixed_array() = 0;

  virtual Status enter_object() = 0;
  // The next member's name (its value is read next), or none at the end.
  virtual Result<std::optional<std::string>> next_key() = 0;
  // Member count when known in advance (parsed values only).
  virtual std::optional<std::size_t> object_size() = 0;

  // A reader error, positioned where the source stands.
  virtual std::string error(std::string message) = 0;

  // The next value's bytes when it is a byte array held compactly (a parsed
  // request's "fileBytes"), consumed; otherwise none and nothing consumed.
  virtual std::optional<std::vector<std::uint8_t>> take_bytes() { return std::nullopt; }

  // "invalid type: {found}, expected {expected}" for the next value.
  std::string invalid_type_here(std::string_view expected);
};

// Reads from a parsed value; errors carry no position. A byte array held
// compactly reads as the array of numbers it was, except through take_bytes:
// a free value taken from it (take_value) holds the numbers.
class ValueSource final : public Source {
 public:
  explicit ValueSource(const nlohmann::json& root);
  // A value that is not needed after the read: byte arrays held compactly
  // are moved out of it rather than copied (an upload's content is read
  // once, and may run to hundreds of megabytes).
  struct TakeBytes {};
  ValueSource(nlohmann::json& root, TakeBytes);
  ~ValueSource() override;

  Result<Kind> peek() override;
  Status take_null() override;
  Result<bool> take_bool() override;
  Result<Number> take_number() override;
  Result<std::string> take_string() override;
  Result<Value> take_value() override;
  Status skip() override;
  Result<std::string> describe_next() override;
  Status enter_array() override;
  Result<bool> has_element() override;
  Status leave_fixed_array() override;
  Status enter_object() override;
  Result<std::optional<std::string>> next_key() override;
  std::optional<std::size_t> object_size() override;
  std::optional<std::vector<std::uint8_t>> take_bytes() override;
  std::string error(std::string message) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads text in one pass. Nesting of arrays and objects that are read (not
// skipped) is limited to 127 levels.
class TextSource final : public Source {
 public:
  explicit TextSource(std::string_view text);
  // A request line as the host's reader kept it, with the parts it left out
  // in order of `at`: free values taken from it hold "fileBytes" arrays of
  // plain byte values compactly (see Elision). Other texts (stored rows,
  // answers from the network) never do.
  TextSource(std::string_view text, std::vector<Elision> elisions);
  ~TextSource() override;

  Result<Kind> peek() override;
  Status take_null() override;
  Result<bool> take_bool() override;
  Result<Number> take_number() override;
  Result<std::string> take_string() override;
  Result<Value> take_value() override;
  Status skip() override;
  Result<std::string> describe_next() override;
  Status enter_array() override;
  Result<bool> has_element() override;
  Status leave_fixed_array() override;
  Status enter_object() override;
  Result<std::optional<std::string>> next_key() override;
  std::optional<std::size_t> object_size() override { return std::nullopt; }
  std::string error(std::string message) override;

  // After the top-level value: only white space may follow.
  Status finish();

  // The byte offset the reader stands at (after a failure: where it stopped),
  // counted in the text as sent.
  std::size_t offset() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovemar::json
