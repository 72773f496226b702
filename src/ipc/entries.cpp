// The entries of every area, registered in one place.
#include "ipc/entries.h"

#include "sync_apply/apply_steps.h"
#include "sync_recovery/actions.h"

namespace tovemar::ipc {

void register_all_entries(Dispatcher& d) {
  register_window_entries(d);
  register_database_entries(d);
  register_planning_entries(d);
  register_session_entries(d);
  register_workspace_access_entries(d);
  register_workspace_retirement_entries(d);
  register_task_entries(d);
  register_note_entries(d);
  register_tag_entries(d);
  register_template_entries(d);
  register_review_entries(d);
  register_notification_entries(d);
  register_sync_entries(d);
  register_sync_bootstrap_entries(d);
  register_booking_entries(d);
  register_communications_entries(d);
  register_transcription_entries(d);
  register_export_entries(d);
  register_local_ai_entries(d);
  register_ocr_entries(d);
  register_sync_recovery_entries(d);
  register_invoice_entries(d);
  register_updater_entries(d);
  register_recording_entries(d);
  register_communications_calendar_entries(d);
  // Pulled changes reach the feature tables through steps installed once,
  // before the first command runs.
  sync_apply::install_sync_apply_steps();
  // Acknowledgements of pushed mutations settle recovery attempts.
  sync_recovery::install_recovery_settlement_hooks();
}

}  // namespace tovemar::ipc
