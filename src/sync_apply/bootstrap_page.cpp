// Reader of the bootstrap page and writers of the bootstrap result.
#include "sync_apply/bootstrap_page.h"

#include "json/json.h"

namespace tovemar::sync_apply {

// Counterparts of the four TOVEMAR_RECORD_DECLARE lines in the header; a record declared there
// needs its line here too.
TOVEMAR_RECORD_DEFINE(SyncBootstrapSnapshotV1)
TOVEMAR_RECORD_DEFINE(SyncBootstrapResponseV1)
TOVEMAR_RECORD_DEFINE(SyncBootstrapImportedCounts)
TOVEMAR_RECORD_DEFINE(SyncBootstrapResult)

Result<SyncBootstrapResponseV1> read_bootstrap_page(std::string_view body) {
  return json::from_text<SyncBootstrapResponseV1>(body);
}

namespace {

// Moves the rows of `from` behind those already in `into`: 200 rows plus a page of 50 give 250,
// the page's rows last. The moved rows of `from` are not to be read afterwards.
template <class T>
void append(std::vector<T>& into, std::vector<T>&& from) {
  // With nothing collected yet the whole vector changes hands, so no row is moved singly; an empty
  // `from` simply leaves `into` empty.
  if (into.empty()) {
    into = std::move(from);
    return;
  }
  into.insert(into.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

// One line per list of the snapshot: a list added to the struct but not here would be read from
// its page and then lost in the merge. Rows are not compared, so one sent on two pages stays
// twice.
void append_snapshot(SyncBootstrapSnapshotV1& into, SyncBootstrapSnapshotV1&& page) {
  append(into.tasks, std::move(page.tasks));
  append(into.personal_work_item_focus_ranks, std::move(page.personal_work_item_focus_ranks));
  append(into.notes, std::move(page.notes));
  append(into.task_note_links, std::move(page.task_note_links));
  append(into.note_sections, std::move(page.note_sections));
  append(into.tags, std::move(page.tags));
  append(into.templates, std::move(page.templates));
  append(into.invoices, std::move(page.invoices));
  append(into.booking_settings, std::move(page.booking_settings));
  append(into.booking_questions, std::move(page.booking_questions));
  append(into.booking_links, std::move(page.booking_links));
  append(into.booking_availability_slots, std::move(page.booking_availability_slots));
  append(into.confirmed_bookings, std::move(page.confirmed_bookings));
  append(into.booking_answers, std::move(page.booking_answers));
  append(into.hiring_sessions, std::move(page.hiring_sessions));
  append(into.hiring_workflow_steps, std::move(page.hiring_workflow_steps));
  append(into.job_postings, std::move(page.job_postings));
  append(into.intake_form_templates, std::move(page.intake_form_templates));
  append(into.candidate_records, std::move(page.candidate_records));
  append(into.intake_submissions, std::move(page.intake_submissions));
  append(into.match_evaluations, std::move(page.match_evaluations));
  append(into.clarification_answers, std::move(page.clarification_answers));
}

}  // namespace tovemar::sync_apply
