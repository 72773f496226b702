// Checklist lines of a note's Markdown, the checkbox key that names one line
// of one note (a stored format: keys already stored must keep matching), and
// the inline tokens of an action point.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/tasks/task_record.h"

namespace tovemar::tasks {

struct ChecklistItem {
  std::string title;  // trimmed, never empty
  std::uint64_t line_index = 0;
  bool checked = false;
  friend bool operator==(const ChecklistItem&, const ChecklistItem&) = default;
};

// SipHash-1-3 under the all-zero key.
std::uint64_t siphash13_zero_key(std::string_view bytes);

// 16 lower-case hex digits of the hash of "<note id>|<line>|<trimmed title>"
// followed by one 0xFF byte.
std::string compute_checkbox_key(std::string_view note_id, std::uint64_t line_index, std::string_view title);

std::optional<ChecklistItem> parse_checklist_line(std::uint64_t line_index, std::string_view line);
// Lines cut at LF (one CR before it dropped), numbered from 0, every line
// counting; an empty text after the last LF is no line.
std::vector<ChecklistItem> collect_checklist_items(std::string_view body);

struct ActionPointLine {
  std::string title;
  std::vector<std::string> tags;
  std::optional<std::string> due_date;
  std::optional<TaskPriority> priority;
  std::uint64_t line_index = 0;
  bool checked = false;
  friend bool operator==(const ActionPointLine&, const ActionPointLine&) = default;
};

// Takes "@today", "@tomorrow", "@due(Y-M-D)", "#tag" and "!h/!m/!l" out of
// the title; later date and priority tokens win; a line of tokens only keeps
// its whole title. `today` is the local "%Y-%m-%d" date.
ActionPointLine read_action_point_tokens(const ChecklistItem& item, std::string_view today);

}  // namespace tovemar::tasks
