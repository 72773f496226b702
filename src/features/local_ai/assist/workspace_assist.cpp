/*
 * Answers workspace requests and questions with the local model, using notes and tasks found in
 * the local database as context. Both entry points capture an operation token under a workspace
 * guard, gather their records and let go of the guard before the slow generation. They then reopen
 * the workspace and compare the token, so an answer is returned only if access still holds. A run
 * builds a prompt from an action and may add suggestions, while a query searches for the question
 * and skips the model when nothing matches.
 */
#include "features/local_ai/assist/workspace_assist.h"

#include <nlohmann/json.hpp>

#include "features/notes/store/note_search.h"
#include "features/tasks/task_queries.h"
#include "features/tasks/work_items.h"
#include "features/local_ai/assist/assist_text.h"
#include "features/local_ai/assist/generate.h"
#include "session/token_commands.h"
#include "util/text.h"
#include "util/time.h"
#include "workspace_access/error_codes.h"
#include "workspace_access/operation_token.h"
#include "workspace_access/workspace_guard.h"

namespace tovemar::local_ai {

namespace {

using workspace_access::open_workspace_connection;

// Together with the action, this selects the generation budget, and the catalogue entry of the
// installed tier must list it as supported.
constexpr std::string_view kFeature = "workspace_ai_assistant";
constexpr std::string_view kAskAction = "ask_about_workspace";
constexpr std::string_view kSuggestAction = "suggest_tasks_from_notes";
constexpr std::string_view kDefaultRequest = "Help with this workspace request.";
constexpr std::string_view kRunClosing =
    "\nAnswer naturally for the user. Use the visible workspace context when it helps, say when specific workspace "
    "data is unavailable, and never claim to create or send anything automatically.";
constexpr std::string_view kNoSources =
    "I couldn't find relevant local notes or tasks for that question in this workspace yet.";
constexpr std::string_view kQueryClosing =
    "\nAnswer using only these workspace-local sources. If the sources are incomplete, say which detail is missing "
    "instead of inventing it.";
// 9999-12-31T23:59:59Z: the last instant the four-digit form can write.
constexpr std::int64_t kLastFourDigitYearSecond = 253402300799;

std::string resolve_workspace_id(const std::string& given) {
  return text::normalize_optional_text(given).value_or("default");
}

// Gives nullopt for a blank body, so a source without content carries no excerpt instead of an
// empty one.
std::optional<std::string> excerpt_of(std::string_view body) {
  const auto trimmed = text::trim(body);
  if (trimmed.empty()) return std::nullopt;
  return text::truncate_with_ellipsis(trimmed, 180);
}

// An empty list becomes "- none", which tells the model that the section was looked at and holds
// nothing.
std::string join_lines(const std::vector<std::string>& lines) {
  if (lines.empty()) return "- none";
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string task_context_lines(const std::vector<tasks::TaskRecord>& list, std::size_t limit) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < list.size() && i < limit; ++i) {
    lines.push_back("- Task: " + text::truncate_with_ellipsis(list[i].title, 120));
  }
  return join_lines(lines);
}

std::string note_context_lines(const std::vector<notes::NoteRecord>& list, std::size_t limit) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < list.size() && i < limit; ++i) {
    lines.push_back("- Note: " + text::truncate_with_ellipsis(list[i].title, 80) + " | " +
                    text::truncate_with_ellipsis(list[i].body_md, 180));
  }
  return join_lines(lines);
}

// Builds the proposals from the notes alone, in list order. Notes with neither title nor body are
// skipped without using up the limit or a number, since both go by the output size. For a blank
// note followed by "Plan", the one suggestion is "Follow up: Plan" with an id ending in -0. An
// untitled note in second place becomes "Follow up on note 2".
std::vector<LocalAiSuggestion> collect_follow_up_suggestions(const std::vector<notes::NoteRecord>& list,
                                                             std::size_t limit, std::string_view source_tool_key,
                                                             const std::string& workspace_id) {
  std::vector<LocalAiSuggestion> out;
  for (const auto& note : list) {
    if (out.size() >= limit) break;
    const auto title = text::trim(note.title);
    if (title.empty() && text::is_blank(note.body_md)) continue;
    const auto i = out.size();
    const auto number = std::to_string(i + 1);
    nlohmann::json payload = {
        {"title", title.empty() ? "Follow up on note " + number : "Follow up on " + std::string(title)},
        {"description", text::truncate_with_ellipsis(note.body_md, 220)},
        {"visibility", note.is_private ? "private" : "shared"},
        {"priority", "medium"}};
    out.push_back(LocalAiSuggestion{"local-ai-suggestion-" + note.id + "-" + std::to_string(i),
                                    std::string(source_tool_key),
                                    workspace_id,
                                    title.empty() ? "Review follow-up " + number : "Follow up: " + std::string(title),
                                    std::string("Suggested locally from recent workspace notes."),
                                    "create_task",
                                    {"create_task", "create_todo"},
                                    json::Value(std::move(payload))});
  }
  return out;
}

