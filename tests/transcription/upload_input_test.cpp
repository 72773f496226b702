// The uploaded-file input, read in one pass from its text (json::from_text,
// which refuses a repeated key) or from a parsed value (json::from_value,
// where surplus array elements show).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/json.h"
#include "features/transcription/store/upload_input.h"

namespace tovemar::transcription {
namespace {

TEST(TranscriptionUploadInput, ReadsObjectsAndArrays) {
  // The bytes 0 and 255 are the two ends of the accepted range, and the unknown key "x" is ignored
  // rather than refused.
  const auto full = read_uploaded_file_input(
      R"({"workspaceId":"w","fileName":"a.mp3","mimeType":"audio/mpeg","sizeBytes":2,"fileBytes":[0,255],"x":1})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->file_bytes, (std::vector<std::uint8_t>{0, 255}));
  EXPECT_EQ(full->size_bytes, 2u);
  // An array is read by position: the four required values come first, then three optional ones,
  // where null means absent. All seven places must be there even when the last three are null.
  const auto array = read_uploaded_file_input(R"(["w","a.mp3","audio/mpeg",0,null,null,null])");
  ASSERT_TRUE(array) << array.error();
  // Each optional converts to bool by whether it holds a value, so one that is set makes the whole
  // expression true.
  EXPECT_FALSE(array->selected_language || array->source_path || array->file_bytes);
}

TEST(TranscriptionUploadInput, RefusalsNameTheirCause) {
  // Has no braces, so each case can add fields before closing the object.
  const std::string base = R"("workspaceId":"w","fileName":"a","mimeType":"m")";
  struct Case {
    std::string text;
    // Only the start of the message is compared, which lets a case leave out a tail it does not
    // depend on, as the one for 1.0 does.
    const char* starts;
  };
  // Range and type are told apart: 256 is an integer one above the largest u8, so its value is
  // invalid, while 1.5 has the wrong type altogether. A repeated fileName is refused even though
  // the first one was valid.
  const Case cases[] = {
      {"{" + base + R"(,"sizeBytes":-1})", "invalid value: integer `-1`, expected u64"},
      {"{" + base + R"(,"sizeBytes":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {"{" + base + R"(,"sizeBytes":1,"fileBytes":[256]})", "invalid value: integer `256`, expected u8"},
      {"{" + base + R"(,"sizeBytes":1,"fileBytes":[1.0]})", "invalid type: floating point `1"},
      {R"({"workspaceId":"w","fileName":"a","sizeBytes":1})", "missing field `mimeType`"},
      {"{" + base + R"(,"sizeBytes":1,"fileName":"b"})", "duplicate field `fileName`"},
      {R"(["w","a","m",1,null,null])", "invalid length 6, expected struct TranscriptionStartUploadedFileInput with 7 elements"},
      {R"("text")", "invalid type: string \"text\", expected struct TranscriptionStartUploadedFileInput"},
  };
  for (const auto& c : cases) {
    const auto r = read_uploaded_file_input(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().starts_with(c.starts)) << c.text << " -> " << r.error();
  }
  // Surplus elements, from a parsed value.
  const auto eight = json::from_value<TranscriptionStartUploadedFileInput>(
      nlohmann::json::parse(R"(["w","a","m",1,null,null,null,null])"));
  ASSERT_FALSE(eight);
  // One element more than the seven gets its own wording, unlike the array of 6 above, whose
  // message names the struct.
  EXPECT_EQ(eight.error(), "invalid length 8, expected fewer elements in array");
}

// A request line parsed by the host holds the content as one byte string,
// not a node per byte; what is not plain bytes reads with the usual errors.
TEST(TranscriptionUploadInput, ParsedRequestsHoldTheBytesCompactly) {
  // Stops right after the fileBytes colon. Each use adds the array text and then "}}", which
  // closes the input object and the request around it.
  const std::string head = R"({"input":{"workspaceId":"w","fileName":"a.mp3","mimeType":"m","sizeBytes":3,"fileBytes":)";
  // Spaces and a line break between the numbers do not stop the array from being held as bytes.
  const auto parsed = json::parse(head + " [ 0 ,255,\n7 ] }}", {});
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_TRUE(parsed->get()["input"]["fileBytes"].is_binary());
  const auto input = json::from_value<TranscriptionStartUploadedFileInput>(parsed->get()["input"]);
  ASSERT_TRUE(input) << input.error();
  EXPECT_EQ(input->file_bytes, (std::vector<std::uint8_t>{0, 255, 7}));
  const auto empty = json::parse(head + "[]}}", {});
  // An empty array must give a present but empty vector. An absent optional would not compare
  // equal to it, so the two stay distinct.
  EXPECT_EQ(json::from_value<TranscriptionStartUploadedFileInput>(empty->get()["input"])->file_bytes,
            std::vector<std::uint8_t>{});
  struct Case {
    const char* bytes;
    // Null means that the text is refused by the parser itself, before any input is read from it.
    const char* error;
  };
  for (const auto& c : std::vector<Case>{{"[1,256]", "invalid value: integer `256`, expected u8"},
                                         {"[1,2.0]", "invalid type: floating point `2.0`, expected u8"},
                                         {"[-1]", "invalid value: integer `-1`, expected u8"},
                                         {"[1,\"2\"]", "invalid type: string \"2\", expected u8"},
                                         {"[01]", nullptr}}) {
    const auto other = json::parse(head + c.bytes + "}}", {});
    if (!c.error) {
      EXPECT_FALSE(other) << "a leading zero is not JSON";
      continue;
    }
    ASSERT_TRUE(other) << other.error();
    // One element that is not a plain byte keeps the whole array as ordinary JSON, so the later
    // read can still name the offending value, such as 256 in [1,256].
    EXPECT_FALSE(other->get()["input"]["fileBytes"].is_binary()) << c.bytes;
    const auto read = json::from_value<TranscriptionStartUploadedFileInput>(other->get()["input"]);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
  }
}

}  // namespace
}  // namespace tovemar::transcription
