// The records of the local AI assistance commands: their inputs and the
// result records they answer with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/traits.h"
#include "json/value.h"

namespace tovemar::local_ai {

// ---------------------------------------------------------------------------
// Inputs

struct LocalAiWorkspaceRunInput {
  std::string workspace_id;
  // Any string fits the type, so an unknown action is not caught by the record itself and has to
  // be handled by the code that uses it.
  std::string action;
  std::optional<std::string> message;
  // Absent is distinct from an empty string; code that picks a language has to handle both.
  std::optional<std::string> ui_locale;
};
// The strings are the JSON keys, kept apart from the C++ names. The entry order also matters,
// because records can be read from arrays by position: here the action is second and the locale
// fourth.
TOVEMAR_RECORD(LocalAiWorkspaceRunInput, field("workspaceId", &LocalAiWorkspaceRunInput::workspace_id),
               field("action", &LocalAiWorkspaceRunInput::action),
               field("message", &LocalAiWorkspaceRunInput::message),
               field("uiLocale", &LocalAiWorkspaceRunInput::ui_locale))

struct LocalAiWorkspaceQueryInput {
  std::string workspace_id;
  std::string question;
  std::optional<std::string> mode;
  // Has three states: absent, false and true. Testing the optional itself only tells whether a
  // value was given, so a given false would pass that test; read the contained value.
  std::optional<bool> include_sources;
  std::optional<std::string> ui_locale;
};
// The optional entries sit after the two required ones, so the question keeps position 2 whatever
// optional values follow it.
TOVEMAR_RECORD(LocalAiWorkspaceQueryInput, field("workspaceId", &LocalAiWorkspaceQueryInput::workspace_id),
               field("question", &LocalAiWorkspaceQueryInput::question),
               field("mode", &LocalAiWorkspaceQueryInput::mode),
               field("includeSources", &LocalAiWorkspaceQueryInput::include_sources),
               field("uiLocale", &LocalAiWorkspaceQueryInput::ui_locale))

struct LocalAiNoteReviewInput {
  std::string workspace_id;
  std::optional<std::string> title;
  // Required, unlike the title, though the type allows an empty string.
  std::string body_md;
  // An absent list and an empty list are different values; code that walks the labels has to check
  // for presence first.
  std::optional<std::vector<std::string>> labels;
  std::optional<std::string> ui_locale;
};
TOVEMAR_RECORD(LocalAiNoteReviewInput, field("workspaceId", &LocalAiNoteReviewInput::workspace_id),
               field("title", &LocalAiNoteReviewInput::title), field("bodyMd", &LocalAiNoteReviewInput::body_md),
               field("labels", &LocalAiNoteReviewInput::labels),
               field("uiLocale", &LocalAiNoteReviewInput::ui_locale))

// Also an output: the meeting analysis cites the event it was given.
struct LocalAiMeetingCalendarEventLite {
  std::string event_id;
  std::string title;
  // Times are text and are not parsed by the record, so a badly formed time is still held as it
  // came.
  std::string starts_at;
  std::string ends_at;
  // Independent of the list below: a count can be present without names, and nothing here keeps
  // the two equal when both are given.
  std::optional<std::int64_t> attendee_count;
  std::optional<std::vector<std::string>> attendees;
  // Compares member by member, and a member added later is included automatically. Times compare
  // as text, so 10:00Z and 12:00+02:00 on the same day differ although they are the same instant.
  // An absent count differs from 0, and the order of attendees matters.
  friend bool operator==(const LocalAiMeetingCalendarEventLite&, const LocalAiMeetingCalendarEventLite&) = default;
};
// These keys serve both directions, since the events list answers with the same record. Changing
// one affects what callers send as well as what they receive.
TOVEMAR_RECORD(LocalAiMeetingCalendarEventLite, field("eventId", &LocalAiMeetingCalendarEventLite::event_id),
               field("title", &LocalAiMeetingCalendarEventLite::title),
               field("startsAt", &LocalAiMeetingCalendarEventLite::starts_at),
               field("endsAt", &LocalAiMeetingCalendarEventLite::ends_at),
               field("attendeeCount", &LocalAiMeetingCalendarEventLite::attendee_count),
               field("attendees", &LocalAiMeetingCalendarEventLite::attendees))

struct LocalAiMeetingAnalyzePayload {
  // All three members are optional, so an empty object is a valid payload for the type.
  // meeting_analyze_missing_input_code is what tells such a request from a usable one.
  std::optional<LocalAiMeetingCalendarEventLite> event;
  std::optional<std::string> text;
  // Identifiers, not file contents. A request that has files but nothing readable in them has its
  // own code, "meeting_local_files_without_content".
  std::optional<std::vector<std::string>> file_ids;
};
TOVEMAR_RECORD(LocalAiMeetingAnalyzePayload, field("event", &LocalAiMeetingAnalyzePayload::event),
               field("text", &LocalAiMeetingAnalyzePayload::text),
               field("fileIds", &LocalAiMeetingAnalyzePayload::file_ids))

struct LocalAiMeetingAnalyzeInput {
  std::string workspace_id;
  std::string mode;
  // A nested record under the key "input", so the event, text and file ids are not found at the
  // top level of the request.
  LocalAiMeetingAnalyzePayload input;
  std::optional<std::string> ui_locale;
};
// Here "input" comes before "uiLocale"; the two communications inputs have them the other way
// round. An array written for one would put the payload in the wrong place for the other.
TOVEMAR_RECORD(LocalAiMeetingAnalyzeInput, field("workspaceId", &LocalAiMeetingAnalyzeInput::workspace_id),
               field("mode", &LocalAiMeetingAnalyzeInput::mode), field("input", &LocalAiMeetingAnalyzeInput::input),
               field("uiLocale", &LocalAiMeetingAnalyzeInput::ui_locale))

struct LocalAiCommunicationsEmailPayload {
  // The subject and the five members after it are plain strings without an absent state, so a
  // missing piece of the mail has to be sent as an empty string.
  std::string subject;
  std::string sender_display;
  std::string sender_address;
  std::string recipients_summary;
  std::string received_at;
  std::string body_preview_text;
  // The one optional member of the mail payload; absent means that no guidance was given.
  std::optional<std::string> reply_guidance;
};
TOVEMAR_RECORD(LocalAiCommunicationsEmailPayload, field("subject", &LocalAiCommunicationsEmailPayload::subject),
               field("senderDisplay", &LocalAiCommunicationsEmailPayload::sender_display),
               field("senderAddress", &LocalAiCommunicationsEmailPayload::sender_address),
               field("recipientsSummary", &LocalAiCommunicationsEmailPayload::recipients_summary),
               field("receivedAt", &LocalAiCommunicationsEmailPayload::received_at),
               field("bodyPreviewText", &LocalAiCommunicationsEmailPayload::body_preview_text),
               field("replyGuidance", &LocalAiCommunicationsEmailPayload::reply_guidance))

struct LocalAiCommunicationsEmailAnalyzeInput {
  std::string workspace_id;
  std::string action;
  std::optional<std::string> ui_locale;
  // Declared after the locale, in the same order as the field list below.
  LocalAiCommunicationsEmailPayload input;
};
// Shares its four keys and their order with the calendar input, so the two requests differ only in
// the shape of "input".
TOVEMAR_RECORD(LocalAiCommunicationsEmailAnalyzeInput,
               field("workspaceId", &LocalAiCommunicationsEmailAnalyzeInput::workspace_id),
               field("action", &LocalAiCommunicationsEmailAnalyzeInput::action),
               field("uiLocale", &LocalAiCommunicationsEmailAnalyzeInput::ui_locale),
               field("input", &LocalAiCommunicationsEmailAnalyzeInput::input))

struct LocalAiCommunicationsCalendarPayload {
  std::string title;
  // Start and end are separate strings, and the record does not check that the end comes after the
  // start.
  std::string starts_at;
  std::string ends_at;
  // This and the next two members are optional, so a prompt can tell a detail that was not
  // supplied from one that is empty.
  std::optional<std::string> location_summary;
  std::optional<std::string> attendees_summary;
  std::optional<std::string> notes_preview;
};
TOVEMAR_RECORD(LocalAiCommunicationsCalendarPayload, field("title", &LocalAiCommunicationsCalendarPayload::title),
               field("startsAt", &LocalAiCommunicationsCalendarPayload::starts_at),
               field("endsAt", &LocalAiCommunicationsCalendarPayload::ends_at),
               field("locationSummary", &LocalAiCommunicationsCalendarPayload::location_summary),
               field("attendeesSummary", &LocalAiCommunicationsCalendarPayload::attendees_summary),
               field("notesPreview", &LocalAiCommunicationsCalendarPayload::notes_preview))

struct LocalAiCommunicationsCalendarAnalyzeInput {
  std::string workspace_id;
  std::string action;
  std::optional<std::string> ui_locale;
  // The calendar payload has no member in common with the mail payload, so a request sent to the
  // wrong command does not fit its nested record.
  LocalAiCommunicationsCalendarPayload input;
};
TOVEMAR_RECORD(LocalAiCommunicationsCalendarAnalyzeInput,
               field("workspaceId", &LocalAiCommunicationsCalendarAnalyzeInput::workspace_id),
               field("action", &LocalAiCommunicationsCalendarAnalyzeInput::action),
               field("uiLocale", &LocalAiCommunicationsCalendarAnalyzeInput::ui_locale),
               field("input", &LocalAiCommunicationsCalendarAnalyzeInput::input))

struct LocalAiEmailDraftRecipientInput {
  std::string email;
  // Without a name the address is all there is to show for the recipient.
  std::optional<std::string> name;
};
TOVEMAR_RECORD(LocalAiEmailDraftRecipientInput, field("email", &LocalAiEmailDraftRecipientInput::email),
               field("name", &LocalAiEmailDraftRecipientInput::name))

struct LocalAiEmailDraftRecipientsInput {
  // The three lists are plain vectors: no recipients is an empty list, and there is no separate
  // absent state to check.
  std::vector<LocalAiEmailDraftRecipientInput> to;
  std::vector<LocalAiEmailDraftRecipientInput> cc;
  std::vector<LocalAiEmailDraftRecipientInput> bcc;
};
TOVEMAR_RECORD(LocalAiEmailDraftRecipientsInput, field("to", &LocalAiEmailDraftRecipientsInput::to),
               field("cc", &LocalAiEmailDraftRecipientsInput::cc),
               field("bcc", &LocalAiEmailDraftRecipientsInput::bcc))

struct LocalAiEmailDraftContextRefInput {
  std::string source;
  // Together with the source this names the item; the text itself is not part of a reference.
  std::string ref_id;
  std::string label;
  std::optional<std::string> visibility;
  // Three states again: absent says nothing about hiding, while false is an explicit answer.
  std::optional<bool> hidden_by_default;
};
TOVEMAR_RECORD(LocalAiEmailDraftContextRefInput, field("source", &LocalAiEmailDraftContextRefInput::source),
               field("refId", &LocalAiEmailDraftContextRefInput::ref_id),
               field("label", &LocalAiEmailDraftContextRefInput::label),
               field("visibility", &LocalAiEmailDraftContextRefInput::visibility),
               field("hiddenByDefault", &LocalAiEmailDraftContextRefInput::hidden_by_default))

struct LocalAiEmailDraftResolvedContextItemInput {
  std::string source;
  std::string ref_id;
  std::string label;
  std::optional<std::string> visibility;
  std::optional<bool> hidden_by_default;
  // The text of the item, which the plain reference lacks. The five members before it repeat the
  // reference, with the same keys in the same order.
  std::string content;
  // Optional, so the code that uses the item has to decide what an absent value means; checking
  // only for presence would treat false like true.
  std::optional<bool> paraphrase_only;
};
TOVEMAR_RECORD(LocalAiEmailDraftResolvedContextItemInput,
               field("source", &LocalAiEmailDraftResolvedContextItemInput::source),
               field("refId", &LocalAiEmailDraftResolvedContextItemInput::ref_id),
               field("label", &LocalAiEmailDraftResolvedContextItemInput::label),
               field("visibility", &LocalAiEmailDraftResolvedContextItemInput::visibility),
               field("hiddenByDefault", &LocalAiEmailDraftResolvedContextItemInput::hidden_by_default),
               field("content", &LocalAiEmailDraftResolvedContextItemInput::content),
               field("paraphraseOnly", &LocalAiEmailDraftResolvedContextItemInput::paraphrase_only))

struct LocalAiEmailDraftGenerateInput {
  std::string workspace_id;
  std::string mode;
  std::string tone;
  std::string length;
  // Required here but optional in the rewrite input, so code shared by both has to allow for a
  // missing language.
  std::string language;
  std::string instructions;
  LocalAiEmailDraftRecipientsInput recipients;
  std::vector<LocalAiEmailDraftContextRefInput> context_refs;
  // A separate list from context_refs. Nothing in the record ties their lengths or order, so match
  // entries by source and ref_id, not by index.
  std::vector<LocalAiEmailDraftResolvedContextItemInput> resolved_context_items;
};
TOVEMAR_RECORD(LocalAiEmailDraftGenerateInput, field("workspaceId", &LocalAiEmailDraftGenerateInput::workspace_id),
               field("mode", &LocalAiEmailDraftGenerateInput::mode),
               field("tone", &LocalAiEmailDraftGenerateInput::tone),
               field("length", &LocalAiEmailDraftGenerateInput::length),
               field("language", &LocalAiEmailDraftGenerateInput::language),
               field("instructions", &LocalAiEmailDraftGenerateInput::instructions),
               field("recipients", &LocalAiEmailDraftGenerateInput::recipients),
               field("contextRefs", &LocalAiEmailDraftGenerateInput::context_refs),
               field("resolvedContextItems", &LocalAiEmailDraftGenerateInput::resolved_context_items))

namespace detail {
// A named function because or_else takes its address. The return type matches the member it fills,
// and inline allows the definition to sit in a header that several source files include.
inline std::optional<std::string> no_language() { return std::nullopt; }
}  // namespace detail

// The request to rewrite a draft or a part of it. Unlike the generate input it has no recipients
// and carries the existing text, both the selection and the whole.
struct LocalAiEmailDraftRewriteInput {
  std::string workspace_id;
  std::string action;
  std::optional<std::string> custom_instruction;
  std::string tone;
  std::string length;
  // Sixth in the field list. An array of five values runs out here, takes no language from the
  // default and then stops at the seventh entry, which has no default.
  std::optional<std::string> language;
  std::string scope;
  // Sent beside the full text, not as offsets into it. The record does not check that the
  // selection occurs in the full text.
  std::string selection_text;
  std::string full_text;
  // Separate from custom_instruction; both are optional, so neither, one or both can be present.
  std::optional<std::string> instructions;
  std::vector<LocalAiEmailDraftContextRefInput> context_refs;
  std::vector<LocalAiEmailDraftResolvedContextItemInput> resolved_context_items;
};
// "language" is the one member with a default: an array that ends before it
// reads on and fails on "scope".
TOVEMAR_RECORD(LocalAiEmailDraftRewriteInput, field("workspaceId", &LocalAiEmailDraftRewriteInput::workspace_id),
               field("action", &LocalAiEmailDraftRewriteInput::action),
               field("customInstruction", &LocalAiEmailDraftRewriteInput::custom_instruction),
               field("tone", &LocalAiEmailDraftRewriteInput::tone),
               field("length", &LocalAiEmailDraftRewriteInput::length),
               field("language", &LocalAiEmailDraftRewriteInput::language).or_else(&detail::no_language),
               field("scope", &LocalAiEmailDraftRewriteInput::scope),
               field("selectionText", &LocalAiEmailDraftRewriteInput::selection_text),
               field("fullText", &LocalAiEmailDraftRewriteInput::full_text),
               field("instructions", &LocalAiEmailDraftRewriteInput::instructions),
               field("contextRefs", &LocalAiEmailDraftRewriteInput::context_refs),
               field("resolvedContextItems", &LocalAiEmailDraftRewriteInput::resolved_context_items))

// ---------------------------------------------------------------------------
// Results

struct LocalAiResponseMeta {
  // The four members are plain strings, so a result built without setting them carries empty
  // strings, not absent ones.
  std::string provider;
  std::string model;
  std::string request_id;
  std::string action;
};
TOVEMAR_RECORD(LocalAiResponseMeta, field("provider", &LocalAiResponseMeta::provider),
               field("model", &LocalAiResponseMeta::model), field("requestId", &LocalAiResponseMeta::request_id),
               field("action", &LocalAiResponseMeta::action))

struct LocalAiSourceRef {
  // The shorter of the two source shapes, used by LocalAiAnswer. Query answers and meeting
  // analyses list LocalAiSearchHit instead, so the two kinds of sources are not interchangeable.
  std::string type;
  std::string title;
  std::string identifier;
  std::optional<std::string> excerpt;
};
TOVEMAR_RECORD(LocalAiSourceRef, field("type", &LocalAiSourceRef::type), field("title", &LocalAiSourceRef::title),
               field("identifier", &LocalAiSourceRef::identifier), field("excerpt", &LocalAiSourceRef::excerpt))

struct LocalAiSearchHit {
  // Kind and id together name the hit, and the workspace travels with it, so a hit can be
  // understood outside the answer that lists it.
  std::string source_kind;
  std::string source_id;
  std::string workspace_id;
  std::string title;
  std::optional<std::string> snippet;
  // Both times are optional text; sorting hits by them has to handle hits that have none.
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
};
TOVEMAR_RECORD(LocalAiSearchHit, field("sourceKind", &LocalAiSearchHit::source_kind),
               field("sourceId", &LocalAiSearchHit::source_id),
               field("workspaceId", &LocalAiSearchHit::workspace_id), field("title", &LocalAiSearchHit::title),
               field("snippet", &LocalAiSearchHit::snippet), field("createdAt", &LocalAiSearchHit::created_at),
               field("updatedAt", &LocalAiSearchHit::updated_at))

struct LocalAiSuggestion {
  std::string suggestion_id;
  std::string source_tool_key;
  std::string workspace_id;
  std::string title;
  std::optional<std::string> summary;
  // A single action beside the list of allowed ones. The type does not enforce that it is in that
  // list, so code that builds a suggestion has to keep the two in agreement.
  std::string action_type;
  std::vector<std::string> allowed_action_types;
  // Free JSON whose shape the record does not fix. A reader has to check the members it needs, as
  // the compiler cannot.
  json::Value payload;
};
TOVEMAR_RECORD(LocalAiSuggestion, field("suggestionId", &LocalAiSuggestion::suggestion_id),
               field("sourceToolKey", &LocalAiSuggestion::source_tool_key),
               field("workspaceId", &LocalAiSuggestion::workspace_id), field("title", &LocalAiSuggestion::title),
               field("summary", &LocalAiSuggestion::summary), field("actionType", &LocalAiSuggestion::action_type),
               field("allowedActionTypes", &LocalAiSuggestion::allowed_action_types),
               field("payload", &LocalAiSuggestion::payload))

struct LocalAiActionPoint {
  std::string text;
  // Free text and optional: an action point without a known owner is still valid.
  std::optional<std::string> owner_hint;
};
TOVEMAR_RECORD(LocalAiActionPoint, field("text", &LocalAiActionPoint::text),
               field("ownerHint", &LocalAiActionPoint::owner_hint))

struct LocalAiMeetingAnalysisBody {
  std::string summary;
  std::vector<std::string> decisions;
  // The same list type that local_meeting_suggestions takes. That function also takes a limit, so
  // do not assume one suggestion for each action item.
  std::vector<LocalAiActionPoint> action_items;
  std::vector<LocalAiSuggestion> suggestions;
};
TOVEMAR_RECORD(LocalAiMeetingAnalysisBody, field("summary", &LocalAiMeetingAnalysisBody::summary),
               field("decisions", &LocalAiMeetingAnalysisBody::decisions),
               field("actionItems", &LocalAiMeetingAnalysisBody::action_items),
               field("suggestions", &LocalAiMeetingAnalysisBody::suggestions))

struct LocalAiQueryMeta {
  // Starts at 0, which is also the right count for an answer that used no sources.
  std::uint64_t used_sources = 0;
  // Optional like the mode of the query input, so a query without a mode needs no invented value
  // here.
  std::optional<std::string> mode;
  std::string result;
};
TOVEMAR_RECORD(LocalAiQueryMeta, field("usedSources", &LocalAiQueryMeta::used_sources),
               field("mode", &LocalAiQueryMeta::mode), field("result", &LocalAiQueryMeta::result))

struct LocalAiAnswer {
  std::string answer;
  std::vector<LocalAiSourceRef> sources;
  std::vector<LocalAiSuggestion> suggestions;
  // A typed record here, while the meeting and mail draft results carry their meta as free JSON.
  LocalAiResponseMeta meta;
};
TOVEMAR_RECORD(LocalAiAnswer, field("answer", &LocalAiAnswer::answer), field("sources", &LocalAiAnswer::sources),
               field("suggestions", &LocalAiAnswer::suggestions), field("meta", &LocalAiAnswer::meta))

struct LocalAiQueryAnswer {
  std::string answer;
  std::vector<LocalAiSearchHit> sources;
  std::vector<LocalAiSuggestion> suggestions;
  // Not the same record as the meta of LocalAiAnswer: it counts sources and has no provider, model
  // or request id.
  LocalAiQueryMeta meta;
};
TOVEMAR_RECORD(LocalAiQueryAnswer, field("answer", &LocalAiQueryAnswer::answer),
               field("sources", &LocalAiQueryAnswer::sources),
               field("suggestions", &LocalAiQueryAnswer::suggestions), field("meta", &LocalAiQueryAnswer::meta))

struct LocalAiMeetingAnalysis {
  LocalAiMeetingAnalysisBody result;
  std::vector<LocalAiSearchHit> sources;
  // Free JSON, so a key can be added without touching this header, but a misspelt key is not
  // caught at compile time.
  json::Value meta;
};
// The analysis sits one level down: a caller finds the summary under "result", next to the sources
// and the meta.
TOVEMAR_RECORD(LocalAiMeetingAnalysis, field("result", &LocalAiMeetingAnalysis::result),
               field("sources", &LocalAiMeetingAnalysis::sources), field("meta", &LocalAiMeetingAnalysis::meta))

struct LocalAiMeetingEventsResult {
  // Keep this apart from an empty list: available with no events means there was nothing to list,
  // while false means the list says nothing about the calendar. A result left at its defaults
  // reads as not available.
  bool available = false;
  std::vector<LocalAiMeetingCalendarEventLite> events;
  std::optional<std::string> message;
};
TOVEMAR_RECORD(LocalAiMeetingEventsResult, field("available", &LocalAiMeetingEventsResult::available),
               field("events", &LocalAiMeetingEventsResult::events),
               field("message", &LocalAiMeetingEventsResult::message))

struct LocalAiCommunicationsAnalysis {
  // Both communications commands answer with this record, and the members before meta are
  // optional. A caller has to test each one before showing it.
  std::optional<std::string> summary;
  std::optional<json::Value> reply_draft;
  // Plain strings, unlike the LocalAiActionPoint list of a meeting, so there is no owner hint. An
  // absent list and an empty one are different results.
  std::optional<std::vector<std::string>> action_points;
  // The tasks are raw JSON values, so their members are not checked by this type.
  std::optional<std::vector<json::Value>> suggested_tasks;
  std::optional<json::Value> suggested_note;
  // The one member that is not optional, so it is there even when an analysis yields nothing else.
  LocalAiResponseMeta meta;
};
TOVEMAR_RECORD(LocalAiCommunicationsAnalysis, field("summary", &LocalAiCommunicationsAnalysis::summary),
               field("replyDraft", &LocalAiCommunicationsAnalysis::reply_draft),
               field("actionPoints", &LocalAiCommunicationsAnalysis::action_points),
               field("suggestedTasks", &LocalAiCommunicationsAnalysis::suggested_tasks),
               field("suggestedNote", &LocalAiCommunicationsAnalysis::suggested_note),
               field("meta", &LocalAiCommunicationsAnalysis::meta))

struct LocalAiEmailDraftResult {
  std::string subject;
  std::string body;
  json::Value meta;
  // Warnings travel inside a successful result and do not turn it into an error, so a caller that
  // looks only at success would miss them. An empty list means that none were raised.
  std::vector<std::string> leak_warnings;
};
TOVEMAR_RECORD(LocalAiEmailDraftResult, field("subject", &LocalAiEmailDraftResult::subject),
               field("body", &LocalAiEmailDraftResult::body), field("meta", &LocalAiEmailDraftResult::meta),
               field("leakWarnings", &LocalAiEmailDraftResult::leak_warnings))

struct LocalAiEmailRewriteResult {
  // Only the replacement comes back, without the subject or the surrounding draft. Putting it into
  // the text is left to the caller, since the command changes nothing itself.
  std::string replacement_text;
  json::Value meta;
  std::vector<std::string> leak_warnings;
};
// Shares the keys "meta" and "leakWarnings" with the draft result, so a caller can handle both in
// the same way; the text itself is under a different key.
TOVEMAR_RECORD(LocalAiEmailRewriteResult, field("replacementText", &LocalAiEmailRewriteResult::replacement_text),
               field("meta", &LocalAiEmailRewriteResult::meta),
               field("leakWarnings", &LocalAiEmailRewriteResult::leak_warnings))

}  // namespace tovemar::local_ai