// The final check: the workspace is still accessible with the same
// database and scope as when the operation began.
Status require_token_current(db::DatabaseState& db, const std::string& workspace_id,
                             const state::NativeWorkspaceOperationToken& token) {
  // Opens the workspace anew instead of reusing an earlier guard: the callers released theirs
  // before generating, and the open itself fails if the workspace can no longer be reached.
  auto guard = TRY(open_workspace_connection(db, workspace_id));
  if (!workspace_access::operation_token_is_current(db, guard.connection(), guard.lifecycle(), token)) {
    return fail(std::string(workspace_access::kWorkspaceAccessDenied));
  }
  return {};
}

}  // namespace

LocalAiSourceRef note_source_ref(const notes::NoteRecord& note) {
  return LocalAiSourceRef{"note", note.title, note.id, excerpt_of(note.body_md)};
}

LocalAiSourceRef work_item_source_ref(const tasks::TaskRecord& task) {
  return LocalAiSourceRef{std::string(json::enum_text(task.item_type)), task.title, task.id, excerpt_of(task.body_md)};
}

// Keeps stored times within what the text form can express. Fractions of a second are dropped, so
// 1999 becomes second 1. Anything under one second, negative values included, becomes the epoch. A
// time past the year 9999 is replaced by the current time.
std::string hit_time_text(std::int64_t millis) {
  std::int64_t seconds = millis / 1000;
  if (seconds < 1) seconds = 0;
  if (seconds > kLastFourDigitYearSecond) return time::millis_to_rfc3339_seconds(time::now_millis());
  return time::millis_to_rfc3339_seconds(seconds * 1000);
}

LocalAiSearchHit note_search_hit(const notes::NoteRecord& note) {
  return LocalAiSearchHit{"note",           note.id, note.workspace_id, note.title, excerpt_of(note.body_md),
                          hit_time_text(note.created_at), hit_time_text(note.updated_at)};
}

// The workspace id comes from the caller, while the note version reads it from the record. The
// kind is always "task" here, unlike work_item_source_ref, which writes the record's own item
// type.
LocalAiSearchHit task_search_hit(const tasks::TaskRecord& task, const std::string& workspace_id) {
  return LocalAiSearchHit{"task",           task.id, workspace_id, task.title, excerpt_of(task.body_md),
                          hit_time_text(task.created_at), hit_time_text(task.updated_at)};
}

Result<LocalAiAnswer> local_ai_workspace_run(db::DatabaseState& db, state::AppRuntimeState&,
                                             const LocalAiRuntimeState& state, const LocalAiWorkspaceRunInput& input) {
  const auto workspace_id = resolve_workspace_id(input.workspace_id);
  // The lambda limits the guard's lifetime: it is released as soon as the token is captured. A TRY
  // that fails inside returns from the lambda, and the outer TRY passes the error on.
  const auto token = TRY([&]() -> Result<state::NativeWorkspaceOperationToken> {
    auto guard = TRY(open_workspace_connection(db, workspace_id));
    return workspace_access::capture_operation_token(db, guard.connection(), guard.lifecycle(), workspace_id);
  }());

  const auto action = text::trimmed(input.action);
  const auto message = text::trimmed(input.message.value_or(""));
  std::vector<tasks::TaskRecord> task_list;
  std::vector<notes::NoteRecord> note_list;
  // A general question under the ask action needs no workspace data, so nothing is read, both
  // lists stay empty and the answer names no sources. Every other action loads both lists.
  if (action != kAskAction || is_workspace_request(message)) {
    auto guard = TRY(open_workspace_connection(db, workspace_id));
    const auto user_id = session::current_user_id(db);
    task_list = TRY(tasks::tasks_search(guard.connection(), workspace_id, user_id, false, tasks::TaskListFilters{}));
    note_list = TRY(notes::notes_search(guard.connection(), workspace_id,
                                        notes::NoteListFilters{std::nullopt, std::nullopt, false, false}));
  }

  LocalAiAnswer answer;
  // Up to two notes and two tasks are named as sources, while the prompt below may use six of
  // each.
  for (std::size_t i = 0; i < note_list.size() && i < 2; ++i) answer.sources.push_back(note_source_ref(note_list[i]));
  for (std::size_t i = 0; i < task_list.size() && i < 2; ++i) {
    answer.sources.push_back(work_item_source_ref(task_list[i]));
  }

  const std::string request = message.empty() ? std::string(kDefaultRequest) : message;
  std::string prompt;
  // A general question is sent as it is, without the action header, context sections or closing
  // instructions.
  if (action == kAskAction && !is_workspace_request(request)) {
    prompt = request;
  } else {
    prompt = "Action: " + action + "\nUser request: " + request + "\nVisible Tasks:\n" +
             task_context_lines(task_list, 6) + "\nVisible notes:\n" + note_context_lines(note_list, 6) +
             std::string(kRunClosing);
  }
  auto generation = TRY(local_ai_generate(state, kFeature, action, prompt));
  // Only this action yields suggestions. They come from the notes loaded above and not from the
  // generated text, so their wording does not depend on the model.
  if (action == kSuggestAction) {
    answer.suggestions = collect_follow_up_suggestions(note_list, 3, "workspace-ai-assistant", workspace_id);
  }
  answer.meta = local_ai_response_meta(action, generation.model);
  answer.answer = std::move(generation.text);

  // Generation can take minutes, and the user may lose access or switch databases meanwhile. The
  // finished answer contains workspace data, so it is withheld if the token no longer matches.
  TRY_VOID(require_token_current(db, workspace_id, token));
  return answer;
}

