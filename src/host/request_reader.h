// The headless host's command channel, as read: request lines taken from the
// input in pieces as they arrive, and what each line asks for.
//
// A line carrying an uploaded file holds it as a "fileBytes" array of byte
// values, three and a half characters of text per byte. The reader decodes
// such an array into bytes while it reads it and keeps "[]" in its place
// (see json::Elision), so the host never holds the array's text; the bytes
// then move, without a copy, into the parsed request and on into the
// command's argument.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "json/source.h"
#include "json/value.h"
#include "platform/invocation.h"

namespace tovemar::host {

// Gives the input at hand, waiting for at least one byte; 0 at its end.
using ReadSome = std::function<std::size_t(char* into, std::size_t capacity)>;

// Reads a file descriptor (the host's standard input).
ReadSome read_fd(int fd);

struct RequestLine {
  // The line without its line break, byte arrays left out as described.
  std::string text;
  // What was left out, in order.
  std::vector<json::Elision> elisions;
};

class RequestReader {
 public:
  explicit RequestReader(ReadSome input, std::size_t chunk_bytes = 64 * 1024);
  ~RequestReader();
  RequestReader(RequestReader&&) noexcept;
  RequestReader& operator=(RequestReader&&) noexcept;

  // The next line, as std::getline splits them (a last line without a line
  // break counts); false at the end of input.
  bool next(RequestLine& line);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What a request line asks for. Its id is the text to echo ("null" when it
// has none that reads).
struct BlankLine {};
struct LineRefused {
  std::string id_text;
  std::string reason;
};
struct PlatformLine {
  std::string id_text;
  std::string action;
  json::Value request;
};
// The command's invocation, without its application handle and responder.
struct CommandLine {
  std::string id_text;
  platform::CommandInvocation invocation;
};
using HostRequest = std::variant<BlankLine, LineRefused, PlatformLine, CommandLine>;

HostRequest read_request(RequestLine line);

}  // namespace tovemar::host
