// The host's request reader decodes "fileBytes" arrays while reading a line
// in pieces. Whatever the pieces, a line reads to the same value, the same
// error text (positions counted in the line as sent) and the same echoed id
// as the whole line read by the text reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "host/request_id.h"
#include "host/request_reader.h"
#include "json/json.h"

namespace tovemar::host {
namespace {

// Serves `input` at most `piece` bytes per read, as a pipe may.
ReadSome pieces_of(std::string input, std::size_t piece) {
  return [input = std::move(input), piece, at = std::size_t{0}](char* into, std::size_t capacity) mutable {
    const std::size_t n = std::min({capacity, piece, input.size() - at});
    std::memcpy(into, input.data() + at, n);
    at += n;
    return n;
  };
}

std::vector<RequestLine> read_lines(const std::string& input, std::size_t piece, std::size_t chunk) {
  RequestReader reader(pieces_of(input, piece), chunk);
  std::vector<RequestLine> lines;
  for (RequestLine line; reader.next(line);) lines.push_back(std::move(line));
  return lines;
}

std::string byte_list(std::size_t n, const char* separator = ",") {
  std::string out;
  std::uint32_t x = 7;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    if (i) out += separator;
    out += std::to_string(x >> 24);
  }
  return out;
}

TEST(HostRequestReader, LinesSplitAsGetlineSplitsThem) {
  for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
    const auto lines = read_lines("a\n\nb\r\n{\"fileBytes\":[1]}\nlast", piece, piece);
    std::vector<std::string> texts;
    for (const auto& l : lines) texts.push_back(l.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"a", "", "b\r", "{\"fileBytes\":[]}", "last"})) << piece;
    EXPECT_EQ(read_lines("one\n", piece, piece).size(), 1u);
    EXPECT_TRUE(read_lines("", piece, piece).empty());
  }
}

TEST(HostRequestReader, ReadsLikeTheWholeLine) {
  const std::string long_bytes = byte_list(20000);
  const std::string spaced_bytes = byte_list(3000, " ,\t");
  const std::string lines[] = {
      // Plain byte arrays, spaced or not, empty, repeated, in two objects.
      R"({"id":1,"cmd":"x","args":{"input":{"sizeBytes":3,"fileBytes":[0,255,7]}}})",
      "{\"id\":2,\"args\":{\"fileBytes\" : [ 0 , 255 ,\t7 ] ,\"n\":1}}",
      R"({"args":{"fileBytes":[],"b":{"fileBytes":[ ]}}})",
      R"({"args":{"fileBytes":[1,2],"fileBytes":[3]},"x":{"fileBytes":[4]}})",
      R"({"id":"big","args":{"input":{"fileBytes":[)" + long_bytes + "]}}}",
      R"({"args":{"fileBytes":[ )" + spaced_bytes + R"( ]},"after":"text"})",
      // Elements the byte reader leaves to the ordinary one.
      R"({"args":{"fileBytes":[1,2,256,3]}})",
      R"({"args":{"fileBytes":[1,-1]}})",
      R"({"args":{"fileBytes":[1,2.5]}})",
      R"({"args":{"fileBytes":[1,1e2]}})",
      R"({"args":{"fileBytes":[1,[2],3]}})",
      R"({"args":{"fileBytes":[1,"2"]}})",
      R"({"args":{"fileBytes":[1000]}})",
      R"({"args":{"fileBytes":[)" + long_bytes + ",300]}}",
      R"({"args":{"fileBytes":[ )" + spaced_bytes + R"( , 1.5 ]}})",
      // Syntax errors in and after an array: same text, same position.
      R"({"id":1,"args":{"fileBytes":[1,2,3)",
      R"({"id":1,"args":{"fileBytes":[1,2,3,)",
      R"({"id":1,"args":{"fileBytes":[1,2}})",
      R"({"args":{"fileBytes":[01]}})",
      R"({"args":{"fileBytes":[1,2,]}})",
      R"({"args":{"fileBytes":[)" + long_bytes + "]},\"cmd\":\"x\",}",
      R"({"args":{"fileBytes":[ )" + spaced_bytes + R"( ]} "cmd":"x"})",
      R"({"args":{"fileBytes":[)" + long_bytes + ",1 2]}}",
      R"({"args":{"fileBytes":[1],"t":"\q"},"id":5})",
      // A "fileBytes" that is not an array of numbers.
      R"({"args":{"fileBytes":"abc"}})",
      R"({"args":{"fileBytes":5}})",
      R"({"args":{"fileBytes":null}})",
      R"({"args":{"fileBytes":{"a":[1,2]}}})",
      R"({"args":{"file\u0042ytes":[1,2]}})",
      R"({"t":"\"fileBytes\":[1,2]","args":{"s":"a\\","fileBytes":[9]}})",
      R"(["fileBytes",[1,2]])",
      R"(["fileBytes":[1,2]])",
      // The echoed id keeps what it holds as written.
      R"({"id":{"fileBytes":[1, 2]},"cmd":"x","args":{"fileBytes":[3, 4]}})",
      R"({"i\u0064":[{"fileBytes":[5 ]}],"args":{"n":1e999}})",
      R"({"args":{"fileBytes":[1,2]},"id":{"fileBytes":[3]},"n":[-1e400]})",
      // A declared size far from the truth only sizes the buffer.
      R"({"sizeBytes":99999999999999999999999,"fileBytes":[1,2]})",
      R"({"sizeBytes":1,"fileBytes":[)" + long_bytes + "]}",
  };
  for (const auto& original : lines) {
    const auto whole = json::parse(original, {});
    const auto whole_id = request_id_text(original);
    for (const auto& [piece, chunk] : {std::pair{std::size_t{1}, std::size_t{1}}, {7, 7}, {3, 64 * 1024},
                                      {4096, 4096}, {1u << 20, 64 * 1024}}) {
      const auto read = read_lines(original + "\n", piece, chunk);
      ASSERT_EQ(read.size(), 1u);
      const auto& line = read.front();
      const auto parsed = json::parse(line.text, line.elisions);
      const std::string label = original.substr(0, 80) + " in pieces of " + std::to_string(piece);
      ASSERT_EQ(parsed.has_value(), whole.has_value()) << label << ": " << (whole ? parsed.error() : whole.error());
      if (whole) {
        EXPECT_TRUE(parsed->get() == whole->get()) << label;
      } else {
        EXPECT_EQ(parsed.error(), whole.error()) << label;
      }
      EXPECT_EQ(request_id_text(line.text), whole_id) << label;
    }
  }
}

