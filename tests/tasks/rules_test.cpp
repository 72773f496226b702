// Pure task rules: status reading, shape rules, input records, the checkbox
// key, checklist lines, action point tokens and the next date of a series.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "features/tasks/checklist.h"
#include "features/tasks/recurrence.h"
#include "features/tasks/task_inputs.h"
#include "features/tasks/work_items.h"
#include "json/json.h"
#include "support/sqlite_helpers.h"
#include "util/time.h"

namespace tovemar::tasks {
namespace {

// Command payloads arrive parsed; records are read from the value.
template <class T>
Result<T> read(const std::string& text) {
  // Malformed JSON makes parse throw, so a typo in a case's text fails the test as an exception.
  // The Result reports just what the record reader refused.
  return json::from_value<T>(nlohmann::json::parse(text));
}

// With both completion flags false the text decides. It is trimmed and lowercased first, then
// checked against the statuses the item type allows, so refusals quote the cleaned text: " Blocked
// " is reported as 'blocked'.
TEST(TasksRules, StatusTextsPerItemType) {
  struct Case {
    WorkItemType type;
    std::optional<std::string> text;
    std::string expected;  // status text or the error
  };
  // "ON HOLD" with a space reads as on_hold for an Epic, while "onhold" is not a status here,
  // although TaskStatusInput accepts it below. Blank or absent text means new, and "normal" and
  // "completed" are read as new and done.
  const Case cases[] = {
      {WorkItemType::Task, " Blocked ", "blocked"},
      {WorkItemType::Todo, " Blocked ", "Status 'blocked' is not allowed for todo."},
      {WorkItemType::Epic, "ON HOLD", "on_hold"},
      {WorkItemType::Task, "ON HOLD", "Status 'on hold' is not allowed for task."},
      {WorkItemType::Epic, "onhold", "Invalid work item status."},
      {WorkItemType::Epic, "waiting", "Status 'waiting' is not allowed for epic."},
      {WorkItemType::Todo, "normal", "new"},
      {WorkItemType::Epic, " COMPLETED ", "done"},
      {WorkItemType::Task, "   ", "new"},
      {WorkItemType::Task, std::nullopt, "new"},
      {WorkItemType::Todo, "ongoing", "ongoing"},
  };
  for (const auto& c : cases) {
    const auto got = parse_work_item_status(c.type, c.text, false, false);
    // One string column covers both outcomes: the status text when parsing succeeds, otherwise the
    // error.
    EXPECT_EQ(got ? std::string(json::enum_text(*got)) : got.error(), c.expected) << c.text.value_or("<none>");
  }
  // Either completion flag wins over any text.
  EXPECT_EQ(*parse_work_item_status(WorkItemType::Task, "garbage", true, false), TaskStatus::Done);
  EXPECT_EQ(*parse_work_item_status(WorkItemType::Todo, "blocked", false, true), TaskStatus::Done);
}

TEST(TasksRules, ShapeRulesStopAtTheFirstRefusal) {
  using V = WorkItemVisibility;
  EXPECT_EQ(validate_work_item_fields(WorkItemType::Todo, V::Shared, true, false, true, true).error(),
            "ToDo cannot have an assignee.");
  EXPECT_EQ(validate_work_item_fields(WorkItemType::Epic, V::Private, true, true, false, false).error(),
            "Epic cannot have a start date.");
  EXPECT_EQ(*validate_work_item_fields(WorkItemType::Epic, V::Private, false, false, false, true), V::Shared);
  EXPECT_EQ(*validate_work_item_fields(WorkItemType::Todo, V::Private, false, true, false, false), V::Private);
  EXPECT_EQ(check_due_not_before_start("2024-03-02", "2024-03-01").error(), "Due date cannot be before start date.");
  // Equal dates pass, and without a start date there is nothing to compare. Just a due date
  // earlier than the start is refused.
  EXPECT_TRUE(check_due_not_before_start("2024-03-02", "2024-03-02"));
  EXPECT_TRUE(check_due_not_before_start(std::nullopt, "2024-03-01"));
  // A blank assignee becomes an empty JSON array, not an array holding a blank string. Quotes
  // inside an id are escaped.
  EXPECT_EQ(assignee_ids_json("   "), "[]");
  EXPECT_EQ(assignee_ids_json("a\"b"), R"(["a\"b"])");
  // The first spelling wins and the order is kept, so "Work" survives and the two later variants
  // go.
  EXPECT_EQ(dedupe_strings_ignoring_ascii_case({"Work", "WORK", "work", "home"}),
            (std::vector<std::string>{"Work", "home"}));
}

TEST(TasksRules, InputRecordsAcceptTheirForms) {
  struct Case {
    std::string json;
    std::string expected;  // "ok" or the reader's error (as a substring)
  };
  // A record may come as an object or as an array in field order. The object may leave out
  // focusRank, but the array needs exactly two elements, so a missing rank has to be written as
  // null. The float 2.0 is refused even though its value is whole.
  const Case focus[] = {
      {R"({"id":"a"})", "ok"},
      {R"(["a", null])", "ok"},
      {R"(["a"])", "invalid length 1, expected struct TaskFocusInput with 2 elements"},
      {R"(["a", 1, 2])", "fewer elements in array"},
      {R"({"id":"a","focusRank":2.0})", "expected i64"},
      {R"({"focusRank":1})", "missing field `id`"},
  };
  for (const auto& c : focus) {
    const auto r = read<TaskFocusInput>(c.json);
    if (c.expected == "ok") {
      EXPECT_TRUE(r) << c.json << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_NE(r.error().find(c.expected), std::string::npos) << r.error();
    }
  }
  const auto onhold = read<TaskStatusInput>(R"({"taskId":"t","status":"onhold"})");
  ASSERT_TRUE(onhold);
  EXPECT_EQ(onhold->status, TaskStatus::OnHold);
  // Variant names are matched with their case, unlike the free text that parse_work_item_status
  // reads.
  const auto wrong = read<TaskStatusInput>(R"({"taskId":"t","status":"On_Hold"})");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("unknown variant `On_Hold`, expected one of `new`, `ongoing`, `waiting`, `blocked`, "
                               "`done`, `on_hold`, `onhold`"),
            std::string::npos)
      << wrong.error();
  // A record written back names on_hold, never the alias.
  EXPECT_EQ(*json::to_text(TaskStatusInput{"t", TaskStatus::OnHold}), R"({"taskId":"t","status":"on_hold"})");
}

