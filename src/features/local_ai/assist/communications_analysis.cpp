/*
 * Builds a prompt from one e-mail or calendar event, makes a single generation call and shapes the
 * outcome by the requested action. Summary and meta are filled for every action, while tasks,
 * notes and reply drafts appear only for the actions that name them. Action points are cut from
 * the source text where the code has it, not from the generated answer. Tasks, notes and drafts
 * are returned as JSON suggestions; nothing here stores or sends them.
 */
#include <nlohmann/json.hpp>

#include "features/local_ai/assist/assist.h"
#include "features/local_ai/assist/assist_text.h"
#include "features/local_ai/assist/generate.h"
#include "util/text.h"

namespace tovemar::local_ai {

namespace {

constexpr std::string_view kFeature = "communications_ai";
constexpr std::string_view kClosing = "\nRespond for Tovemar without claiming automatic sends or creates.";

// Title and description are passed separately so that a caller can shorten the title alone; the
// priority is the same for every suggestion.
json::Value task_payload(const std::string& title, const std::string& description, std::string_view visibility) {
  return json::Value(nlohmann::json{
      {"title", title}, {"description", description}, {"visibility", visibility}, {"priority", "medium"}});
}

}  // namespace

Result<LocalAiCommunicationsAnalysis> local_ai_communications_email_analyze(
    const LocalAiRuntimeState& state, const LocalAiCommunicationsEmailAnalyzeInput& request) {
  const auto& action = request.action;
  const auto& mail = request.input;
  // The action string goes into the prompt as received, so an action matched by none of the
  // branches below still yields a summary and meta.
  auto prompt = "Action: " + action + "\nSender: " + mail.sender_display + " <" + mail.sender_address +
                ">\nSubject: " + mail.subject + "\nBody preview:\n" + mail.body_preview_text + std::string(kClosing);
  // Guidance counts only for replies, and blank guidance adds no empty heading. It lands after the
  // closing sentence, at the very end of the prompt.
  if (action == "draft_reply" && mail.reply_guidance && !text::is_blank(*mail.reply_guidance)) {
    prompt += "\nReply guidance:\n" + *mail.reply_guidance;
  }
  const auto generation = TRY(local_ai_generate(state, kFeature, action, prompt));

  LocalAiCommunicationsAnalysis out;
  // Set before the branches because the "summarize" note reads it back through *out.summary.
  out.summary = text::truncate_with_ellipsis(generation.text, 420);
  if (action == "extract_action_points") {
    std::vector<std::string> points;
    // The points come from the mail preview, so they are the sender's own sentences: at most four,
    // each cut at 180.
    for (const auto& s : split_sentences(mail.body_preview_text, 4)) points.push_back(text::truncate_with_ellipsis(s, 180));
    std::vector<json::Value> tasks;
    // Only the first two points become tasks, so four sentences give four points and two tasks.
    // This has to run before points is moved into the result.
    for (std::size_t i = 0; i < points.size() && i < 2; ++i) tasks.push_back(task_payload(points[i], points[i], "private"));
    out.action_points = std::move(points);
    out.suggested_tasks = std::move(tasks);
  }
  if (action == "draft_reply") {
    // Both body fields carry the full generated text, whereas the summary holds the shortened one.
    out.reply_draft = json::Value(
        nlohmann::json{{"subject", "Re: " + mail.subject}, {"body", generation.text}, {"bodyMd", generation.text}});
  }
  if (action == "summarize") {
    out.suggested_note = json::Value(nlohmann::json{{"title", "Email summary: " + text::truncate_with_ellipsis(mail.subject, 60)},
                                                    {"bodyMd", *out.summary},
                                                    {"visibility", "private"}});
  }
  out.meta = local_ai_response_meta(action, generation.model);
  return out;
}

Result<LocalAiCommunicationsAnalysis> local_ai_communications_calendar_analyze(
    const LocalAiRuntimeState& state, const LocalAiCommunicationsCalendarAnalyzeInput& request) {
  const auto& action = request.action;
  const auto& event = request.input;
  const auto prompt = "Action: " + action + "\nTitle: " + event.title + "\nTime: " + event.starts_at + " to " +
                      event.ends_at + "\nLocation: " + event.location_summary.value_or("") + "\nAttendees: " +
                      event.attendees_summary.value_or("") + "\nNotes:\n" + event.notes_preview.value_or("") +
                      std::string(kClosing);
  const auto generation = TRY(local_ai_generate(state, kFeature, action, prompt));

  LocalAiCommunicationsAnalysis out;
  if (action == "suggest_prep_tasks" || action == "suggest_follow_up_tasks") {
    // Notes win whenever the field is present, even if blank, in which case both lists come out
    // empty. The generated text is cut into sentences only when there are no notes at all.
    auto points = split_sentences(event.notes_preview ? *event.notes_preview : generation.text, 3);
    std::vector<json::Value> tasks;
    for (std::size_t i = 0; i < points.size() && i < 2; ++i) {
      // Only the title is shortened here; the description and the action point keep the whole
      // sentence. Event tasks are "shared", those from an e-mail "private".
      tasks.push_back(task_payload(text::truncate_with_ellipsis(points[i], 120), points[i], "shared"));
    }
    out.action_points = std::move(points);
    out.suggested_tasks = std::move(tasks);
  }
  if (action == "summarize_event") {
    // The note body is cut from the generated text directly, as the summary is set only further
    // down; both use the limit of 480.
    out.suggested_note = json::Value(nlohmann::json{{"title", "Meeting summary: " + text::truncate_with_ellipsis(event.title, 60)},
                                                    {"bodyMd", text::truncate_with_ellipsis(generation.text, 480)},
                                                    {"visibility", "shared"}});
  }
  out.summary = text::truncate_with_ellipsis(generation.text, 480);
  out.meta = local_ai_response_meta(action, generation.model);
  return out;
}

}  // namespace tovemar::local_ai
