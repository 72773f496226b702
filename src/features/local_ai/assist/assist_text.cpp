/*
 * Turns raw text into the pieces that assistance prompts are built from, and checks answers
 * against what went in. Sentence cutting and the request test work on plain messages, while the
 * block and line builders lay out context and recipients for a prompt. Hidden items go into the
 * context block with a paraphrase note, and their long words are also collected as markers, which
 * a substring filter can look for in an answer. Both steps share one hidden test, so they agree on
 * which items count. Nothing is kept between calls.
 */
#include "features/local_ai/assist/assist_text.h"

#include <algorithm>
#include <array>

#include "util/text.h"

namespace tovemar::local_ai {

namespace {

// Matched against lower-cased text, so entries must be lower case. The array size must equal the
// number of entries: a spare slot would hold an empty view, which is found in every string and
// would make every message match.
constexpr std::array<std::string_view, 18> kWorkspaceRequestKeywords = {
    "task",     "note",     "todo",   "project", "update",  "summary",     "weekly",    "meeting",  "workspace",
    "plan",     "deadline", "schedule", "review", "draft", "suggest", "action item", "follow up", "follow-up"};

// Bytes of non-ASCII letters fall in none of these ranges, so such a letter ends a word.
bool is_marker_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '@' ||
         c == '_';
}

}  // namespace

// "Send it. Now?! Ok" gives "Send it", "Now" and "Ok"; the gap between "?" and "!" is empty and
// does not use up max_count. A dot inside a number cuts too: "3.50" becomes "3" and "50".
std::vector<std::string> collect_sentences(std::string_view text, std::size_t max_count) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // After a final mark, start equals text.size(); substr still accepts that position and yields an
  // empty piece, and the missing mark then ends the loop.
  while (out.size() < max_count && start <= text.size()) {
    const auto end = text.find_first_of(".!?", start);
    const auto piece = text::trim(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::vector<std::string> split_sentences(std::string_view text, std::size_t max_count) {
  std::string flat;
  flat.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Dropping "\r" only before "\n" makes the pair one blank; a lone "\r" stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    flat.push_back(text[i] == '\n' ? ' ' : text[i]);
  }
  return collect_sentences(flat, max_count);
}

// Any one of the three signs is enough. An item without a visibility counts as "workspace" and so
// is not hidden by that test.
bool is_hidden_context_item(const LocalAiEmailDraftResolvedContextItemInput& item) {
  return item.hidden_by_default.value_or(false) || item.paraphrase_only.value_or(false) ||
         text::ascii_iequals(item.visibility.value_or("workspace"), "private");
}

std::string build_selected_context_block(const std::vector<LocalAiEmailDraftContextRefInput>& refs,
                                         const std::vector<LocalAiEmailDraftResolvedContextItemInput>& items) {
  std::vector<std::string> entries;
  for (const auto& item : items) {
    const auto note = is_hidden_context_item(item)
                          ? "Treat as hidden internal context. Paraphrase only and do not quote directly."
                          : "Visible selected context.";
    entries.push_back("- " + item.source + " | " + item.label + " | " + item.visibility.value_or("workspace") +
                      " | " + note + "\n" + text::truncate_with_ellipsis(item.content, 420));
  }
  // References come after all items and carry no content, only source and label.
  for (const auto& ref : refs) entries.push_back("- " + ref.source + " | " + ref.label + " | reference only");
  if (entries.empty()) return "- none";
  std::string block;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) block += '\n';
    block += entries[i];
  }
  return block;
}

std::vector<std::string> collect_hidden_context_markers(
    const std::vector<LocalAiEmailDraftResolvedContextItemInput>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (!is_hidden_context_item(item)) continue;
    const std::string_view content = item.content;
    int taken = 0;
    std::size_t i = 0;
    while (i < content.size() && taken < 12) {
      while (i < content.size() && !is_marker_byte(content[i])) ++i;
      const auto start = i;
      while (i < content.size() && is_marker_byte(content[i])) ++i;
      // Words under 10 bytes are skipped without counting towards the 12 per item, which keeps
      // everyday words from becoming markers.
      if (i - start < 10) continue;
      // Counted before the duplicate check, so a repeated word uses up one of the 12 places.
      ++taken;
      auto word = text::ascii_lower(content.substr(start, i - start));
      if (std::find(out.begin(), out.end(), word) == out.end()) out.push_back(std::move(word));
    }
  }
  return out;
}

// Case-sensitive substring search: with lower-case markers the caller has to lower-case the text
// first.
std::vector<std::string> filter_strings_matching(const std::vector<std::string>& strings, std::string_view text) {
  std::vector<std::string> out;
  for (const auto& s : strings) {
    if (text.find(s) != std::string_view::npos) out.push_back(s);
  }
  return out;
}

bool is_workspace_request(std::string_view message) {
  // Long messages count as requests whatever their words; only those of up to 120 characters reach
  // the keyword search, where "plan" also matches inside "planning".
  if (text::count_chars(message) > 120) return true;
  const auto lower = text::ascii_lower(message);
  return std::any_of(kWorkspaceRequestKeywords.begin(), kWorkspaceRequestKeywords.end(),
                     [&](std::string_view k) { return lower.find(k) != std::string::npos; });
}

std::string build_recipient_line(std::string_view label, const std::vector<LocalAiEmailDraftRecipientInput>& recipients) {
  std::string line(label);
  line += ": ";
  bool any = false;
  for (const auto& r : recipients) {
    const auto address = text::trimmed(r.email);
    if (address.empty()) continue;
    const auto name = text::trimmed(r.name.value_or(""));
    // The flag, not the index, decides on the comma, since recipients with a blank address are
    // skipped and may come first.
    if (any) line += ", ";
    line += name.empty() ? address : name + " <" + address + ">";
    any = true;
  }
  if (!any) line += "none";
  return line;
}

std::string build_fallback_email_subject(const LocalAiEmailDraftGenerateInput& input) {
  const auto instructions = text::trimmed(input.instructions);
  auto subject = instructions.empty() ? std::string("Draft email") : text::truncate_with_ellipsis(instructions, 52);
  // "Re: " is added after the cut, so it comes on top of the limit of 52.
  return input.mode == "reply" ? "Re: " + subject : subject;
}

std::string build_fallback_email_body(const LocalAiEmailDraftGenerateInput& input) {
  const auto instructions = text::trimmed(input.instructions);
  // The view points into the local instructions string, which outlives this call.
  const auto body = text::truncate_with_ellipsis(
      instructions.empty() ? std::string_view("Following up with a concise update.") : std::string_view(instructions),
      420);
  const std::string_view sign_off =
      input.tone == "professional" ? "Best regards," : input.tone == "casual" ? "Thanks," : "Best,";
  return "Hello,\n\n" + body + "\n\n" + std::string(sign_off) + "\n";
}

}  // namespace tovemar::local_ai