TEST(TasksRules, AssigneeIsReadLeniently) {
  struct Case {
    std::string json;
    std::optional<std::string> assignee;
  };
  // From assigneeIds the first entry that is not blank is taken and trimmed, here "u1" after an
  // empty one. Numbers and booleans turn into their text, while blanks, objects and null mean no
  // assignee instead of an error.
  const Case cases[] = {
      {R"({"title":"t","assigneeIds":[""," u1 ","u2"]})", "u1"},
      {R"({"title":"t","assigneeUserId":"   "})", std::nullopt},
      {R"({"title":"t","assigneeUserId":42})", "42"},
      {R"({"title":"t","assigneeUserId":true})", "true"},
      {R"({"title":"t","assigneeUserId":{"a":1}})", std::nullopt},
      {R"({"title":"t","assigneeUserId":null})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = read<TaskCreateInput>(c.json);
    ASSERT_TRUE(r) << c.json << ": " << r.error();
    EXPECT_EQ(r->assignee_user_id, c.assignee) << c.json;
  }
  // Both names fill the same field, so sending them together counts as a duplicate and neither
  // value wins.
  const auto both = read<TaskCreateInput>(R"({"title":"t","assigneeUserId":"a","assigneeIds":["b"]})");
  ASSERT_FALSE(both);
  EXPECT_NE(both.error().find("duplicate field `assigneeUserId`"), std::string::npos) << both.error();
}

TEST(TasksRules, CheckboxKeyIsTheStoredFormat) {
  struct Case {
    std::string source;
    std::string key;
  };
  // The hash input is the source followed by one 0xFF byte.
  const Case cases[] = {
      {"abc", "ef09e0f4895a251d"},
      {"", "30406ea523c53def"},
      {"n1|0|Buy milk", "d7e91e064f0e4b67"},
      {"n1|1|b", "7b664acda13569e9"},
      {"n1|3|Tight", "e1659f2364a88a8d"},
  };
  for (const auto& c : cases) {
    // The key is 16 lowercase hex digits, padded with zeros on the left. Changing the hash or the
    // format would cut the link between stored keys and their checklist lines.
    EXPECT_EQ(fmt::format("{:016x}", siphash13_zero_key(c.source + '\xff')), c.key) << c.source;
  }
  // The no-break space and the tab are trimmed before hashing, so the source is "n1|0|Buy milk"
  // and the key equals the one in the table above.
  EXPECT_EQ(compute_checkbox_key("n1", 0, " \u00a0Buy milk\t"), "d7e91e064f0e4b67");
  // Line index and note id are part of the key, so the same text on another line or in another
  // note gets a key of its own.
  EXPECT_NE(compute_checkbox_key("n1", 0, "Buy milk"), compute_checkbox_key("n1", 1, "Buy milk"));
  EXPECT_NE(compute_checkbox_key("n1", 0, "Buy milk"), compute_checkbox_key("n2", 0, "Buy milk"));
}

TEST(TasksRules, ChecklistLines) {
  struct Case {
    std::string line;
    std::optional<std::string> title;
    bool checked = false;
  };
  // A numbered marker may touch the box, as in "1.[ ] Tight", but a dash needs a plain space
  // before it: "-[ ] x" and a dash followed by a tab are both refused. A box without a title gives
  // no item.
  const Case cases[] = {
      {"- [ ] Buy milk", "Buy milk"},
      {"* [x] Done", "Done", true},
      {"12. [X] Ship it", "Ship it", true},
      {"1.[ ] Tight", "Tight"},
      {"1.\t[ ] Tab", "Tab"},
      {"   - [ ]   Indented   ", "Indented"},
      {"\u3000- [ ] Wide", "Wide"},
      {"- [ ]x", "x"},
      {"- [ ]", std::nullopt},
      {"- [ ]    ", std::nullopt},
      {"1) [ ] x", std::nullopt},
      {"+ [ ] x", std::nullopt},
      {"-[ ] x", std::nullopt},
      {"[ ] x", std::nullopt},
      {"-\t[ ] x", std::nullopt},
      {"- [ x] a", std::nullopt},
      {"- [y] a", std::nullopt},
      {"- [] a", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto item = parse_checklist_line(4, c.line);
    // This must stop the test on a mismatch, because the title of the case is dereferenced below
    // whenever an item was parsed.
    ASSERT_EQ(item.has_value(), c.title.has_value()) << c.line;
    if (item) {
      EXPECT_EQ(item->title, *c.title);
      EXPECT_EQ(item->checked, c.checked);
      EXPECT_EQ(item->line_index, 4u);
    }
  }
  // Indexes count every line of the text, blank ones included: "a" is 0, b is 1, the empty line is
  // 2 and c is 3. A carriage return at a line's end does not reach the title.
  const auto items = collect_checklist_items("a\r\n- [ ] b\r\n\n- [ ] c\r");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], (ChecklistItem{"b", 1, false}));
  EXPECT_EQ(items[1], (ChecklistItem{"c", 3, false}));
  EXPECT_TRUE(collect_checklist_items("").empty());
}

