// Reader texts: every error the interface can see inside an argument error.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "json/json.h"

namespace tovemar::json::test_records {

// The array form needs both elements: `["x"]` is refused with length 1 although bodyMd is
// optional, while `["x", null]` passes. In the object form bodyMd may be absent, but id may be
// neither absent nor null.
struct TaskBodyInput {
  std::string id;
  std::optional<std::string> body_md;
};
// The name passed to field() is the JSON key, and the order of the fields is the order of the
// array form: `["x", null]` puts "x" in id. Reordering them changes what arrays mean.
TOVEMAR_RECORD(TaskBodyInput, field("id", &TaskBodyInput::id), field("bodyMd", &TaskBodyInput::body_md))

struct OneField {
  // A single field, so that the length error has to say "1 element" in the singular.
  std::string name;
};
TOVEMAR_RECORD(OneField, field("name", &OneField::name))

struct WithAlias {
  std::optional<std::string> assignee_user_id;
};
// Either key fills the member. Both in one object are a duplicate, reported under the primary name
// even though the second key was the alias.
TOVEMAR_RECORD(WithAlias, field("assigneeUserId", &WithAlias::assignee_user_id).alias("assigneeIds"))

struct Strict {
  std::int64_t a = 0;
  std::optional<bool> b;
};
// The strict form refuses a key it has no field for, where TaskBodyInput skips it. With two fields
// the error joins the names with "or".
TOVEMAR_RECORD_STRICT(Strict, field("a", &Strict::a), field("b", &Strict::b))

struct Defaulted {
  std::string id;
  std::int64_t version = 0;
};
// The 7 is used when the key is absent and also when the array form ends before this element. It
// differs from the member's initial 0, so a test can tell the supplied default from an untouched
// member.
TOVEMAR_RECORD(Defaulted, field("id", &Defaulted::id),
               field("version", &Defaulted::version).or_else([] { return std::int64_t{7}; }))

struct Nested {
  TaskBodyInput body;
  std::vector<OneField> items;
  Value extra;
};
// Holds a record, a list of records and a free value, to show that an error from an inner level
// arrives with its own words and no path to the place.
TOVEMAR_RECORD(Nested, field("body", &Nested::body), field("items", &Nested::items), field("extra", &Nested::extra))

// An upload's content, and a record that reads a member of the same name
// otherwise.
struct Upload {
  std::optional<std::vector<std::uint8_t>> file_bytes;
};
// A list of uint8_t is the type that can take the compact form of "fileBytes" held by a parsed
// request.
TOVEMAR_RECORD(Upload, field("fileBytes", &Upload::file_bytes))
struct Wide {
  std::vector<std::int64_t> file_bytes;
  Value extra;
};
// The same key as in Upload but with 64-bit elements, and a free value beside it. Both must come
// out as plain numbers even when the request holds the bytes compactly.
TOVEMAR_RECORD(Wide, field("fileBytes", &Wide::file_bytes), field("extra", &Wide::extra))

enum class Priority { Low, Medium, High };
// Three values give the error form "expected one of" with a list; Side below has two, which gives
// "expected `left` or `right`". The spelling must match exactly, so "High" is unknown.
TOVEMAR_ENUM(Priority, {Priority::Low, "low"}, {Priority::Medium, "medium"}, {Priority::High, "high"})
enum class Side { Left, Right };
TOVEMAR_ENUM(Side, {Side::Left, "left"}, {Side::Right, "right"})

}  // namespace tovemar::json::test_records

