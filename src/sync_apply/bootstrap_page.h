// The page of GET "/sync/bootstrap" with its snapshot of 22 row lists, and
// the result of a bootstrap run with its 22 imported counts. Pages are read
// from the body text in one pass (object or array form, repeated keys
// refused, unknown keys skipped, every error with its line and column).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/traits.h"
#include "features/booking/booking_bootstrap_records.h"
#include "features/hiring/hiring_bootstrap_records.h"
#include "json/value.h"
#include "sync/bootstrap_records.h"
#include "sync/sync_records.h"
#include "util/result.h"

namespace tovemar::sync_apply {

// Serves both as one page's content and as the sum of all pages that append_snapshot builds up. A
// new list needs its member here, its key in the record below, its line in append_snapshot and, if
// it is to be reported, its count in SyncBootstrapImportedCounts. The order of members is not the
// order of writing: the row writers take tags and note sections before notes and tasks.
struct SyncBootstrapSnapshotV1 {
  std::vector<sync::SyncBootstrapTaskDto> tasks;
  // Ranks belong to one user within the workspace, which is why their writer takes a user id where
  // those of the other work-item lists take only the workspace.
  std::vector<sync::SyncBootstrapPersonalWorkItemFocusRankDto> personal_work_item_focus_ranks;
  std::vector<sync::SyncBootstrapNoteDto> notes;
  std::vector<sync::SyncBootstrapTaskNoteLinkDto> task_note_links;
  // Writing these yields the set of section ids that the note writer takes as `live_sections`, so
  // they have to be in the database before the notes.
  std::vector<sync::SyncBootstrapNoteSectionDto> note_sections;
  // Writing these yields the map that the note and task writers take as `tag_names`, so tags come
  // ahead of both.
  std::vector<sync::SyncBootstrapTagDto> tags;
  std::vector<sync::SyncBootstrapTemplateDto> templates;
  std::vector<sync::SyncBootstrapInvoiceDto> invoices;
  // From here to the answers, the six booking lists stand in the same order in which
  // apply_bootstrap_booking_rows writes them.
  std::vector<booking::SyncBootstrapBookingSettingsDto> booking_settings;
  std::vector<booking::SyncBootstrapBookingQuestionDto> booking_questions;
  std::vector<booking::SyncBootstrapBookingLinkDto> booking_links;
  std::vector<booking::SyncBootstrapBookingAvailabilitySlotDto> booking_availability_slots;
  std::vector<booking::SyncBootstrapConfirmedBookingDto> confirmed_bookings;
  std::vector<booking::SyncBootstrapBookingAnswerDto> booking_answers;
  // The eight hiring lists, too, stand in the order of their writing, sessions first and
  // clarification answers last.
  std::vector<hiring::SyncBootstrapHiringSessionDto> hiring_sessions;
  std::vector<hiring::SyncBootstrapHiringWorkflowStepDto> hiring_workflow_steps;
  std::vector<hiring::SyncBootstrapJobPostingDto> job_postings;
  std::vector<hiring::SyncBootstrapIntakeFormTemplateDto> intake_form_templates;
  std::vector<hiring::SyncBootstrapCandidateRecordDto> candidate_records;
  std::vector<hiring::SyncBootstrapIntakeSubmissionDto> intake_submissions;
  // Criterion scores and questions are written along with their evaluation, so they have neither a
  // list in the snapshot nor a count of their own.
  std::vector<hiring::SyncBootstrapMatchEvaluationDto> match_evaluations;
  std::vector<hiring::SyncBootstrapClarificationAnswerDto> clarification_answers;
};
// The or_else turns a missing key into an empty list, so a page needs to name only the lists it
// has rows for: a snapshot with just "tasks" leaves the other 21 empty. `Row` has to be the
// element type of `member`, as the fallback must yield the same vector type.
#define TOVEMAR_SNAPSHOT_LIST(key, member, Row) \
  field(key, &SyncBootstrapSnapshotV1::member).or_else(sync::empty_list<Row>)
// Keys are the names used in the JSON text, members their counterparts here. In the array form
// there are no keys and a value is known only by its place, so the order of these fields is part
// of the format as well: "notes" is the third, and moving it would shift its neighbours.
TOVEMAR_RECORD(SyncBootstrapSnapshotV1, TOVEMAR_SNAPSHOT_LIST("tasks", tasks, sync::SyncBootstrapTaskDto),
               TOVEMAR_SNAPSHOT_LIST("personalWorkItemFocusRanks", personal_work_item_focus_ranks,
                                     sync::SyncBootstrapPersonalWorkItemFocusRankDto),
               TOVEMAR_SNAPSHOT_LIST("notes", notes, sync::SyncBootstrapNoteDto),
               TOVEMAR_SNAPSHOT_LIST("taskNoteLinks", task_note_links, sync::SyncBootstrapTaskNoteLinkDto),
               TOVEMAR_SNAPSHOT_LIST("noteSections", note_sections, sync::SyncBootstrapNoteSectionDto),
               TOVEMAR_SNAPSHOT_LIST("tags", tags, sync::SyncBootstrapTagDto),
               TOVEMAR_SNAPSHOT_LIST("templates", templates, sync::SyncBootstrapTemplateDto),
               TOVEMAR_SNAPSHOT_LIST("invoices", invoices, sync::SyncBootstrapInvoiceDto),
               TOVEMAR_SNAPSHOT_LIST("bookingSettings", booking_settings, booking::SyncBootstrapBookingSettingsDto),
               TOVEMAR_SNAPSHOT_LIST("bookingQuestions", booking_questions, booking::SyncBootstrapBookingQuestionDto),
               TOVEMAR_SNAPSHOT_LIST("bookingLinks", booking_links, booking::SyncBootstrapBookingLinkDto),
               TOVEMAR_SNAPSHOT_LIST("bookingAvailabilitySlots", booking_availability_slots,
                                     booking::SyncBootstrapBookingAvailabilitySlotDto),
               TOVEMAR_SNAPSHOT_LIST("confirmedBookings", confirmed_bookings,
                                     booking::SyncBootstrapConfirmedBookingDto),
               TOVEMAR_SNAPSHOT_LIST("bookingAnswers", booking_answers, booking::SyncBootstrapBookingAnswerDto),
               TOVEMAR_SNAPSHOT_LIST("hiringSessions", hiring_sessions, hiring::SyncBootstrapHiringSessionDto),
               TOVEMAR_SNAPSHOT_LIST("hiringWorkflowSteps", hiring_workflow_steps,
                                     hiring::SyncBootstrapHiringWorkflowStepDto),
               TOVEMAR_SNAPSHOT_LIST("jobPostings", job_postings, hiring::SyncBootstrapJobPostingDto),
               TOVEMAR_SNAPSHOT_LIST("intakeFormTemplates", intake_form_templates,
                                     hiring::SyncBootstrapIntakeFormTemplateDto),
               TOVEMAR_SNAPSHOT_LIST("candidateRecords", candidate_records, hiring::SyncBootstrapCandidateRecordDto),
               TOVEMAR_SNAPSHOT_LIST("intakeSubmissions", intake_submissions, hiring::SyncBootstrapIntakeSubmissionDto),
               TOVEMAR_SNAPSHOT_LIST("matchEvaluations", match_evaluations, hiring::SyncBootstrapMatchEvaluationDto),
               TOVEMAR_SNAPSHOT_LIST("clarificationAnswers", clarification_answers,
                                     hiring::SyncBootstrapClarificationAnswerDto))
#undef TOVEMAR_SNAPSHOT_LIST
TOVEMAR_RECORD_DECLARE(SyncBootstrapSnapshotV1)

struct SyncBootstrapResponseV1 {
  // read_bootstrap_page passes this on as sent; it gets only the body and so cannot compare it
  // with the workspace that was asked for.
  std::string workspace_id;
  // Held as a plain JSON value, so the reader does not insist on a string or a number.
  // apply_bootstrap_snapshot takes the cursor as text, so it has to be turned into text in
  // between.
  json::Value cursor;
  SyncBootstrapSnapshotV1 snapshot;
  // Empty when the page names no token, and then there is nothing to ask for a further page with.
  std::optional<std::string> next_page_token;
};
// Only "nextPageToken" has a fallback for a missing key; the other three are declared without one.
// A page without rows can still send "snapshot" as an empty object, since each list in it may be
// left out.
TOVEMAR_RECORD(SyncBootstrapResponseV1, field("workspaceId", &SyncBootstrapResponseV1::workspace_id),
               field("cursor", &SyncBootstrapResponseV1::cursor),
               field("snapshot", &SyncBootstrapResponseV1::snapshot),
               field("nextPageToken", &SyncBootstrapResponseV1::next_page_token).or_else(sync::absent<std::string>))
TOVEMAR_RECORD_DECLARE(SyncBootstrapResponseV1)

// The whole page body; the error is the reader's text with its position.
Result<SyncBootstrapResponseV1> read_bootstrap_page(std::string_view body);

// Appends every list of `page` to the same list of `into`, in order.
void append_snapshot(SyncBootstrapSnapshotV1& into, SyncBootstrapSnapshotV1&& page);

// One count per snapshot list, under the same member name, so both structs have to grow together.
// The booking writer sets six of the 22 and the hiring writer eight, which leaves eight, from
// tasks to invoices, to the rest of the apply. Starting at 0 makes a list without rows report 0
// rather than an undefined number.
struct SyncBootstrapImportedCounts {
  std::int64_t tasks = 0;
  std::int64_t personal_work_item_focus_ranks = 0;
  std::int64_t notes = 0;
  std::int64_t task_note_links = 0;
  std::int64_t note_sections = 0;
  std::int64_t tags = 0;
  std::int64_t templates = 0;
  std::int64_t invoices = 0;
  std::int64_t booking_settings = 0;
  std::int64_t booking_questions = 0;
  std::int64_t booking_links = 0;
  std::int64_t booking_availability_slots = 0;
  std::int64_t confirmed_bookings = 0;
  std::int64_t booking_answers = 0;
  std::int64_t hiring_sessions = 0;
  std::int64_t hiring_workflow_steps = 0;
  std::int64_t job_postings = 0;
  std::int64_t intake_form_templates = 0;
  std::int64_t candidate_records = 0;
  std::int64_t intake_submissions = 0;
  std::int64_t match_evaluations = 0;
  std::int64_t clarification_answers = 0;
};
// Unlike the snapshot's lists, a count has no fallback for a missing key.
#define TOVEMAR_COUNT(key, member) field(key, &SyncBootstrapImportedCounts::member)
// The keys are spelled exactly as in the snapshot, so a count can be matched with its list by key.
TOVEMAR_RECORD(SyncBootstrapImportedCounts, TOVEMAR_COUNT("tasks", tasks),
               TOVEMAR_COUNT("personalWorkItemFocusRanks", personal_work_item_focus_ranks),
               TOVEMAR_COUNT("notes", notes), TOVEMAR_COUNT("taskNoteLinks", task_note_links),
               TOVEMAR_COUNT("noteSections", note_sections), TOVEMAR_COUNT("tags", tags),
               TOVEMAR_COUNT("templates", templates), TOVEMAR_COUNT("invoices", invoices),
               TOVEMAR_COUNT("bookingSettings", booking_settings),
               TOVEMAR_COUNT("bookingQuestions", booking_questions), TOVEMAR_COUNT("bookingLinks", booking_links),
               TOVEMAR_COUNT("bookingAvailabilitySlots", booking_availability_slots),
               TOVEMAR_COUNT("confirmedBookings", confirmed_bookings),
               TOVEMAR_COUNT("bookingAnswers", booking_answers), TOVEMAR_COUNT("hiringSessions", hiring_sessions),
               TOVEMAR_COUNT("hiringWorkflowSteps", hiring_workflow_steps),
               TOVEMAR_COUNT("jobPostings", job_postings),
               TOVEMAR_COUNT("intakeFormTemplates", intake_form_templates),
               TOVEMAR_COUNT("candidateRecords", candidate_records),
               TOVEMAR_COUNT("intakeSubmissions", intake_submissions),
               TOVEMAR_COUNT("matchEvaluations", match_evaluations),
               TOVEMAR_COUNT("clarificationAnswers", clarification_answers))
#undef TOVEMAR_COUNT
TOVEMAR_RECORD_DECLARE(SyncBootstrapImportedCounts)

struct SyncBootstrapResult {
  // Plain text rather than an enum, so the compiler does not catch a misspelt status.
  std::string status;
  std::string workspace_id;
  std::optional<std::string> cursor;
  // Optional so that a run without an import can be told from one that imported nothing: the first
  // has no counts at all, the second has 22 zeros.
  std::optional<SyncBootstrapImportedCounts> imported_counts;
  std::optional<std::string> message;
  std::optional<std::string> used_access_token_fingerprint;
};
// The four optional members have no or_else here, unlike the page's token, so this record defines
// no fallback of its own for them.
TOVEMAR_RECORD(SyncBootstrapResult, field("status", &SyncBootstrapResult::status),
               field("workspaceId", &SyncBootstrapResult::workspace_id),
               field("cursor", &SyncBootstrapResult::cursor),
               field("importedCounts", &SyncBootstrapResult::imported_counts),
               field("message", &SyncBootstrapResult::message),
               field("usedAccessTokenFingerprint", &SyncBootstrapResult::used_access_token_fingerprint))
TOVEMAR_RECORD_DECLARE(SyncBootstrapResult)

}  // namespace tovemar::sync_apply
