// Installing the hooks of the lower areas.
#include "app/feature_hooks.h"

#include "shell/appbar.h"
#include "shell/boot.h"
#include "shell/dock.h"
#include "shell/hooks.h"
#include "shell/main_window.h"
#include "features/communications/draft_close.h"
#include "features/communications/draft_retirement_journal.h"
#include "features/communications/draft_retirement_services.h"
#include "db_setup/switch_services.h"
#include "features/updater/install_reservation.h"

namespace tovemar::app {

// Builds small callback tables and hands them to lower areas, so that code there can call feature
// or shell functions it does not include. The three install functions store nothing here: each
// passes lambdas without captures to an installer, and the app arrives as an argument at call
// time. external_cleanup_participants differs in that it returns its table, whose lambdas refer to
// the caller's recording, transcription and OCR states.
void install_draft_retirement_hooks() {
  communications::install_draft_retirement_services();
  db_setup::install_database_switch_services(db_setup::DatabaseSwitchServices{
      .complete_draft_retirement = [](const std::filesystem::path& dir, const std::string& owner,
                                      const std::optional<std::string>& exempt_user) {
        return communications::complete_draft_retirement(dir, owner, exempt_user);
      }});
}

void install_draft_close_hooks() {
  // The handshake gets its way to confirm and to exit before the flush hook below can start one.
  communications::install_draft_close_shell(communications::DraftCloseShell{
      .request_notes_focus_close = [](platform::App& app) { return shell::request_notes_focus_close(app); },
      .exit_app = [](platform::App& app) { shell::exit_app(app); }});
  shell::install_draft_flush_hook([](platform::App& app, bool quit) {
    return communications::request_draft_flush_before_close(app, quit);
  });
}

void install_updater_hand_over_hooks() {
  updater::install_hand_over_shell(updater::InstallHandOverShell{
      .leave =
          [](platform::App& app) {
            // The exit request is set before the local model stops and the dock is released, so
            // code run by those two steps already sees it.
            shell::set_exit_requested(app, true);
            shell::local_ai_shutdown(app);
            if (app.windows().exists(shell::kMainLabel)) shell::release_sidebar_dock(app, shell::kMainLabel);
          },
      .stay = [](platform::App& app, const state::SidebarPrefs& prefs) -> std::optional<std::string> {
        // Cleared first, so the exit request is withdrawn even when the window is gone or docking
        // fails. An empty result means success; a string carries the docking error.
        shell::set_exit_requested(app, false);
        if (!app.windows().exists(shell::kMainLabel)) return std::nullopt;
        // Not forced: a pinned sidebar gets its strip back here if the window is visible and not
        // minimized.
        auto docked = shell::apply_sidebar_dock(app, shell::kMainLabel, prefs, false);
        if (!docked) return docked.error();
        return std::nullopt;
      }});
}

workspace_access::ExternalCleanupParticipants external_cleanup_participants(
    transcription::RecordingState& recording, transcription::TranscriptionState& transcription, ocr::OcrState& ocr) {
  // The states are captured by reference, so a callback sees the jobs as they are when it runs,
  // not as they were when this table was built.
  return workspace_access::ExternalCleanupParticipants{
      .take_recording = [&recording](std::string_view workspace_id, std::string_view locator) {
        transcription::take_workspace_recording(recording, workspace_id, locator);
      },
      .stop_transcription_jobs = [&transcription](std::string_view workspace_id, std::string_view locator) {
        return transcription::stop_workspace_transcription_jobs(transcription, workspace_id, locator);
      },
      .live_transcription_job_ids = [&transcription] { return transcription::live_transcription_job_ids(transcription); },
      .cancel_ocr_jobs = [&ocr](std::string_view workspace_id, std::string_view locator) {
        ocr::cancel_workspace_ocr_jobs(ocr, workspace_id, locator);
      },
      .remove_ocr_job_directory = [](const std::filesystem::path& dir, const std::filesystem::path& marker) {
        ocr::remove_ocr_temp_dir(dir, marker);
      },
      .ocr_data_dir = ocr.app_data_dir,
  };
}

}  // namespace tovemar::app
