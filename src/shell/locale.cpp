// The interface locale.
#include "shell/locale.h"
#include "shell/prefs.h"

#include <cstdio>

#include "shell/tray.h"
#include "db/active_database.h"
#include "db/connection.h"
#include "db/database_files.h"
#include "db/settings.h"
#include "util/files.h"
#include "util/text.h"

namespace tovemar::shell {

namespace {

// Decides which interface locale applies and which native texts go with it. A locale request
// settles a value in the device-local database under the lifecycle lock; if nothing can be
// settled, the caller's effective locale is kept in memory only. Native texts follow the stored
// locale first, then the one in memory, then English. Updating the value in memory takes the same
// lock, so code that held it for a database step releases it first and refreshes the tray menu
// last.
constexpr const char* kPoisonedRuntimeLine =
    "[tovemar] Native app locale lifecycle lock is poisoned; using contained runtime state\n";

std::filesystem::path device_local_file(const db::DatabaseState& state) {
  return state.app_data_dir / db::kLocalDatabaseFileName;
}

// The marker is written second, so a failed locale write never leaves a marker behind for a value
// that was not stored.
Status write_locale(db::Connection& conn, const std::string& locale) {
  TRY_VOID(db::settings_set(conn, kUiLocaleKey, locale));
  return db::settings_set(conn, kUiLocaleMarkerKey, "1");
}

// Settles the locale under the lifecycle lock (held by the caller).
Result<std::optional<std::string>> settle_locale(db::DatabaseState& state, const LocaleGetArgs& args) {
  auto local = TRY(db::open_database_connection(device_local_file(state)));
  const auto marker = TRY(db::settings_get(local, kUiLocaleMarkerKey));
  const auto fallback = args.fallback_locale ? normalize_supported_locale(*args.fallback_locale) : std::nullopt;
  // With the marker set, the legacy sources are no longer consulted; only the stored value and the
  // caller's fallback count.
  if (marker && *marker == "1") {
    if (auto stored = TRY(read_stored_ui_locale(local))) return stored;
    if (fallback) {
      TRY_VOID(db::settings_set(local, kUiLocaleKey, *fallback));
      return fallback;
    }
    return std::optional<std::string>{};
  }
  // On a first settlement a supported fallback outranks what is already stored: with fallback "sv"
  // and "en" in the user's database, "sv" is written and that database is not opened.
  if (fallback) {
    TRY_VOID(write_locale(local, *fallback));
    return fallback;
  }
  // Take the locale over from where older versions kept it.
  const auto current_legacy =
      args.current_user_legacy_locale ? normalize_supported_locale(*args.current_user_legacy_locale) : std::nullopt;
  std::optional<std::string> candidate;
  const auto active = TRY(db::active_database_path(state));
  // If the active database is the device-local file itself, its value is left for a later step and
  // ranks below the caller's legacy value: stored "sv" with current-user legacy "en" settles on
  // "en".
  if (!files::same_path(active, device_local_file(state))) {
    auto user_conn = TRY(db::open_database_connection(active));
    candidate = TRY(read_stored_ui_locale(user_conn));
  }
  if (!candidate) candidate = current_legacy;
  std::optional<std::string> value = candidate;
  if (!value) value = TRY(read_stored_ui_locale(local));
  if (!value && args.local_legacy_locale) value = normalize_supported_locale(*args.local_legacy_locale);
  // Finding nothing leaves the marker unset, so the next request searches again.
  if (value) TRY_VOID(write_locale(local, *value));
  return value;
}

}  // namespace

const NativeCopy& english_copy() {
  // The initialisers are positional and must follow the member order of NativeCopy; two swapped
  // strings would still compile.
  static const NativeCopy copy{"Tovemar",   "Show",       "Hide", "Open Tovemar", "Pin (Docked sidebar)",
                               "Dock Right", "Dock Left", "Start with Windows", "Quit", "Tovemar",
                               "Tovemar is running in the tray. Press Ctrl+Alt+A to show/hide."};
  return copy;
}

const NativeCopy& swedish_copy() {
  static const NativeCopy copy{
      "Tovemar",
      "Visa",
      "Dölj",
      "Öppna Tovemar",
      "Fäst (dockad sidopanel)",
      "Docka till höger",
      "Docka till vänster",
      "Starta med Windows",
      "Avsluta",
      "Tovemar",
      "Tovemar körs i aktivitetsfältet. Tryck på Ctrl+Alt+A för att visa eller dölja appen."};
  return copy;
}

void set_runtime_locale_fallback(db::DatabaseState& state, const std::optional<std::string>& locale) {
  const auto normalized = locale ? normalize_supported_locale(*locale) : std::nullopt;
  auto guard = state.lifecycle->lock();
  if (!guard) {
    std::fputs(kPoisonedRuntimeLine, stderr);
    // The error of a poisoned lock still gives access to the state, so the fallback is stored
    // either way.
    auto inner = std::move(guard.error()).into_inner();
    inner->runtime_ui_locale = normalized;
    return;
  }
  (*guard)->runtime_ui_locale = normalized;
}

Result<NativeCopy> read_native_copy(db::DatabaseState& state) {
  std::optional<std::string> runtime;
  Result<std::optional<std::string>> persisted = std::optional<std::string>{};
  {
    auto guard = state.lifecycle->lock();
    if (!guard) {
      std::fputs(kPoisonedRuntimeLine, stderr);
      auto inner = std::move(guard.error()).into_inner();
      runtime = inner->runtime_ui_locale;
      // Poisoning counts as a failed read and the database is not opened, which leaves the runtime
      // locale as the only source.
      persisted = fail(std::string(db::kLifecyclePoisoned));
    } else {
      runtime = (*guard)->runtime_ui_locale;
      auto conn = db::open_database_connection(device_local_file(state));
      if (!conn) {
        persisted = fail(conn.error());
      } else {
        persisted = read_stored_ui_locale(*conn);
      }
    }
  }
  std::optional<std::string> locale;
  // A stored "en" beats a runtime "sv". A read that succeeds but finds nothing takes the runtime
  // locale, even an empty one; a failed read is an error only when there is no runtime locale.
  if (persisted && *persisted) {
    locale = **persisted;
  } else if (persisted) {
    locale = runtime;
  } else if (!runtime) {
    return fail(persisted.error());
  } else {
    std::fprintf(stderr, "[tovemar] Failed to read persisted app locale for native copy; using runtime fallback: %s\n",
                 persisted.error().c_str());
    locale = runtime;
  }
  return locale == "sv" ? swedish_copy() : english_copy();
}

NativeCopy native_copy_or_english(platform::App& app) {
  auto state = app.states().try_get<db::DatabaseState>();
  if (!state) return english_copy();
  auto copy = read_native_copy(*state);
  return copy ? *copy : english_copy();
}

Result<std::optional<std::string>> app_locale_get(platform::App& app, db::DatabaseState& state,
                                                  const LocaleGetArgs& args) {
  std::optional<std::string> result;
  {
    auto guard = state.lifecycle->lock();
    if (!guard) return fail(db::database_file_lifecycle_lock_error(std::move(guard.error())));
    result = TRY(settle_locale(state, args));
  }
  std::optional<std::string> runtime;
  // A settled locale clears the runtime fallback. With nothing settled and effective "sv", the
  // caller gets an empty result while the native texts turn Swedish.
  if (!result && args.effective_locale) runtime = normalize_supported_locale(*args.effective_locale);
  set_runtime_locale_fallback(state, runtime);
  refresh_tray_menu(app);
  return result;
}

Result<std::string> app_locale_set(platform::App& app, db::DatabaseState& state, const std::string& locale) {
  // An unsupported locale is stored as "en" here, whereas app_locale_set_effective_runtime rejects
  // it.
  const std::string value = normalize_supported_locale(locale).value_or("en");
  {
    auto guard = state.lifecycle->lock();
    if (!guard) return fail(db::database_file_lifecycle_lock_error(std::move(guard.error())));
    auto conn = TRY(db::open_database_connection(device_local_file(state)));
    TRY_VOID(write_locale(conn, value));
  }
  set_runtime_locale_fallback(state, std::nullopt);
  refresh_tray_menu(app);
  return value;
}

// Changes memory only, so a locale stored in the database still wins in read_native_copy.
Status app_locale_set_effective_runtime(platform::App& app, db::DatabaseState& state, const std::string& locale) {
  const auto normalized = normalize_supported_locale(locale);
  if (!normalized) return fail(std::string(kUnsupportedRuntimeLocale));
  set_runtime_locale_fallback(state, normalized);
  refresh_tray_menu(app);
  return {};
}

}  // namespace tovemar::shell
