// When two action points count as the same, and how a stored list reads.
#include <gtest/gtest.h>

#include "json/json.h"
#include "features/transcription/store/action_points.h"

namespace tovemar::transcription {
namespace {

using Point = TranscriptionActionPointRecord;

TEST(TranscriptionActionPoints, MatchComparesIdsExactlyAndFoldsTextAndOwner) {
  const Point base{"p1", "Send the Report", std::nullopt, std::nullopt};
  struct Case {
    Point other;
    bool same;
    const char* why;
  };
  // Each row that must not match departs from the base in one respect only, so a failure points to
  // the single rule that broke.
  const Case cases[] = {
      {{"p1", "  send the report\u00a0", std::nullopt, std::nullopt}, true, "case and Unicode blanks at the ends"},
      {{"p1", "SEND THE REPORT", std::string("  "), std::string("t9")}, true, "blank owner, created task ignored"},
      {{"P1", "Send the Report", std::nullopt, std::nullopt}, false, "ids differ in case"},
      {{"p1", "Send the  Report", std::nullopt, std::nullopt}, false, "inner white space counts"},
      {{"p1", "Send the Report", std::string("Ann"), std::nullopt}, false, "an owner against none"},
  };
  // A mismatch does not stop the loop, so one run reports every broken rule with its reason.
  for (const auto& c : cases) EXPECT_EQ(transcription_action_points_match(base, c.other), c.same) << c.why;
  // Lower-casing is Unicode's, not ASCII's.
  EXPECT_TRUE(transcription_action_points_match({"p", "\u00c4RGER \u0130", std::string("\u00d8ST"), std::nullopt},
                                                {"p", "\u00e4rger i\u0307", std::string("\u00f8st"), std::nullopt}));
}

TEST(TranscriptionActionPoints, StoredListsReadOrComeOutEmpty) {
  // An entry may be an object, where absent keys read as no value, or an array read by position as
  // id, text, owner, created task: the null third element gives no owner and "t1" lands in the
  // task.
  EXPECT_EQ(action_points_from_stored(R"([{"id":"a","text":"A"},["b","B",null,"t1"]])"),
            (std::vector<Point>{{"a", "A", std::nullopt, std::nullopt}, {"b", "B", std::nullopt, std::string("t1")}}));
  // The fourth element is not optional in the array form, whereas an object may leave out its last
  // two keys.
  for (const char* bad : {"", "{}", "[{\"id\":\"a\"}]", "[1]", "[] x", "[[\"a\",\"A\",null]]"}) {
    EXPECT_TRUE(action_points_from_stored(bad).empty()) << bad;
  }
  // The exact text pins key order and explicit nulls, so writing differs from the shorter object
  // accepted above.
  EXPECT_EQ(*json::to_text(std::vector<Point>{{"a", "A", std::nullopt, std::nullopt}}),
            R"([{"id":"a","text":"A","ownerHint":null,"createdTaskId":null}])");
}

}  // namespace
}  // namespace tovemar::transcription
