// Registers the entries of every area with the dispatcher.
#pragma once

#include "ipc/dispatcher.h"

namespace tovemar::ipc {

void register_all_entries(Dispatcher& d);

// One registration function per area, each in <area>_entries.cpp.
void register_window_entries(Dispatcher& d);
void register_database_entries(Dispatcher& d);
void register_planning_entries(Dispatcher& d);
void register_session_entries(Dispatcher& d);
void register_workspace_access_entries(Dispatcher& d);
// The retirement, catalogue and rejoin commands of workspace access.
void register_workspace_retirement_entries(Dispatcher& d);
void register_task_entries(Dispatcher& d);
void register_note_entries(Dispatcher& d);
void register_tag_entries(Dispatcher& d);
void register_template_entries(Dispatcher& d);
void register_review_entries(Dispatcher& d);
void register_notification_entries(Dispatcher& d);
void register_sync_entries(Dispatcher& d);
// The bootstrap commands: the ordinary bootstrap and the one that ends a rejoin.
void register_sync_bootstrap_entries(Dispatcher& d);
// The read commands of the booking mirror.
void register_booking_entries(Dispatcher& d);
// The connected accounts, links and workspace chat cache of communications.
void register_communications_entries(Dispatcher& d);
// The calendar commands and the account refresh of communications.
void register_communications_calendar_entries(Dispatcher& d);
// Transcription sessions, segments, speakers and recorded audio.
void register_transcription_entries(Dispatcher& d);
void register_export_entries(Dispatcher& d);
// The local AI commands (the runtime's; the assistance adds its own rows).
void register_local_ai_entries(Dispatcher& d);
void register_ocr_entries(Dispatcher& d);
// The sync recovery commands.
void register_sync_recovery_entries(Dispatcher& d);
// Workspace invoices and private invoices.
void register_invoice_entries(Dispatcher& d);
void register_updater_entries(Dispatcher& d);
// The meeting-recording commands.
void register_recording_entries(Dispatcher& d);

}  // namespace tovemar::ipc
