// Start-up sequence of the application.
#include "app/startup.h"

#include <pthread.h>
#include <sodium.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "app/feature_hooks.h"
#include "state/runtime_state.h"
#include "app/startup_steps.h"
#include "shell/boot.h"
#include "shell/hooks.h"
#include "shell/shell_startup.h"
#include "features/communications/draft_retirement_journal.h"
#include "db/active_database.h"
#include "db/database_state.h"
#include "db_setup/account_purge.h"
#include "db_setup/database_open.h"
#include "db_setup/schema.h"
#include "db_setup/switch_services.h"
#include "features/local_ai/runtime/runtime_state.h"
#include "features/ocr/store/ocr_state.h"
#include "ipc/entries.h"
#include "platform/alsa/alsa_audio.h"
#include "platform/systemd/logind_keep_awake.h"
#include "session/draft_retirement.h"
#include "session/token_commands.h"
#include "session/token_store.h"
#include "features/transcription/store/cleanup_journal.h"
#include "features/transcription/store/job_registry.h"
#include "util/files.h"
#include "util/os_error.h"
#include "util/text.h"

namespace tovemar::app {

namespace {

// The retired owners kept in the token store first, then the journal's
// records, sparing the drafts of the user whose session is still stored.
void finish_draft_cleanup(const std::filesystem::path& app_data_dir) {
  // What cannot be handled now stays in the token store and is tried again
  // at the next start; start-up goes on either way.
  (void)session::persist_draft_retirement_metadata(app_data_dir, session::draft_retirement_journal());
  const auto contents = session::read_token_store(app_data_dir);
  if (!contents) return;
  const auto parts = session::split_token_store(*contents);
  const std::optional<std::string> stored_user = parts.record ? parts.record->user_id : std::nullopt;
  communications::resume_draft_retirements_on_startup(app_data_dir, stored_user);
}

// Why start-up will not use a data folder, as the one line it prints before
// the process stops; each names the folder.
std::string data_folder_refusal_text(const std::filesystem::path& dir, const files::PrivateDirectoryRefusal& refusal) {
  using Why = files::PrivateDirectoryRefusal::Why;
  switch (refusal.why) {
    case Why::OtherOwner:
      return fmt::format("[tovemar] The data folder '{}' belongs to another user; Tovemar will not use it.",
                         dir.string());
    case Why::Link:
      return fmt::format("[tovemar] The data folder '{}' is a link; Tovemar will not use it.", dir.string());
    case Why::NotPrivate:
      return fmt::format(
          "[tovemar] The data folder '{}' is open to other users and could not be made private: {}; Tovemar will "
          "not use it.",
          dir.string(), os_error_text(refusal.code));
    case Why::Failed:
      break;
  }
  return fmt::format("[tovemar] Could not make the data folder '{}' private: {}", dir.string(),
                     os_error_text(refusal.code));
}

// Every file of the application lives in its data folder: a folder for this
// user alone keeps them from other users whatever their own modes. One that
// is not the user's own, or that stays open to others, would hand the
// database, the keys and the recordings to whoever made it, and one that
// cannot be made is needed by every step after: either stops the start
// here, before anything (the single-instance lock included) is written.
tovemar::Expected<void, StartupFailure> make_data_folders_private(const platform::Folders& folders) {
  for (const auto* dir : {&folders.roaming_app_data, &folders.local_app_data}) {
    // Where both are one folder (as on this platform) it is made, and its
    // failure told, once.
    if (dir != &folders.roaming_app_data && files::same_path(*dir, folders.roaming_app_data)) continue;
    if (auto made = files::make_private_directory(*dir); !made) {
      return std::unexpected(StartupFailure(data_folder_refusal_text(*dir, made.error()), 1, true));
    }
  }
  return {};
}

// Where a folder of the sweep lies: beneath a data folder, and whether the
// job folders directly in it are swept too.
struct SweptFolder {
  std::filesystem::path base;
  std::filesystem::path relative;
  bool job_folders = false;
};

// The folders of the application's own where files are written through a
// temporary file: the data folder, the local AI folder, the update cache and
// every job's working folder. A user's folder (an export destination, an
// invoice's target) is never swept: a file of the same shape there is not
// ours to judge.
std::vector<SweptFolder> folders_of_atomic_writes(const platform::Folders& folders) {
  namespace fs = std::filesystem;
  const fs::path& data = folders.roaming_app_data;
  std::vector<SweptFolder> out{{data, {}}, {data, "local-ai"}, {folders.local_app_data, "updates"}};
  if (!files::same_path(folders.local_app_data, data)) out.push_back({folders.local_app_data, {}});
  for (const auto& jobs : {transcription::transcription_jobs_root(data), ocr::ocr_jobs_root(data)}) {
    out.push_back({data, jobs.lexically_relative(data), true});
  }
  return out;
}

// Temporary files of atomic writes that a crash cut short. Run once this
// process holds the single-instance lock, so no other instance of this user
// is writing; a writer of another process still at work holds its file's
// lock and keeps it (remove_atomic_write_leftovers). Every folder below the
// data folders is opened without following a link, at every level: a link
// there (to a user's folder, say) leads to files that are not ours.
void remove_interrupted_writes(const platform::Folders& folders) {
  // How many files went is of no use here: whatever stays waits for the next start.
  for (const auto& swept : folders_of_atomic_writes(folders)) {
    auto dir = files::open_folder_beneath(swept.base, swept.relative);
    if (!dir) continue;
    if (!swept.job_folders) {
      (void)files::remove_atomic_write_leftovers_in(dir->get());
      continue;
    }
    for (const auto& name : files::folder_entry_names(dir->get())) {
      if (auto job = files::open_subfolder(dir->get(), name)) (void)files::remove_atomic_write_leftovers_in(job->get());
    }
  }
}

// The configuration is built on a thread of its own with an 8 MiB stack,
// joined at once.
std::unique_ptr<config::AppConfig> build_config_on_own_thread() {
  struct Work {
    std::unique_ptr<config::AppConfig> config;
  } work;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        pthread_setname_np(pthread_self(), "tovemar-config");
        auto built = config::build_app_context(config::EmbeddedAssets());
        if (built) static_cast<Work*>(arg)->config = std::make_unique<config::AppConfig>(std::move(*built));
        return nullptr;
      },
      &work);
  pthread_attr_destroy(&attr);
  if (rc != 0) platform::fatal_stop("unable to create thread with 8MiB stack: " + os_error_text(rc));
  pthread_join(thread, nullptr);
  return std::move(work.config);
}

