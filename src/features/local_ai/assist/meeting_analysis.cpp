/*
 * Analyzes a meeting by having the local model write a summary, while the action items, decisions
 * and task suggestions are cut directly from the pasted notes. The input is checked first, then a
 * prompt is built from a head, the notes and a closing request, and sent through
 * local_ai_generate. The character counts that come back are converted into a coverage report on
 * how much of the notes fitted. Listing meeting events involves no model: it reports the runtime's
 * status with an empty list.
 */
#include <nlohmann/json.hpp>

#include "features/local_ai/assist/assist.h"
#include "features/local_ai/assist/assist_text.h"
#include "features/local_ai/assist/generate.h"
#include "features/local_ai/runtime/runtime_state.h"
#include "platform/app.h"
#include "util/ids.h"
#include "util/text.h"

namespace tovemar::local_ai {

namespace {

constexpr std::string_view kClosing = "\nProvide a concise summary, likely decisions, and next actions.";

std::string workspace_label(const std::string& workspace_id) {
  return text::normalize_optional_text(workspace_id).value_or("default");
}

}  // namespace

// Returns an error code, or nullopt when there is something to analyze. Nonblank text or an event
// with a nonblank title is enough. Files alone get a code of their own, since only their ids are
// known here and no content could enter the prompt. An empty file list counts as no input.
std::optional<std::string> meeting_analyze_missing_input_code(const LocalAiMeetingAnalyzeInput& input) {
  const auto& payload = input.input;
  if (payload.text && !text::is_blank(*payload.text)) return std::nullopt;
  if (payload.event && !text::is_blank(payload.event->title)) return std::nullopt;
  if (payload.file_ids && !payload.file_ids->empty()) return std::string("meeting_local_files_without_content");
  return std::string("input_required");
}

// Turns the first items, up to the limit, into create_task proposals; nothing is created here. The
// index keeps ids apart within a call and the fresh UUID across calls, so analyzing the same notes
// again gives different ids.
std::vector<LocalAiSuggestion> local_meeting_suggestions(const std::vector<LocalAiActionPoint>& items,
                                                         std::string_view source_tool_key,
                                                         const std::string& workspace_label, std::size_t limit) {
  std::vector<LocalAiSuggestion> out;
  for (std::size_t i = 0; i < items.size() && i < limit; ++i) {
    const auto& item = items[i];
    nlohmann::json payload = {{"title", item.text},
                              {"description", item.owner_hint.value_or("")},
                              {"visibility", "shared"},
                              {"priority", "medium"}};
    out.push_back(LocalAiSuggestion{"local-meeting-suggestion-" + std::to_string(i) + "-" + ids::new_uuid_v4(),
                                    std::string(source_tool_key),
                                    workspace_label,
                                    item.text,
                                    std::string("Suggested locally from meeting notes."),
                                    "create_task",
                                    {"create_task", "create_todo"},
                                    json::Value(std::move(payload))});
  }
  return out;
}

Result<LocalAiMeetingAnalysis> local_ai_meeting_analyze(platform::App& app, LocalAiMeetingAnalyzeInput input) {
  if (auto code = meeting_analyze_missing_input_code(input)) return fail(std::move(*code));
  const auto& payload = input.input;
  std::string event_line;
  if (payload.event) {
    const auto& e = *payload.event;
    event_line = "Event: " + e.title + " from " + e.starts_at + " to " + e.ends_at;
  }
  const std::string notes = payload.text.value_or("");
  // The head is kept as a separate string because its length is needed later to work out how much
  // of the prompt budget was left for the notes.
  const std::string head = "Analyze this meeting content for Tovemar.\nMode: " + input.mode + "\n" + event_line + "\nNotes:\n";
  const std::string prompt = head + notes + std::string(kClosing);

  // Worded as every other command words a state that was never registered.
  const auto state = app.states().try_get<LocalAiRuntimeState>();
  if (!state) {
    return fail(std::string("state not managed for field `localAiState` on command `local_ai_meeting_analyze`. You "
                            "must call `.manage()` before using this command"));
  }
  auto generation = TRY(local_ai_generate(*state, "meeting_assistant", "meeting_analyze", prompt));

  const std::size_t h = text::count_chars(head);
  const std::size_t a = text::count_chars(notes);
  nlohmann::json pasted = nullptr;
  if (a > 0) {
    // The prompt is head, notes, closing, so what remains of prompt_chars after the head belongs
    // to the notes first, and min removes the closing's share. With a head of 90, notes of 6000
    // and a limit of 5200, prompt_chars is 5197: 5107 characters are included and the limit shown
    // is 5110. With notes of 100 the whole prompt fits and min gives 100. The comparisons with h
    // keep the unsigned subtractions from wrapping.
    const std::size_t included = generation.prompt_chars < h ? 0 : std::min(generation.prompt_chars - h, a);
    const std::size_t limit = generation.prompt_char_limit < h ? 0 : generation.prompt_char_limit - h;
    pasted = {{"acceptedCharacters", a}, {"includedCharacters", included}, {"limitCharacters", limit}};
  }
  // Created as an array explicitly, so that a request without files reports [] and not null. The
  // ids listed are those whose content did not enter the prompt.
  nlohmann::json excluded = nlohmann::json::array();
  for (const auto& id : payload.file_ids.value_or(std::vector<std::string>{})) excluded.push_back({{"fileId", id}});

  LocalAiMeetingAnalysis out;
  // Items come from the notes and not from the model's text, so they are the user's own sentences,
  // and an analysis of an event without notes has no pasted sentences to draw on.
  for (const auto& sentence : split_sentences(notes, 3)) {
    out.result.action_items.push_back(LocalAiActionPoint{text::truncate_with_ellipsis(sentence, 96), std::nullopt});
  }
  out.result.suggestions =
      local_meeting_suggestions(out.result.action_items, "meeting-assistant", workspace_label(input.workspace_id), 3);
  out.result.decisions = split_sentences(notes, 2);
  out.result.summary = std::move(generation.text);
  out.meta = json::Value(nlohmann::json{{"provider", "local"},
                                        {"model", generation.model},
                                        {"mode", input.mode},
                                        {"coverage",
                                         {{"countUnit", "unicode_code_points"},
                                          {"limitUnit", "unicode_code_points"},
                                          {"outputScope", "summary_prompt"},
                                          {"pastedText", std::move(pasted)},
                                          {"files", nlohmann::json::array()},
                                          {"localExcludedFiles", std::move(excluded)}}}});
  return out;
}

// Reads no calendar. A runtime that is not ready is still a successful result, with the status in
// the message; only a failed state read is returned as an error.
Result<LocalAiMeetingEventsResult> local_ai_meeting_events_list(const LocalAiRuntimeState& state,
                                                                std::string workspace_id) {
  const auto snapshot = TRY(local_ai_state_get(state));
  const std::string_view status = snapshot.state.runtime_status == RuntimeStatus::Ready ? "ready" : "not ready";
  return LocalAiMeetingEventsResult{
      false,
      {},
      "Local AI is " + std::string(status) + " for workspace " + workspace_label(workspace_id) +
          ". Meeting analysis can still use a selected event, pasted notes, or local files after the event list is "
          "loaded through cloud/provider surfaces."};
}

}  // namespace tovemar::local_ai