TEST(TasksRules, ActionPointTokens) {
  // "@tomorrow" counts from the date passed in, so 31 December 2024 gives 1 January 2025. The tags
  // differ only in case and collapse to the first spelling, and "!H" works like "!h".
  const auto line = read_action_point_tokens({"Call supplier @tomorrow #Work #work !H", 2, false}, "2024-12-31");
  EXPECT_EQ(line.title, "Call supplier");
  EXPECT_EQ(line.due_date, "2025-01-01");
  EXPECT_EQ(line.tags, (std::vector<std::string>{"Work"}));
  EXPECT_EQ(line.priority, TaskPriority::High);
  EXPECT_EQ(line.line_index, 2u);

  // 30 February does not exist, so the token is not consumed: it stays in the title and no due
  // date is set.
  const auto bad_date = read_action_point_tokens({"@due(2024-02-30)", 0, false}, "2024-01-01");
  EXPECT_EQ(bad_date.title, "@due(2024-02-30)");
  EXPECT_FALSE(bad_date.due_date);

  // The last token of a kind wins, so "@today" replaces the March date and "!m" replaces "!l".
  // "#?!" is no valid tag and stays in the title.
  const auto later_wins = read_action_point_tokens({"Pay rent @due(2025-3-1) !l #?! @today !m", 0, true},
                                                   "2024-06-01");
  EXPECT_EQ(later_wins.title, "Pay rent #?!");
  EXPECT_EQ(later_wins.due_date, "2024-06-01");
  EXPECT_EQ(later_wins.priority, TaskPriority::Medium);
  EXPECT_TRUE(later_wins.tags.empty());
  EXPECT_TRUE(later_wins.checked);

  // Removing the tokens would leave an empty title, so the raw line is kept as the title while its
  // tag is still read.
  const auto tokens_only = read_action_point_tokens({"#home !h", 0, false}, "2024-06-01");
  EXPECT_EQ(tokens_only.title, "#home !h");
  EXPECT_EQ(tokens_only.tags, (std::vector<std::string>{"home"}));
}