Result<LocalAiQueryAnswer> local_ai_workspace_query(db::DatabaseState& db, state::AppRuntimeState&,
                                                    const LocalAiRuntimeState& state,
                                                    const LocalAiWorkspaceQueryInput& input) {
  const auto workspace_id = resolve_workspace_id(input.workspace_id);
  std::vector<LocalAiSearchHit> hits;
  // Declared outside the block because it must outlive the guard: it is captured with the searches
  // and compared after generation.
  std::optional<state::NativeWorkspaceOperationToken> token;
  {
    auto guard = TRY(open_workspace_connection(db, workspace_id));
    token = TRY(workspace_access::capture_operation_token(db, guard.connection(), guard.lifecycle(), workspace_id));
    const auto user_id = session::current_user_id(db);
    const auto note_list = TRY(notes::notes_search(
        guard.connection(), workspace_id, notes::NoteListFilters{input.question, std::nullopt, false, false}));
    const auto task_list = TRY(tasks::tasks_search(guard.connection(), workspace_id, user_id, false,
                                                   tasks::TaskListFilters{input.question, std::nullopt, std::nullopt}));
    // Notes come first, and at most three notes and two tasks are kept, so the prompt never lists
    // more than five sources.
    for (std::size_t i = 0; i < note_list.size() && i < 3; ++i) hits.push_back(note_search_hit(note_list[i]));
    for (std::size_t i = 0; i < task_list.size() && i < 2; ++i) {
      hits.push_back(task_search_hit(task_list[i], workspace_id));
    }
    // Returning here means that a question without matches gets its fixed answer even when Local
    // AI is not installed, since local_ai_generate is never reached.
    if (hits.empty()) {
      // Answered without the model, under the same guard as the searches.
      if (!workspace_access::operation_token_is_current(db, guard.connection(), guard.lifecycle(), *token)) {
        return fail(std::string(workspace_access::kWorkspaceAccessDenied));
      }
      return LocalAiQueryAnswer{std::string(kNoSources), {}, {}, LocalAiQueryMeta{0, input.mode, "no_relevant_sources"}};
    }
  }

  std::string prompt = "Question: " + input.question + "\nVisible local sources:\n";
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (i > 0) prompt += '\n';
    // Each source enters the prompt as its kind and title; the excerpts and times in the hits are
    // for the caller.
    prompt += "- " + hits[i].source_kind + ": " + hits[i].title;
  }
  prompt += kQueryClosing;
  // This action has no line of its own in the budget table, so the general budget applies: 3000
  // characters on Low, 4400 otherwise.
  auto generation = TRY(local_ai_generate(state, kFeature, "workspace_query", prompt));

  LocalAiQueryAnswer answer;
  answer.answer = std::move(generation.text);
  // The count must be taken before the hits are moved into the answer on the next step. It reports
  // how many sources were used even when the caller asked not to receive them.
  answer.meta = LocalAiQueryMeta{hits.size(), input.mode, "ok"};
  // Leaving include_sources unset means yes; only an explicit false holds the list back.
  if (input.include_sources.value_or(true)) answer.sources = std::move(hits);

  TRY_VOID(require_token_current(db, workspace_id, *token));
  return answer;
}

}  // namespace tovemar::local_ai
