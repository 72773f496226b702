/*
 * Drafts a new e-mail or rewrites a selected passage through one generation call each. Both paths
 * check the input, build a prompt with the selected context, and read the answer as JSON, falling
 * back to its plain text. The result is then searched for long words from hidden context items. On
 * a hit the generated text is dropped for one built locally from the user's input, and the search
 * runs again, so the returned warnings describe the text that is returned.
 */
#include <nlohmann/json.hpp>

#include "features/local_ai/assist/assist.h"
#include "features/local_ai/assist/assist_text.h"
#include "features/local_ai/assist/generate.h"
#include "util/text.h"

namespace tovemar::local_ai {

namespace {

constexpr std::string_view kFeature = "communications_ai";
constexpr std::string_view kGenerateAction = "email_draft_generate";
constexpr std::string_view kRewriteAction = "email_draft_rewrite";
constexpr std::string_view kDraftRules =
    "\nRules:\n- Keep the draft useful and ready to edit.\n- Never claim the email was sent.\n- Do not expose "
    "private/internal metadata, IDs, hidden notes, or raw hidden context.\n- If hidden/internal context helps, use "
    "it implicitly and paraphrase.\n";
constexpr std::string_view kRewriteRules =
    "\nRules:\n- Rewrite only the selected text, not the whole field.\n- Do not expose hidden/internal context or "
    "metadata.\n- Match the surrounding email style.\n";
// Stands in for a missing language in the "Language:" line of the rewrite prompt, hence a whole
// sentence instead of a name.
constexpr std::string_view kSameLanguage =
    "Write the rewrite in the same language as the selected text unless that text asks otherwise.";

// The answer as one JSON document: the whole trimmed text, nothing after it.
nlohmann::json read_answer_document(std::string_view trimmed_answer) {
  // With exceptions switched off, malformed text gives a discarded value instead of a throw. That
  // value is not an object, so usable_member treats it like any other unusable answer.
  return nlohmann::json::parse(trimmed_answer, nullptr, false);
}

// Missing, non-string and blank members all come back as nullopt, so callers need a single
// value_or for every case.
std::optional<std::string> usable_member(const nlohmann::json& doc, const char* key) {
  if (!doc.is_object()) return std::nullopt;
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  auto value = text::trimmed(it->get<std::string>());
  if (value.empty()) return std::nullopt;
  return value;
}

// Without a count the "contextCount" key is left out altogether, not set to null; the rewrite path
// uses this.
json::Value meta_without_action(const LocalAiResponseMeta& meta, std::optional<std::size_t> context_count) {
  nlohmann::json out = {{"provider", meta.provider}, {"model", meta.model}, {"requestId", meta.request_id}};
  if (context_count) out["contextCount"] = *context_count;
  return json::Value(std::move(out));
}

// Works without the model, from the selection and the custom instruction alone. An action not
// listed returns the selection unchanged.
std::string fallback_rewrite_text(const LocalAiEmailDraftRewriteInput& input, const std::string& selection,
                                  const std::optional<std::string>& custom) {
  if (input.action == "shorter") return text::truncate_with_ellipsis(selection, 120);
  if (input.action == "longer") return selection + " Please let me know if you need any additional details.";
  if (input.action == "rephrase") return "I'd like to rephrase this: " + selection;
  // Trimming removes the leading blank that would remain if there were no custom text.
  if (input.action == "custom") return text::trimmed(custom.value_or("") + " " + selection);
  return selection;
}

}  // namespace

Result<LocalAiEmailDraftResult> local_ai_email_draft_generate(const LocalAiRuntimeState& state,
                                                              const LocalAiEmailDraftGenerateInput& input) {
  const auto instructions = text::trimmed(input.instructions);
  // One of the three is enough: context alone will do, and the prompt then says "none" for the
  // instructions. Recipients by themselves do not count.
  if (instructions.empty() && input.context_refs.empty() && input.resolved_context_items.empty()) {
    return fail(std::string("ai.emailDrafting.error.generateRequiresInput"));
  }
  const std::string prompt =
      "Draft an email for Tovemar and respond with JSON only in the shape {\"subject\":\"...\",\"body\":\"...\"}.\n"
      "Mode: " +
      input.mode + "\nTone: " + input.tone + "\nLength: " + input.length + "\nLanguage: " + input.language +
      "\nInstructions: " + (instructions.empty() ? std::string("none") : instructions) + "\n" +
      build_recipient_line("To", input.recipients.to) + "\n" + build_recipient_line("Cc", input.recipients.cc) + "\n" +
      build_recipient_line("Bcc", input.recipients.bcc) + "\nSelected context:\n" +
      build_selected_context_block(input.context_refs, input.resolved_context_items) + std::string(kDraftRules);
  const auto generation = TRY(local_ai_generate(state, kFeature, kGenerateAction, prompt));

  const auto answer = text::trimmed(generation.text);
  const auto doc = read_answer_document(answer);
  // Each member falls back on its own. A plain-text answer gives the fallback subject here and
  // becomes the body as it stands below.
  auto subject = usable_member(doc, "subject").value_or(build_fallback_email_subject(input));
  auto body = usable_member(doc, "body").value_or(answer);

  const auto markers = collect_hidden_context_markers(input.resolved_context_items);
  // Markers are lower case, so the draft must be too. The line break between the parts cannot
  // occur in a marker, so no match can arise across the join.
  auto warnings = filter_strings_matching(markers, text::ascii_lower(subject + "\n" + body));
  if (!warnings.empty()) {
    // Subject and body are replaced together, even if only one of them held a marker.
    subject = build_fallback_email_subject(input);
    body = build_fallback_email_body(input);
    // The fallback text repeats the user's instructions, which may hold a marker themselves. If a
    // hidden item and the instructions both contain "project-x9", that word is still reported;
    // otherwise the list becomes empty and the first hit leaves no trace in the result.
    warnings = filter_strings_matching(markers, text::ascii_lower(subject + "\n" + body));
  }
  const auto meta = local_ai_response_meta(kGenerateAction, generation.model);
  return LocalAiEmailDraftResult{std::move(subject), std::move(body),
                                 meta_without_action(meta, input.context_refs.size() + input.resolved_context_items.size()),
                                 std::move(warnings)};
}

Result<LocalAiEmailRewriteResult> local_ai_email_draft_rewrite(const LocalAiRuntimeState& state,
                                                               LocalAiEmailDraftRewriteInput input) {
  const auto selection = text::trimmed(input.selection_text);
  if (selection.empty()) return fail(std::string("ai.emailDrafting.error.selectionRequired"));
  const auto custom = text::normalize_optional_text(input.custom_instruction);
  // Checked before the model is called, and only for "custom"; other actions may go without an
  // instruction.
  if (input.action == "custom" && !custom) return fail(std::string("ai.emailDrafting.error.customInstructionRequired"));

  const std::string language =
      input.language && !text::is_blank(*input.language) ? *input.language : std::string(kSameLanguage);
  // The custom instruction takes precedence over the general instructions whatever the action is,
  // and "none" fills the line when neither is given.
  const std::string extra = custom.value_or(text::normalize_optional_text(input.instructions).value_or("none"));
  // The selection goes in whole, while the surrounding field is cut at 1200 since it only serves
  // as context.
  const std::string prompt =
      "Rewrite only the selected email text for Tovemar and respond with JSON only in the shape "
      "{\"replacementText\":\"...\"}.\nAction: " +
      input.action + "\nTone: " + input.tone + "\nLength: " + input.length + "\nLanguage: " + language +
      "\nScope: " + input.scope + "\nExtra instructions: " + extra + "\nSelected text:\n" + selection +
      "\n\nCurrent full field text:\n" + text::truncate_with_ellipsis(input.full_text, 1200) +
      "\n\nSelected context:\n" + build_selected_context_block(input.context_refs, input.resolved_context_items) +
      std::string(kRewriteRules);
  const auto generation = TRY(local_ai_generate(state, kFeature, kRewriteAction, prompt));

  const auto answer = text::trimmed(generation.text);
  // Three outcomes: the JSON member if usable, else the plain answer, else, for an empty answer,
  // the local rewrite.
  auto replacement = usable_member(read_answer_document(answer), "replacementText")
                         .value_or(answer.empty() ? fallback_rewrite_text(input, selection, custom) : answer);
  const auto markers = collect_hidden_context_markers(input.resolved_context_items);
  auto warnings = filter_strings_matching(markers, text::ascii_lower(replacement));
  if (!warnings.empty()) {
    // The local rewrite is built around the selection, so a marker the user had already selected
    // can show up again; the second search reports it.
    replacement = fallback_rewrite_text(input, selection, custom);
    warnings = filter_strings_matching(markers, text::ascii_lower(replacement));
  }
  const auto meta = local_ai_response_meta(kRewriteAction, generation.model);
  return LocalAiEmailRewriteResult{std::move(replacement), meta_without_action(meta, std::nullopt),
                                   std::move(warnings)};
}

}  // namespace tovemar::local_ai
