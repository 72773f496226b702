// Entries of the application shell: windows, the quit handshake, the tray
// hint, the interface locale, start with the session, the welcome window and
// the sidebar preferences.
#include "state/runtime_state.h"
#include "shell/locale.h"
#include "shell/main_window.h"
#include "shell/secondary_windows.h"
#include "shell/sidebar_commands.h"
#include "shell/start_with_session.h"
#include "shell/tray.h"
#include "shell/welcome.h"
#include "db/database_state.h"
#include "ipc/entries.h"

namespace tovemar::shell {
// Adapts the shell's functions to the command dispatcher. The record lines give two shell results
// their JSON field names. Thin wrappers then turn the bound handles and payload values into the
// arguments the shell functions expect, mostly by dereferencing the app handle, and the
// registration at the end ties each wrapper to a command name and its payload keys. Wrapper
// parameters and binders have to agree in order, so a signature change must be made in both
// places.
TOVEMAR_RECORD(VisibilityResult, field("visible", &VisibilityResult::visible))
TOVEMAR_RECORD(StartupStatus, field("enabled", &StartupStatus::enabled))
}  // namespace tovemar::shell

namespace tovemar::ipc {

namespace {

using platform::AppHandle;
using OptText = std::optional<std::string>;

// Reads the atomic flag once, so the answer is a snapshot that may be outdated by the time the
// interface receives it.
bool hotkey_status(state::AppRuntimeState& state) { return state.main_hotkey_registered.load(); }

// The shell:: qualifier matters in these wrappers: it reaches the shell's function rather than the
// wrapper of the same name.
Status app_quit(AppHandle app) { return shell::app_quit(*app); }
// The window's label comes from the bound window handle and not from the payload, so the request
// carries just the request id and the answer.
Status app_finish_notes_focus_quit(platform::WindowHandle window, std::string request_id, bool approved) {
  return shell::app_finish_notes_focus_quit(*window.app, window.label, request_id, approved);
}
// The hide reason is fixed to InApp here, so a caller of this command cannot choose another one.
Result<shell::VisibilityResult> toggle_window_visibility(AppHandle app) {
  return shell::toggle_window_visibility(*app, shell::HideReason::InApp);
}
Result<shell::VisibilityResult> toggle_capture_visibility(AppHandle app) {
  return shell::toggle_capture_visibility(*app);
}
Status communications_open_window(AppHandle app, std::string kind, std::string title) {
  return shell::communications_open_window(*app, kind, title);
}
state::SidebarPrefs mark_tray_hint_shown(AppHandle app) { return shell::mark_tray_hint_shown(*app); }

// Four optional strings of one type are moved into LocaleGetArgs by position. The parameters, the
// initializer below and the payload keys in the registration must keep the same order, because the
// compiler cannot notice an exchange.
Result<std::optional<std::string>> app_locale_get(AppHandle app, db::DatabaseState& state, OptText fallback,
                                                  OptText current_user_legacy, OptText local_legacy,
                                                  OptText effective) {
  return shell::app_locale_get(*app, state,
                               shell::LocaleGetArgs{std::move(fallback), std::move(current_user_legacy),
                                                    std::move(local_legacy), std::move(effective)});
}
Result<std::string> app_locale_set(AppHandle app, db::DatabaseState& state, std::string locale) {
  return shell::app_locale_set(*app, state, locale);
}
Status app_locale_set_effective_runtime(AppHandle app, db::DatabaseState& state, std::string locale) {
  return shell::app_locale_set_effective_runtime(*app, state, locale);
}

Result<shell::StartupStatus> startup_get_status(AppHandle app) { return shell::startup_get_status(*app); }
// start_hidden is passed on still optional, so the shell can tell an omitted choice from an
// explicit false.
Result<shell::StartupStatus> startup_set_enabled(AppHandle app, bool enabled, std::optional<bool> start_hidden) {
  return shell::startup_set_enabled(*app, enabled, start_hidden);
}

Status prepare_startup_welcome_window(AppHandle app) { return shell::prepare_startup_welcome_window(*app); }
Status apply_startup_welcome_window(AppHandle app, std::uint32_t width, std::uint32_t height) {
  return shell::apply_startup_welcome_window(*app, width, height);
}
Status startup_welcome_ready(AppHandle app) { return shell::startup_welcome_ready(*app); }
// Reports success once the shell call returns, as the wrapper passes on no result from it.
Status startup_welcome_complete(AppHandle app) {
  shell::startup_welcome_complete(*app);
  return {};
}

// The patch is taken by value and moved on, so it must not be read after the call.
state::SidebarPrefs set_sidebar_prefs(AppHandle app, state::SidebarPrefsPatch patch) {
  return shell::set_sidebar_prefs(*app, std::move(patch));
}
Result<shell::DockModeRecord> set_dock_mode(AppHandle app, bool enabled, state::DockSide side, std::uint32_t width) {
  return shell::set_dock_mode(*app, enabled, side, width);
}
state::SidebarPrefs get_sidebar_prefs(AppHandle app) { return shell::get_sidebar_prefs(*app); }
shell::DockModeRecord get_dock_state(AppHandle app) { return shell::get_dock_state(*app); }

}  // namespace

// The unqualified function names here mean the wrappers above, since the shell's own functions
// live in another namespace.
void register_window_entries(Dispatcher& d) {
  // Binds the runtime state directly; no app handle is needed to read the flag.
  d.sync("hotkey_status", hotkey_status, State<state::AppRuntimeState>("state"));
  d.sync("app_quit", app_quit, AppArg());
  // WindowArg supplies the window handle, from which the wrapper takes both the app and the label.
  d.sync("app_finish_notes_focus_quit", app_finish_notes_focus_quit, WindowArg(), Arg<std::string>("requestId"),
         Arg<bool>("approved"));
  d.sync("toggle_window_visibility", toggle_window_visibility, AppArg());
  d.sync("toggle_capture_visibility", toggle_capture_visibility, AppArg());
  d.sync("communications_open_window", communications_open_window, AppArg(), Arg<std::string>("kind"),
         Arg<std::string>("title"));
  d.sync("mark_tray_hint_shown", mark_tray_hint_shown, AppArg());
  // The keys differ from the wrapper's parameter names, so "localLegacyLocale" reaches
  // local_legacy through its position alone.
  d.sync("app_locale_get", app_locale_get, AppArg(), State<db::DatabaseState>("dbState"),
         Arg<OptText>("fallbackLocale"), Arg<OptText>("currentUserLegacyLocale"), Arg<OptText>("localLegacyLocale"),
         Arg<OptText>("effectiveLocale"));
  d.sync("app_locale_set", app_locale_set, AppArg(), State<db::DatabaseState>("dbState"), Arg<std::string>("locale"));
  d.sync("app_locale_set_effective_runtime", app_locale_set_effective_runtime, AppArg(),
         State<db::DatabaseState>("dbState"), Arg<std::string>("locale"));
  d.sync("startup_get_status", startup_get_status, AppArg());
  // The key "startHiddenOnBoot" fills start_hidden, the optional last parameter.
  d.sync("startup_set_enabled", startup_set_enabled, AppArg(), Arg<bool>("enabled"),
         Arg<std::optional<bool>>("startHiddenOnBoot"));
  d.sync("prepare_startup_welcome_window", prepare_startup_welcome_window, AppArg());
  // Width comes before height. Both are 32-bit unsigned, so a swapped pair would compile
  // unnoticed.
  d.sync("apply_startup_welcome_window", apply_startup_welcome_window, AppArg(), Arg<std::uint32_t>("widthPx"),
         Arg<std::uint32_t>("heightPx"));
  d.sync("startup_welcome_ready", startup_welcome_ready, AppArg());
  d.sync("startup_welcome_complete", startup_welcome_complete, AppArg());
  d.sync("set_sidebar_prefs", set_sidebar_prefs, AppArg(), Arg<state::SidebarPrefsPatch>("patch"));
  // The side is read as a DockSide and the width as a 32-bit unsigned number before the wrapper is
  // called.
  d.sync("set_dock_mode", set_dock_mode, AppArg(), Arg<bool>("enabled"), Arg<state::DockSide>("side"),
         Arg<std::uint32_t>("widthPx"));
  d.sync("get_sidebar_prefs", get_sidebar_prefs, AppArg());
  d.sync("get_dock_state", get_dock_state, AppArg());
}

}  // namespace tovemar::ipc
