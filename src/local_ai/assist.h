// The assistance commands: each builds a prompt, asks the local model and
// answers with its result record. Nothing is sent, created or saved.
#pragma once

#include "local_ai/assist_records.h"
#include "util/result.h"

namespace tovemar::local_ai {

class LocalAiRuntimeState;

Result<LocalAiAnswer> local_ai_note_review(const LocalAiRuntimeState& state, const LocalAiNoteReviewInput& input);
Result<LocalAiCommunicationsAnalysis> local_ai_communications_email_analyze(
    const LocalAiRuntimeState& state, const LocalAiCommunicationsEmailAnalyzeInput& request);
Result<LocalAiCommunicationsAnalysis> local_ai_communications_calendar_analyze(
    const LocalAiRuntimeState& state, const LocalAiCommunicationsCalendarAnalyzeInput& request);

}  // namespace tovemar::local_ai
