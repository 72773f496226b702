// The assistance commands: each builds a prompt, asks the local model and
// answers with its result record. Nothing is sent, created or saved.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/local_ai/assist/assist_records.h"
#include "util/result.h"

namespace tovemar::platform {
class App;
}

namespace tovemar::local_ai {

class LocalAiRuntimeState;

Result<LocalAiAnswer> local_ai_note_review(const LocalAiRuntimeState& state, const LocalAiNoteReviewInput& input);
Result<LocalAiCommunicationsAnalysis> local_ai_communications_email_analyze(
    const LocalAiRuntimeState& state, const LocalAiCommunicationsEmailAnalyzeInput& request);
Result<LocalAiCommunicationsAnalysis> local_ai_communications_calendar_analyze(
    const LocalAiRuntimeState& state, const LocalAiCommunicationsCalendarAnalyzeInput& request);

// "input_required" or "meeting_local_files_without_content" when the
// analysis has nothing it can read.
std::optional<std::string> meeting_analyze_missing_input_code(const LocalAiMeetingAnalyzeInput& input);
std::vector<LocalAiSuggestion> local_meeting_suggestions(const std::vector<LocalAiActionPoint>& items,
                                                         std::string_view source_tool_key,
                                                         const std::string& workspace_label, std::size_t limit);
// Takes the managed local AI state from the application itself.
Result<LocalAiMeetingAnalysis> local_ai_meeting_analyze(platform::App& app, LocalAiMeetingAnalyzeInput input);
Result<LocalAiMeetingEventsResult> local_ai_meeting_events_list(const LocalAiRuntimeState& state,
                                                                std::string workspace_id);

Result<LocalAiEmailDraftResult> local_ai_email_draft_generate(const LocalAiRuntimeState& state,
                                                              const LocalAiEmailDraftGenerateInput& input);
Result<LocalAiEmailRewriteResult> local_ai_email_draft_rewrite(const LocalAiRuntimeState& state,
                                                               LocalAiEmailDraftRewriteInput input);

}  // namespace tovemar::local_ai
