// Small text routines shared by the assistance commands: sentence cutting,
// the selected-context block and the leak markers of the drafting prompts,
// recipient lines and the fallback e-mail draft.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "features/local_ai/assist/assist_records.h"

namespace tovemar::local_ai {

// The text cut at every ".", "!" and "?" (the marks belong to no piece),
// each piece trimmed, empty pieces dropped, at most `max_count` of them.
std::vector<std::string> collect_sentences(std::string_view text, std::size_t max_count);
// Line breaks become blanks first ("\r\n" counts as one).
std::vector<std::string> split_sentences(std::string_view text, std::size_t max_count);

bool is_hidden_context_item(const LocalAiEmailDraftResolvedContextItemInput& item);
std::string build_selected_context_block(const std::vector<LocalAiEmailDraftContextRefInput>& refs,
                                         const std::vector<LocalAiEmailDraftResolvedContextItemInput>& items);
// Lower-cased long words of the hidden items: an answer holding one of them
// quoted hidden context.
std::vector<std::string> collect_hidden_context_markers(
    const std::vector<LocalAiEmailDraftResolvedContextItemInput>& items);
std::vector<std::string> filter_strings_matching(const std::vector<std::string>& strings, std::string_view text);
bool is_workspace_request(std::string_view message);
std::string build_recipient_line(std::string_view label, const std::vector<LocalAiEmailDraftRecipientInput>& recipients);
std::string build_fallback_email_subject(const LocalAiEmailDraftGenerateInput& input);
std::string build_fallback_email_body(const LocalAiEmailDraftGenerateInput& input);

}  // namespace tovemar::local_ai
