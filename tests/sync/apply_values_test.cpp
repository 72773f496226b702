// The readings shared by the appliers of pulled changes: deletion times,
// tags patches and their merge, tag reference resolution.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/sqlite_helpers.h"
#include "sync_apply/apply_values.h"
#include "util/time.h"

namespace tovemar::sync {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

// A null reads as not deleted, while a value that can't be read falls back to the current time, so
// the change still counts as a deletion. Numeric strings must match exactly: "86400000" is taken
// as milliseconds, but the same digits after a space fall back. The +01:00 case is 01:00 local,
// hence midnight UTC on 2 January, 24 * 60 * 60 * 1000 = 86400000.
TEST(SyncApplyValues, DeletionTimeReadings) {
  // Works as a marker only while no case expects a real -1; the negative reading is therefore
  // tested with -5.
  constexpr std::int64_t kNow = -1;  // stands for "the current time"
  const std::vector<std::pair<json, std::optional<std::int64_t>>> cases = {
      {nullptr, std::nullopt},
      {86400000, 86400000},
      {"86400000", 86400000},
      {"-5", -5},
      {" 86400000", kNow},
      {"1970-01-02T00:00:00Z", 86400000},
      {"1970-01-02T01:00:00+01:00", 86400000},
      {true, kNow},
      {"someday", kNow},
      {1.5, kNow},
      {json::object(), kNow},
      {json::array(), kNow},
  };
  for (const auto& [input, expected] : cases) {
    // Taken before the call, so a fallback reading can be checked as no earlier than this.
    const auto before = time::now_millis();
    const auto got = sync_apply::parse_pulled_deleted_at(input);
    // An empty expectation never equals kNow, so the null case goes to the exact comparison below.
    if (expected == kNow) {
      ASSERT_TRUE(got) << input.dump();
      EXPECT_GE(*got, before) << input.dump();
    } else {
      EXPECT_EQ(got, expected) << input.dump();
    }
  }
}

// An outer nullopt means the patch is refused, which differs from an accepted patch with two empty
// lists. Objects may omit either key and carry unknown ones; arrays are positional, add then
// remove, with at most two lists. A key that is present must hold a list of strings, so null is
// refused where absence is not.
TEST(SyncApplyValues, TagsPatchForms) {
  const std::vector<std::pair<json, std::optional<std::pair<Strings, Strings>>>> cases = {
      {json::parse(R"({"add":["a"],"remove":["b"],"other":5})"), std::pair{Strings{"a"}, Strings{"b"}}},
      {json::parse(R"({"add":["a"]})"), std::pair{Strings{"a"}, Strings{}}},
      {json::parse(R"({})"), std::pair{Strings{}, Strings{}}},
      {json::parse(R"([["a"],["b"]])"), std::pair{Strings{"a"}, Strings{"b"}}},
      {json::parse(R"([["a"]])"), std::pair{Strings{"a"}, Strings{}}},
      {json::parse(R"([])"), std::pair{Strings{}, Strings{}}},
      {json::parse(R"(["a","b"])"), std::nullopt},
      {json::parse(R"([[],[],[]])"), std::nullopt},
      {json::parse(R"({"add":null})"), std::nullopt},
      {json::parse(R"({"add":[1]})"), std::nullopt},
      {json::parse(R"({"remove":"x"})"), std::nullopt},
      {nullptr, std::nullopt},
      {"a", std::nullopt},
      {3, std::nullopt},
  };
  for (const auto& [input, expected] : cases) {
    const auto got = sync_apply::deserialize_sync_tags_patch(input);
    // Presence must agree first: the block below dereferences expected whenever got holds a patch.
    ASSERT_EQ(got.has_value(), expected.has_value()) << input.dump();
    if (got) {
      EXPECT_EQ(got->add, expected->first) << input.dump();
      EXPECT_EQ(got->remove, expected->second) << input.dump();
    }
  }
}

TEST(SyncApplyValues, TagsPatchMergeRemovesBeforeAdding) {
  // The patch lists add first, then remove. Removal takes out "x" and the addition puts it back;
  // in the opposite order the result would be empty.
  EXPECT_EQ(sync_apply::apply_tags_patch_to_list({"x"}, {{"x"}, {"x"}}), Strings{"x"});
  EXPECT_EQ(sync_apply::apply_tags_patch_to_list({}, {{"x"}, {"x"}}), Strings{"x"});
  // Existing entries are trimmed, but duplicates among them survive the merge.
  EXPECT_EQ(sync_apply::apply_tags_patch_to_list({" a ", "b", "b"}, {{"c"}, {}}), (Strings{"a", "b", "b", "c"}));
  // Removing "a" leaves "c", and additions go to the end, giving "c", "b".
  EXPECT_EQ(sync_apply::apply_tags_patch_to_list({"a", "c"}, {{"b"}, {"a"}}), (Strings{"c", "b"}));
  EXPECT_EQ(sync_apply::apply_tags_patch_to_list({"", "  "}, {}), Strings{});
}

TEST(SyncApplyValues, TextAndListReadings) {
  EXPECT_EQ(sync_apply::json_value_as_text(false), "false");
  // Scalars become text untrimmed; null and containers have no text.
  EXPECT_EQ(sync_apply::json_value_as_text(12), "12");
  EXPECT_EQ(sync_apply::json_value_as_text(" x "), " x ");
  EXPECT_EQ(sync_apply::json_value_as_text(nullptr), std::nullopt);
  EXPECT_EQ(sync_apply::json_value_as_text(json::array()), std::nullopt);
  // List entries are trimmed, scalars turned into text, and null or blank entries dropped.
  EXPECT_EQ(sync_apply::json_string_list_or_empty(json::parse(R"([" a", 5, null, true, ""])")), (Strings{"a", "5", "true"}));
  EXPECT_EQ(sync_apply::json_string_list_or_empty("a"), Strings{});
  // Blank entries are passed over until one has text. A bare scalar is read as if it were the only
  // entry.
  EXPECT_EQ(sync_apply::first_trimmed_string_in_array(json::parse(R"(["", " u1 ", "u2"])")), "u1");
  EXPECT_EQ(sync_apply::first_trimmed_string_in_array("   "), std::nullopt);
  EXPECT_EQ(sync_apply::first_trimmed_string_in_array(7), "7");
  EXPECT_EQ(sync_apply::first_trimmed_string_in_array(nullptr), std::nullopt);
}

class SyncApplyTagRefs : public testing::PreparedDatabaseTest {};

TEST_F(SyncApplyTagRefs, LiveTagsOfTheWorkspaceResolveToTheirNames) {
  // Needs letters in it, because the uppercase variant below would otherwise be the same id.
  const std::string live = "abcdef11-1111-4111-8111-111111111111";
  const std::string gone = "22222222-2222-4222-8222-222222222222";
  const std::string other = "33333333-3333-4333-8333-333333333333";
  testing::exec_sql(conn_, "INSERT INTO tags(id, workspace_id, name, created_at, updated_at, deleted_at) VALUES "
                           "('" + live + "', 'w', 'Red', 1, 1, NULL), ('" + gone + "', 'w', 'Old', 1, 1, 5), ('" +
                               other + "', 'v', 'Blue', 1, 1, NULL)");
  std::string upper = live;
  // std::toupper is undefined for negative char values, hence the cast to unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The padded live id is trimmed and becomes "Red"; " a " and "a" collapse into one, and the
  // blank is dropped. The uppercase, deleted and other-workspace ids find no live tag in "w" and
  // pass through unchanged. The final "Red" disappears because duplicates are judged on the
  // resolved names.
  const auto resolved = sync_apply::resolve_pulled_tag_refs(conn_, "w", {" " + live + " ", " a ", "a", "", upper, gone, other, "Red"});
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(*resolved, (Strings{"Red", "a", upper, gone, other}));

  // Dropping the table makes the lookup itself fail, which must surface as an error and not as an
  // unresolved id passing through. It comes last because it destroys the rows used above.
  testing::exec_sql(conn_, "DROP TABLE tags");
  const auto failed = sync_apply::resolve_pulled_tag_refs(conn_, "w", {live});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "DB tag lookup by id failed: no such table: tags");
}

}  // namespace
}  // namespace tovemar::sync
