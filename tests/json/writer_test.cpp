// Writing: records in declared order, free values in byte order, numbers and
// strings as the interface reads them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/coerce.h"
#include "json/json.h"

namespace tovemar::json::writer_records {

// The member names are deliberately out of alphabetical order, so that declared order and sorted
// order give different texts.
struct Ordered {
  std::string zebra;
  std::optional<std::int64_t> apple;
  std::optional<std::string> left_out;
  Value free;
};
// omit_empty drops the key when the optional holds nothing. Without it, as for apple, the key is
// written with null.
TOVEMAR_RECORD(Ordered, field("zebra", &Ordered::zebra), field("apple", &Ordered::apple),
               field("leftOut", &Ordered::left_out).omit_empty(), field("free", &Ordered::free))

}  // namespace tovemar::json::writer_records

namespace tovemar::json {
namespace {

using writer_records::Ordered;

TEST(JsonWriter, RecordsInDeclaredOrderFreeValuesSorted) {
  // The free value is given with b before a and d before c; the expected text has both levels
  // sorted, while zebra still comes before apple.
  Ordered o{"z", std::nullopt, std::nullopt, Value(nlohmann::json::parse(R"({"b":1,"a":{"d":2,"c":3}})"))};
  EXPECT_EQ(*to_text(o), R"({"zebra":"z","apple":null,"free":{"a":{"c":3,"d":2},"b":1}})");
  o.left_out = "x";
  o.apple = -5;
  EXPECT_EQ(*to_text(o), R"({"zebra":"z","apple":-5,"leftOut":"x","free":{"a":{"c":3,"d":2},"b":1}})");
}

TEST(JsonWriter, Numbers) {
  struct Case {
    double in;
    std::string out;
  };
  // Whole doubles keep ".0" so that they read back as floating point. The rows lie on both sides
  // of the change of notation: 1e15 is written out and 1e16 is not, 0.0001 is written out and 1e-7
  // is not. Negative zero keeps its sign.
  const Case cases[] = {{1.0, "1.0"}, {0.1, "0.1"}, {1e16, "1e16"}, {1.5e16, "1.5e16"},
                        {1e15, "1000000000000000.0"}, {1e-7, "1e-7"}, {0.0001, "0.0001"}, {-0.0, "-0.0"}};
  for (const auto& c : cases) EXPECT_EQ(*to_text(c.in), c.out) << c.in;
  // JSON has no infinity, so null is written and the call still succeeds.
  EXPECT_EQ(*to_text(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(*to_text(std::uint64_t{18446744073709551615ULL}), "18446744073709551615");
}

// This form has no exponent where to_text would use one: 1e-7 becomes 0.0000001. The reader's
// errors show floats alike, with 1e3 as `1000.0`.
TEST(JsonWriter, FoundFloatsUseFixedNotation) {
  EXPECT_EQ(float_fixed_text(3.0), "3.0");
  EXPECT_EQ(float_fixed_text(1e3), "1000.0");
  EXPECT_EQ(float_fixed_text(300.5), "300.5");
  EXPECT_EQ(float_fixed_text(1e-7), "0.0000001");
  EXPECT_EQ(float_fixed_text(-2.5), "-2.5");
}

TEST(JsonWriter, StringsAndInvalidUtf8) {
  EXPECT_EQ(*to_text(std::string("\u00e5\"\\\n\x1f/")), "\"\u00e5\\\"\\\\\\n\\u001f/\"");
  // The index counts bytes from 0: o is 0, k is 1, and the bad byte is 2.
  const auto bad = to_text(std::string("ok\xff"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid UTF-8 byte at index 2: 0xFF");
}

// Runs of plain bytes are copied whole between escapes; a sequence that is not
// UTF-8 anywhere in the text (even after escapes were written) leaves the
// buffer as it was.
TEST(JsonWriter, QuotingRunsAndRefusals) {
  struct Case {
    std::string in;
    std::optional<std::string> out;  // none: refused
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\"", R"("\"")"},
      {"a\"b\\c\td\x01", R"("a\"b\\c\td\u0001")"},
      {"\x7f\u00e5\u20ac\U0001F600x", "\"\x7f\u00e5\u20ac\U0001F600x\""},
      {"ends with escape\n", R"("ends with escape\n")"},
      {"a\nb\xc3", std::nullopt},           // cut sequence at the end
      {"\n\xed\xa0\x80", std::nullopt},     // a surrogate
      {"\xc0\xaf", std::nullopt},           // overlong
      {"\xf4\x90\x80\x80", std::nullopt},   // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    // The existing content shows both that quoting appends and that a refusal takes back
    // everything it added, leaving exactly "prefix:".
    std::string buffer = "prefix:";
    const bool ok = append_quoted(buffer, c.in);
    EXPECT_EQ(ok, c.out.has_value()) << c.in;
    EXPECT_EQ(buffer, "prefix:" + c.out.value_or("")) << c.in;
  }
}

// A writer given a buffer appends to what it holds.
TEST(JsonWriter, WritesIntoTheCallersBuffer) {
  std::string line = R"({"result":)";
  Writer w(line);
  // The lowest 64-bit value is written as a subtraction because 9223372036854775808 alone does not
  // fit a signed literal.
  JsonTraits<std::vector<std::int64_t>>::write(w, {-9223372036854775807LL - 1, 0, 42});
  ASSERT_TRUE(w.ok());
  line += '}';
  EXPECT_EQ(line, R"({"result":[-9223372036854775808,0,42]})");
}

TEST(JsonWriter, PrettyForm) {
  const Value v(nlohmann::json::parse(R"({"b":[],"a":{},"c":[1,{"x":null}]})"));
  // Empty containers stay on one line, others indent by two spaces a level, and keys are sorted.
  EXPECT_EQ(*to_pretty_text(v), "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": [\n    1,\n    {\n      \"x\": null\n    }\n  ]\n}");
}

TEST(JsonCoerce, LenientReadings) {
  // The plain integer reading takes an integer or a string of digits with no spaces around it. The
  // lenient one also trims, and reads a timestamp as milliseconds since 1970, so one second past
  // gives 1000. Neither takes 42.0. A string list that cannot be read is empty, not an error.
  auto j = [](const char* t) { return nlohmann::json::parse(t); };
  EXPECT_EQ(value_as_i64(j("42")), 42);
  EXPECT_EQ(value_as_i64(j("\"-7\"")), -7);
  EXPECT_EQ(value_as_i64(j("\" 42 \"")), std::nullopt);
  EXPECT_EQ(value_as_i64(j("42.0")), std::nullopt);
  EXPECT_EQ(value_as_i64(j("9223372036854775808")), std::nullopt);
  EXPECT_EQ(value_as_i64(j("\"+\"")), std::nullopt);
  EXPECT_EQ(value_as_i64_lenient(j("\" 42 \"")), 42);
  EXPECT_EQ(value_as_i64_lenient(j("42.0")), std::nullopt);
  EXPECT_EQ(value_as_i64_lenient(j("\"1970-01-01T00:00:01Z\"")), 1000);
  EXPECT_EQ(value_as_bool(j("2")), true);
  EXPECT_EQ(value_as_bool(j("0.0")), false);
  EXPECT_EQ(value_as_bool(j("18446744073709551615")), false);
  EXPECT_EQ(value_as_bool(j("\"TRUE\"")), std::nullopt);
  EXPECT_EQ(value_as_bool(j("\"1\"")), true);
  EXPECT_EQ(value_as_bool(j("\"42\"")), std::nullopt);
  EXPECT_EQ(parse_json_string_list("[1,2]"), std::vector<std::string>{});
  EXPECT_EQ(parse_json_string_list("null"), std::vector<std::string>{});
  EXPECT_EQ(parse_json_string_list("  [\"a\"]  "), std::vector<std::string>{"a"});
  EXPECT_EQ(parse_json_string_list("[\"a\"] x"), std::vector<std::string>{});
}

}  // namespace
}  // namespace tovemar::json
