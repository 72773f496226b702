// Compact (or indented) JSON text writer. Records are written member by member
// in their declared order; free values with their members in byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace tovemar::json {

class Writer {
 public:
  // indent 0 writes compact text; otherwise members on their own lines.
  explicit Writer(int indent = 0) : out_(&own_), indent_(indent) {}
  // Appends to the caller's buffer (after whatever it already holds), so a
  // large answer is written once, straight where it goes.
  explicit Writer(std::string& out, int indent = 0) : out_(&out), indent_(indent) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void null();
  void boolean(bool b);
  void int64(std::int64_t i);
  void uint64(std::uint64_t u);
  void float64(double f);
  // The shortest text that reads back as the same float; null when not finite.
  void float32(float f);
  // Text must be valid UTF-8; otherwise the writer fails.
  void string(std::string_view s);
  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();
  void value(const Value& v);
  void value(const nlohmann::json& v);

  bool ok() const { return !error_; }
  // Why writing failed (without any prefix).
  const std::string& error() const { return *error_; }
  // The whole buffer written to (with a caller's buffer: what it held before too).
  const std::string& text() const { return *out_; }
  std::string take() { return std::move(*out_); }

 private:
  void before_value();
  void newline();

  std::string own_;
  std::string* out_;
  int indent_;
  struct Level {
    bool first = true;
    bool after_key = false;
  };
  std::vector<Level> levels_;
  std::optional<std::string> error_;
};

// Appends s as a quoted JSON string, copying each run of bytes that needs no
// escape at once; false (and nothing appended) when s is not valid UTF-8.
bool append_quoted(std::string& out, std::string_view s);

}  // namespace tovemar::json
