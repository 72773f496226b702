// Start-up sequence of the application.
#include "app/startup.h"

#include <sodium.h>

#include <cstdio>

#include <fmt/format.h>

#include "app/runtime_state.h"
#include "communications/draft_retirement_journal.h"
#include "communications/draft_retirement_services.h"
#include "db/active_database.h"
#include "db/database_state.h"
#include "db/setup/account_purge.h"
#include "db/setup/database_open.h"
#include "db/setup/schema.h"
#include "db/setup/switch_services.h"
#include "ipc/entries.h"
#include "ocr/ocr_state.h"
#include "session/draft_retirement.h"
#include "session/token_commands.h"
#include "session/token_store.h"
#include "transcription/job_registry.h"
#include "util/files.h"
#include "util/os_error.h"
#include "util/text.h"

namespace tovemar::app {

namespace {

// The retired owners kept in the token store first, then the journal's
// records, sparing the drafts of the user whose session is still stored.
void finish_draft_cleanup(const std::filesystem::path& app_data_dir) {
  (void)session::persist_draft_retirement_metadata(app_data_dir, session::draft_retirement_journal());
  const auto contents = session::read_token_store(app_data_dir);
  if (!contents) return;
  const auto parts = session::split_token_store(*contents);
  const std::optional<std::string> stored_user = parts.record ? parts.record->user_id : std::nullopt;
  communications::resume_draft_retirements_on_startup(app_data_dir, stored_user);
}

// Every file of the application lives in its data folder: a folder for this
// user alone keeps them from other users whatever their own modes. Its
// problems never stop start-up; the steps that need the folder say so.
void make_data_folders_private(const platform::Folders& folders) {
  for (const auto* dir : {&folders.roaming_app_data, &folders.local_app_data}) {
    if (const auto ec = files::make_private_directory(*dir)) {
      std::fprintf(stderr, "[tovemar] Could not make the data folder '%s' private: %s\n", dir->c_str(),
                   os_error_text(ec).c_str());
      std::fflush(stderr);
    }
  }
}

}  // namespace

bool started_hidden(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (text::ascii_iequals(a, "--start-hidden") || text::ascii_iequals(a, "--autostart")) return true;
  }
  return false;
}

Result<std::unique_ptr<Application>> Application::start(std::shared_ptr<platform::EventSink> sink,
                                                        StartupOptions options) {
  if (sodium_init() < 0) return fail("libsodium could not be initialised");
  auto folders = platform::resolve_folders();
  if (!folders) return fail(fmt::format("Failed to resolve app data directory: {}", folders.error()));

  std::unique_ptr<Application> application(new Application());
  application->app_ = std::make_shared<platform::App>(std::move(sink), std::move(*folders), options.app_options);
  auto& app = *application->app_;
  app.windows().add("main", !started_hidden(options.args));

  auto runtime = std::make_shared<AppRuntimeState>();
  app.states().manage(runtime);
  auto notifier = std::make_shared<platform::DesktopNotifier>();
  notifier->service = options.notifications ? options.notifications
                                            : std::make_shared<platform::RecordingNotificationService>();
  app.states().manage(notifier);

  // The database comes first: every later state and command works on it.
  // Before it is opened, the e-mail draft clean-up that an earlier run left
  // behind is worked off; its problems never stop start-up.
  const std::filesystem::path& app_data_dir = app.folders().roaming_app_data;
  make_data_folders_private(app.folders());
  communications::install_draft_retirement_services();
  finish_draft_cleanup(app_data_dir);
  db::install_database_switch_services(db::DatabaseSwitchServices{
      .stored_session_user_id = [](db::DatabaseState& state) -> Result<std::optional<std::string>> {
        const auto stored = TRY(session::auth_load_tokens(state));
        return stored ? stored->user_id : std::nullopt;
      }});
  db::install_database_preparation(db::prepare_database_file);
  auto opened = TRY(db::init_database(app_data_dir));
  auto database = std::make_shared<db::DatabaseState>(app_data_dir, std::move(opened.database_path),
                                                      std::move(opened.quarantine_path));
  if (!db::resume_pending_account_purges(app_data_dir)) {
    std::fprintf(stderr, "[tovemar] Could not scan deleted-account cleanup records.\n");
    std::fflush(stderr);
  }
  app.states().manage(database);
  // The work that clean-up of a retired workspace stops before it removes
  // their folders.
  app.states().manage(std::make_shared<transcription::RecordingState>());
  app.states().manage(std::make_shared<transcription::TranscriptionState>());
  app.states().manage(std::make_shared<ocr::OcrState>(app_data_dir));

  ipc::register_all_entries(application->dispatcher_);

  // Started last: its first checkpoint runs at once on the active database.
  if (options.start_reminders) {
    application->reminder_thread_ = std::make_unique<reminders::ReminderThread>(
        [runtime, database, notifier] {
          reminders::run_reminder_checkpoint_logged(
              reminders::CheckpointEnvironment{*runtime, *database, notifier->service.get()});
        },
        options.reminder_interval);
    application->reminder_thread_->start();
  }
  return application;
}

Application::~Application() { quit(); }

void Application::invoke(platform::CommandInvocation inv) {
  if (dispatcher_.invoke_handler(inv)) return;
  inv.responder.reject_text(ipc::command_not_found(inv.name));
}

void Application::quit() {
  if (reminder_thread_) reminder_thread_->stop();
  if (app_) app_->shutdown_runtime();
}

}  // namespace tovemar::app
