/*
 * Reviews a note draft: title, labels and trimmed body go into one prompt, and the local model's
 * text becomes the answer. The task suggestions are built from sentences of the draft itself,
 * after generation has succeeded, so a failed generation returns its error and no suggestions.
 */
#include <nlohmann/json.hpp>

#include "features/local_ai/assist/assist.h"
#include "features/local_ai/assist/assist_text.h"
#include "features/local_ai/assist/generate.h"
#include "util/ids.h"
#include "util/text.h"

namespace tovemar::local_ai {

namespace {

// Also selects the budget in local_ai_generation_budget. With a different string the request would
// drop from 3200 or 5200 characters to the general 3000 or 4400.
constexpr std::string_view kReviewAction = "review_note_draft";

// The title is cut to 84 while the description keeps the full sentence, so nothing is lost.
// Visibility is private, unlike the shared tasks suggested from meetings.
LocalAiSuggestion task_suggestion(const std::string& workspace_id, const std::string& sentence) {
  const auto title = text::truncate_with_ellipsis(sentence, 84);
  nlohmann::json payload = {
      {"title", title}, {"description", sentence}, {"visibility", "private"}, {"priority", "medium"}};
  return LocalAiSuggestion{"local-note-review-" + ids::new_uuid_v4(),
                           "workspace-ai-note-review",
                           workspace_id,
                           title,
                           std::string("Suggested locally from this note draft."),
                           "create_task",
                           {"create_task", "create_todo"},
                           json::Value(std::move(payload))};
}

}  // namespace

Result<LocalAiAnswer> local_ai_note_review(const LocalAiRuntimeState& state, const LocalAiNoteReviewInput& input) {
  const std::string title = input.title.value_or("");
  const auto body = text::trimmed(input.body_md);
  std::string labels;
  // Missing and empty labels both read "none", so the prompt line is never left bare; two labels
  // give "a, b".
  if (!input.labels || input.labels->empty()) {
    labels = "none";
  } else {
    for (std::size_t i = 0; i < input.labels->size(); ++i) {
      if (i > 0) labels += ", ";
      labels += (*input.labels)[i];
    }
  }
  const auto prompt = "Review this note draft for Tovemar. Title: " + title + "\nLabels: " + labels + "\nBody:\n" +
                      body +
                      "\nGive a concise review with likely follow-ups. Do not claim to create anything automatically.";
  auto generation = TRY(local_ai_generate(state, "note_review", kReviewAction, prompt));

  const auto workspace_id = text::normalize_optional_text(input.workspace_id).value_or("default");
  LocalAiAnswer answer;
  for (const auto& sentence : split_sentences(body, 3)) answer.suggestions.push_back(task_suggestion(workspace_id, sentence));
  answer.meta = local_ai_response_meta(kReviewAction, generation.model);
  answer.answer = std::move(generation.text);
  return answer;
}

}  // namespace tovemar::local_ai