// An array read whole is not held as text: the line keeps "[]".
TEST(HostRequestReader, AnUploadIsNotHeldAsText) {
  const std::string bytes = byte_list(100000);
  const std::string original =
      R"({"id":1,"cmd":"c","args":{"input":{"sizeBytes":100000,"fileBytes":[)" + bytes + "]}}}";
  const auto read = read_lines(original + "\n", 4093, 4093);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].text, R"({"id":1,"cmd":"c","args":{"input":{"sizeBytes":100000,"fileBytes":[]}}})");

  auto request = read_request(read[0]);
  auto* command = std::get_if<CommandLine>(&request);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->id_text, "1");
  EXPECT_EQ(command->invocation.name, "c");
  const auto& file_bytes = command->invocation.payload.value().get()["input"]["fileBytes"];
  ASSERT_TRUE(file_bytes.is_binary());
  const auto expected = nlohmann::json::parse("[" + bytes + "]").get<std::vector<std::uint8_t>>();
  EXPECT_EQ(static_cast<const std::vector<std::uint8_t>&>(file_bytes.get_binary()), expected);

  // Read once by the entry, the bytes move out rather than being copied.
  auto& input = command->invocation.payload.value().get()["input"]["fileBytes"];
  const auto* held = input.get_binary().data();
  const auto taken = json::take_from_value<std::vector<std::uint8_t>>(input);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->data(), held);
  EXPECT_EQ(*taken, expected);
}

TEST(HostRequestReader, RefusedLinesKeepTheirTexts) {
  struct Case {
    std::string line;
    std::string id_text;
    std::string reason;
  };
  const Case cases[] = {
      {R"({"id":3,"args":{"fileBytes":[1,2)", "null",
       "request is not valid JSON: EOF while parsing a list at line 1 column 32"},
      {R"({"id":3,"args":{"fileBytes":[1,2]},"n":1e999})", "3",
       "request is not valid JSON: number out of range at line 1 column 44"},
      {R"(["fileBytes",[1]])", "null", "request must be a JSON object"},
      {R"({"id":4,"args":{"fileBytes":[1]}})", "4", "request needs a string \"cmd\""},
  };
  for (const auto& c : cases) {
    const auto read = read_lines(c.line, 5, 5);
    ASSERT_EQ(read.size(), 1u);
    auto request = read_request(read[0]);
    const auto* refused = std::get_if<LineRefused>(&request);
    ASSERT_TRUE(refused) << c.line;
    EXPECT_EQ(refused->id_text, c.id_text) << c.line;
    EXPECT_EQ(refused->reason, c.reason) << c.line;
  }
  EXPECT_TRUE(std::holds_alternative<BlankLine>(read_request({" \t\r", {}})));
}

}  // namespace
}  // namespace tovemar::host