namespace tovemar::json {
namespace {

using namespace test_records;

// Reads `text` (parsed first) as T and returns "" on success or the error.
template <class T>
std::string value_error(const std::string& text) {
  // The nlohmann parser throws on malformed text, so the rows need valid JSON. Its objects are
  // sorted by key and keep one value for a key, so source order, repeated keys and positions are
  // gone before from_value runs; those are tested through from_text.
  const auto v = nlohmann::json::parse(text);
  const auto r = from_value<T>(v);
  // An empty string stands for success, so a row expecting "" claims only that the read worked,
  // not which value came out.
  return r ? "" : r.error();
}

struct Case {
  std::string what;
  // The read is deferred in a function without a type parameter, so one table can hold reads into
  // different types.
  std::function<std::string()> run;
  std::string expected;
};

TEST(JsonReader, ScalarTexts) {
  // A wrong kind of JSON value is an "invalid type", while an integer outside the target's range
  // is an "invalid value". A number written with a point or exponent counts as floating point even
  // when whole, so 1e3 is refused for i64. 2^64 fits no 64-bit integer, so the parser has already
  // made it a double, and the error shows 18446744073709552000.0.
  const Case cases[] = {
      {"int as string", [] { return value_error<std::string>("5"); }, "invalid type: integer `5`, expected a string"},
      {"null as string", [] { return value_error<std::string>("null"); }, "invalid type: null, expected a string"},
      {"bool as string", [] { return value_error<std::string>("true"); },
       "invalid type: boolean `true`, expected a string"},
      {"float as string", [] { return value_error<std::string>("1.5"); },
       "invalid type: floating point `1.5`, expected a string"},
      {"array as string", [] { return value_error<std::string>("[]"); }, "invalid type: sequence, expected a string"},
      {"map as string", [] { return value_error<std::string>("{}"); }, "invalid type: map, expected a string"},
      {"3.0 as i64", [] { return value_error<std::int64_t>("3.0"); },
       "invalid type: floating point `3.0`, expected i64"},
      {"1e3 as i64", [] { return value_error<std::int64_t>("1e3"); },
       "invalid type: floating point `1000.0`, expected i64"},
      {"-1 as u64", [] { return value_error<std::uint64_t>("-1"); }, "invalid value: integer `-1`, expected u64"},
      {"2^63 as i64", [] { return value_error<std::int64_t>("9223372036854775808"); },
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"2^32 as u32", [] { return value_error<std::uint32_t>("4294967296"); },
       "invalid value: integer `4294967296`, expected u32"},
      {"below i32", [] { return value_error<std::int32_t>("-2147483649"); },
       "invalid value: integer `-2147483649`, expected i32"},
      {"beyond u64", [] { return value_error<std::uint64_t>("18446744073709551616"); },
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {"string as bool", [] { return value_error<bool>("\"true\""); },
       "invalid type: string \"true\", expected a boolean"},
      {"escaped string", [] { return value_error<bool>(R"("a\"b\\c\n\u0001")"); },
       "invalid type: string \"a\\\"b\\\\c\\n\\u{1}\", expected a boolean"},
      {"i64 ok", [] { return value_error<std::int64_t>("-9223372036854775808"); }, ""},
      {"f64 from integer", [] { return value_error<double>("3"); }, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.expected) << c.what;
}

TEST(JsonReader, RecordTexts) {
  // Array elements are read before the length is judged as too long: `[1, null, 2]` reports the
  // bad 1, not length 3. In objects, too, members are read before absent ones are looked for, so
  // `{"bodyMd":6}` reports the 6 and not the missing id.
  const Case cases[] = {
      {"number", [] { return value_error<TaskBodyInput>("7"); },
       "invalid type: integer `7`, expected struct TaskBodyInput"},
      {"null", [] { return value_error<TaskBodyInput>("null"); },
       "invalid type: null, expected struct TaskBodyInput"},
      {"empty array", [] { return value_error<TaskBodyInput>("[]"); },
       "invalid length 0, expected struct TaskBodyInput with 2 elements"},
      {"short array", [] { return value_error<TaskBodyInput>(R"(["x"])"); },
       "invalid length 1, expected struct TaskBodyInput with 2 elements"},
      {"long array", [] { return value_error<TaskBodyInput>(R"(["x", null, 1])"); },
       "invalid length 3, expected fewer elements in array"},
      {"exact array, null optional", [] { return value_error<TaskBodyInput>(R"(["x", null])"); }, ""},
      {"bad element before the end", [] { return value_error<TaskBodyInput>(R"([1, null, 2])"); },
       "invalid type: integer `1`, expected a string"},
      {"one element record", [] { return value_error<OneField>("[]"); },
       "invalid length 0, expected struct OneField with 1 element"},
      {"missing field", [] { return value_error<TaskBodyInput>("{}"); }, "missing field `id`"},
      {"extra member ignored", [] { return value_error<TaskBodyInput>(R"({"id":"a","zzz":[1]})"); }, ""},
      {"required null", [] { return value_error<TaskBodyInput>(R"({"id":null})"); },
       "invalid type: null, expected a string"},
      // Members are read in the payload's (byte) order: bodyMd before id.
      {"first bad in key order", [] { return value_error<TaskBodyInput>(R"({"id":5,"bodyMd":6})"); },
       "invalid type: integer `6`, expected a string"},
      {"bad member before missing", [] { return value_error<TaskBodyInput>(R"({"bodyMd":6})"); },
       "invalid type: integer `6`, expected a string"},
      {"alias twice", [] { return value_error<WithAlias>(R"({"assigneeUserId":"a","assigneeIds":"b"})"); },
       "duplicate field `assigneeUserId`"},
      {"alias alone", [] { return value_error<WithAlias>(R"({"assigneeIds":"b"})"); }, ""},
      {"strict unknown", [] { return value_error<Strict>(R"({"a":1,"c":2})"); },
       "unknown field `c`, expected `a` or `b`"},
      {"nested error has no path", [] { return value_error<Nested>(R"({"body":{"id":1},"items":[],"extra":0})"); },
       "invalid type: integer `1`, expected a string"},
      {"list element", [] { return value_error<Nested>(R"({"body":["a",null],"items":[{"name":"x"},{}],"extra":0})"); },
       "missing field `name`"},
      {"list type", [] { return value_error<std::vector<std::string>>(R"("x")"); },
       "invalid type: string \"x\", expected a sequence"},
      {"default when absent", [] { return value_error<Defaulted>(R"({"id":"a"})"); }, ""},
      {"default when array ends", [] { return value_error<Defaulted>(R"(["a"])"); }, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.expected) << c.what;
  // The two default rows above prove only that the read succeeds; this proves that the value is
  // the supplied 7 and not the member's initial 0.
  EXPECT_EQ(from_value<Defaulted>(nlohmann::json::parse(R"(["a"])"))->version, 7);
}

TEST(JsonReader, EnumerationTexts) {
  // An enumeration is read from a string or from a map with exactly one key whose content is null.
  // The number of keys is judged first, then the name, and content other than null is refused as
  // "expected unit".
  const Case cases[] = {
      {"capital", [] { return value_error<Priority>(R"("High")"); },
       "unknown variant `High`, expected one of `low`, `medium`, `high`"},
      {"two values", [] { return value_error<Side>(R"("top")"); }, "unknown variant `top`, expected `left` or `right`"},
      {"null", [] { return value_error<Priority>("null"); }, "invalid type: null, expected string or map"},
      {"number", [] { return value_error<Priority>("5"); }, "invalid type: integer `5`, expected string or map"},
      {"empty map", [] { return value_error<Priority>("{}"); }, "invalid value: map, expected map with a single key"},
      {"two keys", [] { return value_error<Priority>(R"({"low":null,"high":null})"); },
       "invalid value: map, expected map with a single key"},
      {"map with unit", [] { return value_error<Side>(R"({"right":null})"); }, ""},
      {"map with content", [] { return value_error<Side>(R"({"right":true})"); },
       "invalid type: boolean `true`, expected unit"},
      {"map with unknown", [] { return value_error<Side>(R"({"Right":null})"); },
       "unknown variant `Right`, expected `left` or `right`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.expected) << c.what;
  // The map form must give the same value as the plain string "right" would, which the empty error
  // text above cannot show.
  EXPECT_EQ(*from_value<Side>(nlohmann::json::parse(R"({"right":null})")), Side::Right);
}

// from_text reads the source itself, so it can see repeated keys and add a position, which
// from_value cannot. Some faults are worded differently as well: an array that is too long is
// "trailing characters" here, but "invalid length 3" when read from a parsed value.
TEST(JsonReader, TextSourcePositionsAndRules) {
  // Columns count from 1, and a line break starts the next line. In `{"id":"a"} x` the x is the
  // 12th character, hence column 12. In `{"id":"a","id":"b"}` the duplicate is reported at column
  // 15, the colon after the second key. Empty input is at column 0, as no character was read.
  const Case cases[] = {
      {"empty", [] { auto r = from_text<TaskBodyInput>(""); return r ? "" : r.error(); },
       "EOF while parsing a value at line 1 column 0"},
      {"trailing", [] { auto r = from_text<TaskBodyInput>(R"({"id":"a"} x)"); return r ? "" : r.error(); },
       "trailing characters at line 1 column 12"},
      {"duplicate key", [] { auto r = from_text<TaskBodyInput>(R"({"id":"a","id":"b"})"); return r ? "" : r.error(); },
       "duplicate field `id` at line 1 column 15"},
      {"missing at end of object", [] { auto r = from_text<TaskBodyInput>("{\n}"); return r ? "" : r.error(); },
       "missing field `id` at line 2 column 1"},
      {"long array", [] { auto r = from_text<TaskBodyInput>(R"(["a",null,1])"); return r ? "" : r.error(); },
       "trailing characters at line 1 column 11"},
      {"trailing comma", [] { auto r = from_text<TaskBodyInput>(R"(["a",null,])"); return r ? "" : r.error(); },
       "trailing comma at line 1 column 11"},
      {"short array", [] { auto r = from_text<TaskBodyInput>(R"(["a"])"); return r ? "" : r.error(); },
       "invalid length 1, expected struct TaskBodyInput with 2 elements at line 1 column 5"},
      {"bad escape", [] { auto r = from_text<std::string>(R"("\q")"); return r ? "" : r.error(); },
       "invalid escape at line 1 column 3"},
      {"unterminated", [] { auto r = from_text<std::string>(R"("abc)"); return r ? "" : r.error(); },
       "EOF while parsing a string at line 1 column 4"},
      {"unknown key skipped deep",
       [] { auto r = from_text<OneField>(R"({"skip":{"a":[1,{"b":[]}]},"name":"n"})"); return r ? "" : r.error(); }, ""},
      {"whitespace after", [] { auto r = from_text<OneField>("{\"name\":\"n\"}  \n"); return r ? "" : r.error(); }, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.expected) << c.what;
}

TEST(JsonReader, NestingLimitCountsReadLevels) {
  // Builds `depth` opening brackets followed by as many closing ones: nested(2) is `[[]]`.
  auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
  };
  // 127 levels are the deepest that are read and 128 the first refused, so the two checks pin the
  // limit from both sides.
  EXPECT_TRUE(parse(nested(127)));
  const auto too_deep = parse(nested(128));
  ASSERT_FALSE(too_deep);
  // The first 24 characters are exactly the message; the position after it is left out of the
  // comparison.
  EXPECT_EQ(too_deep.error().substr(0, 24), "recursion limit exceeded");
  // Skipped values are not limited.
  EXPECT_TRUE(from_text<OneField>("{\"x\":" + nested(500) + ",\"name\":\"n\"}"));
}

TEST(JsonReader, NumbersFromText) {
  // A negative zero is accepted for an integer type and gives plain 0.
  EXPECT_EQ(*from_text<std::int64_t>("-0"), 0);
  // A leading zero may not be followed by another digit; column 2 is that digit.
  EXPECT_EQ(from_text<std::int64_t>("01").error(), "invalid number at line 1 column 2");
  // 1e400 is beyond the largest double, and is refused instead of becoming infinity.
  EXPECT_EQ(from_text<double>("1e400").error(), "number out of range at line 1 column 5");
  // The same wording as for a parsed value, with the position of the last of the 20 digits added.
  EXPECT_EQ(from_text<std::uint64_t>("18446744073709551616").error(),
            "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 20");
  EXPECT_DOUBLE_EQ(*from_text<double>("2.5e-3"), 0.0025);
}

// A request holds "fileBytes" arrays of byte values compactly for the upload
// records; every other reader, and the writer, sees the numbers they were.
TEST(JsonReader, CompactBytesReachOnlyByteLists) {
  // The keys are already in byte order and there is no whitespace, so writing the request back can
  // be compared with this text directly. "fileBytes" appears at several depths, once empty, and
  // with 0 and 255, the ends of the byte range.
  const std::string text =
      R"({"list":{"fileBytes":[4,5]},"upload":{"fileBytes":[0,7,255]},)"
      R"("wide":{"extra":{"a":[{"fileBytes":[3]}],"fileBytes":[]},"fileBytes":[1,2]}})";
  // The reference for the comparisons below: nlohmann's own parse holds ordinary arrays of
  // numbers. A binary value never equals such an array, so equality proves that the compact form
  // was turned back.
  const auto plain = nlohmann::json::parse(text);
  // The second argument selects the request reading that holds the bytes compactly. The call with
  // the text alone, at the end of this test, gives plain numbers.
  auto request = parse(text, {});
  ASSERT_TRUE(request) << request.error();
  nlohmann::json& root = request->get();
  // Makes sure the compact form is really in use. Without it the rest of the test would pass on
  // ordinary arrays and show nothing.
  ASSERT_TRUE(root["upload"]["fileBytes"].is_binary());

  // The checks on the whole tree stay ahead of the take_from_value calls, which are handed parts
  // of this same tree as non-const references.
  EXPECT_EQ(dump(*request), text);
  EXPECT_EQ(from_value<Value>(root)->get(), plain) << "a free value holds the numbers";
  // Elements can be read one by one as free values too: index 1 of `[4,5]` is the number 5.
  EXPECT_EQ(from_value<std::vector<Value>>(root["list"]["fileBytes"])->at(1).get(), 5);
  const auto wide = take_from_value<Wide>(root["wide"]);
  ASSERT_TRUE(wide) << wide.error();
  EXPECT_EQ(wide->file_bytes, (std::vector<std::int64_t>{1, 2}));
  // Covers the compact lists nested inside a free value, one within an array and one empty, which
  // must come back as `[]`.
  EXPECT_EQ(wide->extra.get(), plain["wide"]["extra"]);
  EXPECT_EQ(dump(wide->extra), R"({"a":[{"fileBytes":[3]}],"fileBytes":[]})");
  const auto upload = take_from_value<Upload>(root["upload"]);
  ASSERT_TRUE(upload) << upload.error();
  EXPECT_EQ(upload->file_bytes, (std::vector<std::uint8_t>{0, 7, 255}));

  // Texts that are not requests (stored rows, answers from the network)
  // read as any JSON reader reads them.
  EXPECT_EQ(parse(text)->get(), plain);
  EXPECT_EQ(from_text<Value>(text)->get(), plain);
}

}  // namespace
}  // namespace tovemar::json