TEST(TasksRules, NextOccurrenceDates) {
  using time::CivilDate;
  struct Case {
    RecurrenceRule rule;
    std::int64_t interval;
    std::optional<std::string> weekdays;
    CivilDate base;
    CivilDate anchor;
    std::optional<CivilDate> next;
  };
  // Weeks are counted from the anchor's week: with base 1 March and anchor Wednesday 20 March, the
  // Mondays 4 and 11 March are passed over and the 18th is chosen. The Weekdays rule ignores the
  // interval, so Friday 8 March leads to Monday the 11th. Months clamp to their last day, 31
  // January 2023 giving 28 February.
  const Case cases[] = {
      {RecurrenceRule::Weekly, 1, "MON,THU", {2024, 3, 5}, {2024, 3, 5}, CivilDate{2024, 3, 7}},
      {RecurrenceRule::Weekly, 2, "MON", {2024, 3, 4}, {2024, 3, 4}, CivilDate{2024, 3, 18}},
      {RecurrenceRule::Weekly, 200, "MON", {2024, 3, 4}, {2024, 3, 4}, CivilDate{2028, 1, 3}},
      {RecurrenceRule::Weekly, 2, std::nullopt, {2024, 3, 4}, {2024, 3, 4}, CivilDate{2024, 3, 18}},
      {RecurrenceRule::Weekly, 1, "mon , x", {2024, 3, 1}, {2024, 3, 20}, CivilDate{2024, 3, 18}},
      {RecurrenceRule::Weekdays, 9, std::nullopt, {2024, 3, 8}, {2024, 3, 8}, CivilDate{2024, 3, 11}},
      {RecurrenceRule::Weekdays, 1, std::nullopt, {2024, 3, 6}, {2024, 3, 6}, CivilDate{2024, 3, 7}},
      {RecurrenceRule::Monthly, 1, std::nullopt, {2023, 1, 31}, {2023, 1, 31}, CivilDate{2023, 2, 28}},
      {RecurrenceRule::Monthly, 13, std::nullopt, {2023, 12, 31}, {2023, 12, 31}, CivilDate{2025, 1, 31}},
      {RecurrenceRule::Daily, 3, std::nullopt, {2024, 2, 27}, {2024, 2, 27}, CivilDate{2024, 3, 1}},
      // Past the calendar: none instead of a wrapped or undefined date.
      {RecurrenceRule::Daily, INT64_MAX, std::nullopt, {2024, 1, 1}, {2024, 1, 1}, std::nullopt},
      {RecurrenceRule::Daily, 3'000'000, std::nullopt, {2024, 1, 1}, {2024, 1, 1}, std::nullopt},
      {RecurrenceRule::Monthly, INT64_MAX, std::nullopt, {2024, 1, 1}, {2024, 1, 1}, std::nullopt},
      {RecurrenceRule::Weekly, INT64_MAX / 2, std::nullopt, {2024, 1, 1}, {2024, 1, 1}, std::nullopt},
      {RecurrenceRule::Daily, 1, std::nullopt, {9999, 12, 31}, {9999, 12, 31}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_occurrence_date(c.rule, c.interval, c.weekdays, c.base, c.anchor), c.next)
        << json::enum_text(c.rule) << " " << c.interval << " " << time::format_date(c.base);
  }
  // The list comes out in week order without duplicates, whatever the input order. Unknown names
  // are dropped, and if none is left the result is empty, as with the full name "Monday".
  EXPECT_EQ(normalize_weekday_list({"fri", " mon ", "MON", "noday"}), "MON,FRI");
  EXPECT_FALSE(normalize_weekday_list({"Monday", "M"}));
}

}  // namespace
}  // namespace tovemar::tasks