// A step of the set-up routine failed: the process stops with this line.
StartupFailure setup_failure(const std::string& error) {
  return StartupFailure("Failed to setup app: the set-up routine failed: " + error, 1, true);
}

// The application itself could not be put together.
StartupFailure build_failure(const std::string& error) {
  return StartupFailure("error while building tovemar application: " + error, 1, true);
}

}  // namespace

Result<std::unique_ptr<Application>> Application::start(std::shared_ptr<platform::EventSink> sink,
                                                        StartupOptions options) {
  auto launched = launch(std::move(sink), std::move(options));
  if (!launched) return fail(std::move(launched.error().message));
  return std::move(*launched);
}

tovemar::Expected<std::unique_ptr<Application>, StartupFailure> Application::launch(
    std::shared_ptr<platform::EventSink> sink, StartupOptions options) {
  if (sodium_init() < 0) return std::unexpected(build_failure("libsodium could not be initialised"));
  auto config = build_config_on_own_thread();
  if (!config) {
    return std::unexpected(StartupFailure("the generated configuration failed during creation", 101, true));
  }
  auto folders = platform::resolve_folders();
  if (!folders) {
    return std::unexpected(setup_failure(fmt::format("Failed to resolve app data directory: {}", folders.error())));
  }

  std::unique_ptr<Application> application(new Application());
  application->config_ = std::move(config);
  application->app_ = std::make_shared<platform::App>(std::move(sink), std::move(*folders), options.app_options);
  auto& app = *application->app_;
  app.set_args(std::move(options.args));
  // The notifier first, so a prepared desktop can also set up its notifications.
  auto notifier = std::make_shared<platform::DesktopNotifier>();
  notifier->service = options.notifications ? options.notifications
                                            : std::make_shared<platform::RecordingNotificationService>();
  app.states().manage(notifier);
  if (options.prepare_desktop) options.prepare_desktop(app);
  // The one window of the configuration exists, hidden, before set-up runs.
  if (auto created = app.windows().create(shell::main_window_config()); !created) {
    return std::unexpected(build_failure(created.error()));
  }

  auto runtime = std::make_shared<state::AppRuntimeState>();
  app.states().manage(runtime);
  shell::install_shell_handlers(app);
  shell::install_local_ai_shutdown_hook(local_ai::local_ai_shutdown);

  const std::filesystem::path& app_data_dir = app.folders().roaming_app_data;
  if (auto private_folders = make_data_folders_private(app.folders()); !private_folders) {
    return std::unexpected(std::move(private_folders).error());
  }
  // One instance per desktop, decided before any file of the data folder is
  // touched: a second start must not migrate, set aside, purge or repair
  // what the running instance is using.
  auto guard = platform::SingleInstanceGuard::acquire(platform::instance_lock_dir(app_data_dir));
  if (!guard) {
    const bool running = guard.error().kind == platform::InstanceGuardError::Kind::AlreadyRunning;
    return std::unexpected(StartupFailure(guard.error().text, running ? 0 : 1, true));
  }
  application->instance_guard_.emplace(std::move(*guard));
  remove_interrupted_writes(app.folders());

  // The database comes first: every later state and command works on it.
  // Before it is opened, the e-mail draft clean-up that an earlier run left
  // behind is worked off; its problems never stop start-up.
  install_draft_retirement_hooks();
  finish_draft_cleanup(app_data_dir);
  // A close of the main window or a quit first asks the compose editor to
  // flush its draft.
  install_draft_close_hooks();
  // An update's install hands the application over through the shell.
  install_updater_hand_over_hooks();
  db_setup::install_database_switch_services(db_setup::DatabaseSwitchServices{
      .stored_session_user_id = [](db::DatabaseState& state) -> Result<std::optional<std::string>> {
        const auto stored = TRY(session::auth_load_tokens(state));
        return stored ? stored->user_id : std::nullopt;
      }});
  db::install_database_preparation(db_setup::prepare_database_file);
  auto opened = db_setup::init_database(app_data_dir);
  if (!opened) return std::unexpected(setup_failure(opened.error()));
  auto database = std::make_shared<db::DatabaseState>(app_data_dir, std::move(opened->database_path),
                                                      std::move(opened->quarantine_path));
  if (!db_setup::resume_pending_account_purges(app_data_dir)) {
    std::fprintf(stderr, "[tovemar] Could not scan deleted-account cleanup records.\n");
    std::fflush(stderr);
  }
  // Directories that replaced transcriptions or crashed upload jobs left
  // behind; the pass reports its own failures.
  transcription::clean_replacements_of_active_database(*database);
  std::shared_ptr<transcription::RecordingState> recordings = transcription::recording_state_new(app_data_dir);
  // TOVEMAR_AUDIO_FIXTURE names a scripted microphone set; ALSA otherwise.
  if (auto host = platform::audio::make_audio_host_from_environment(); host) {
    recordings->audio_host = std::move(*host);
  } else {
    recordings->audio_unavailable = host.error();
    std::fprintf(stderr, "[tovemar] Audio capture unavailable: %s\n", host.error().c_str());
    std::fflush(stderr);
  }
  recordings->keep_awake = options.keep_awake;
  if (!recordings->keep_awake) recordings->keep_awake = std::make_shared<platform::LogindKeepAwake>();
  if (auto repaired = repair_recordings_on_startup(*database, *recordings); !repaired) {
    std::fprintf(stderr, "Recording startup repair failed: %s\n", repaired.error().c_str());
    std::fflush(stderr);
  }
  // Job and recording folders a crash left before any row named them,
  // emptied by the passes above or never filled.
  transcription::remove_unclaimed_reservation_folders(*database);
  app.states().manage(database);
  app.states().manage(recordings);
  const auto resources = resource_directory();
  auto transcription_state =
      std::make_shared<transcription::TranscriptionState>(transcription::transcription_state_new(app_data_dir, resources));
  // Jobs run on the blocking pool; the runtime outlives every state. Nobody
  // joins a job: it reports through its own record in the registry.
  transcription_state->launch = std::make_shared<const std::function<void(std::function<void()>)>>(
      [runtime = &app.runtime()](std::function<void()> job) { (void)runtime->spawn_blocking(std::move(job)); });
  app.states().manage(transcription_state);
  auto ocr_state = ocr::ocr_state_new(app_data_dir, resources);
  app.states().manage(ocr_state);
  // A retired workspace's clean-up stops the work of these three first.
  app.states().manage(std::make_shared<workspace_access::ExternalCleanupParticipants>(
      external_cleanup_participants(*recordings, *transcription_state, *ocr_state)));
  load_local_ai_runtime_state(app, app_data_dir, resources);

  // Its first checkpoint runs at once on the active database.
  if (options.start_reminders) {
    application->reminder_thread_ = std::make_unique<reminders::ReminderThread>(
        [runtime, database, notifier] {
          reminders::run_reminder_checkpoint_logged(
              reminders::CheckpointEnvironment{*runtime, *database, notifier->service.get()});
        },
        options.reminder_interval);
    application->reminder_thread_->start();
  }
  start_updater_startup_thread(application->app_);

  // The shell's own steps: shortcuts, start with the session, the tray and
  // the hidden start, the main window's recovery hooks and welcome state.
  if (auto shell_started = shell::run_shell_startup(app); !shell_started) {
    return std::unexpected(setup_failure(shell_started.error()));
  }

  ipc::register_all_entries(application->dispatcher_);
  return application;
}

Application::~Application() { quit(); }

void Application::invoke(platform::CommandInvocation inv) {
  // The application's own commands answer only its own pages, in any window.
  const auto context = inv.remote_origin ? config::PageContext::Remote : config::PageContext::Local;
  if (auto admitted = config::admit_own_command(inv.name, context); !admitted) {
    inv.responder.reject_text(admitted.error());
    return;
  }
  if (dispatcher_.invoke_handler(inv)) return;
  inv.responder.reject_text(ipc::command_not_found(inv.name));
}

void Application::quit() {
  if (quit_ || !app_) return;
  quit_ = true;
  // The end of the event loop is an exit request and then the exit itself;
  // the local AI runtime is told to stop on each, whatever road led here.
  shell::local_ai_shutdown(*app_);
  if (reminder_thread_) reminder_thread_->stop();
  app_->shutdown_runtime();
  shell::local_ai_shutdown(*app_);
}

}  // namespace tovemar::app
