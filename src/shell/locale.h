// The interface locale: "en" or "sv", persisted in the device-local
// database, settled once per installation, with a runtime fallback for the
// native texts (tray menu, tooltip, tray hint).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/database_state.h"
#include "db/settings.h"
#include "db/sqlite.h"
#include "platform/app.h"
#include "util/result.h"

namespace tovemar::shell {

inline constexpr std::string_view kUiLocaleMarkerKey = "ui_locale_installation_v1";
inline constexpr std::string_view kUnsupportedRuntimeLocale = "Unsupported native runtime app locale";

// The native texts of one language.
struct NativeCopy {
  std::string_view app_name;
  std::string_view show_label;
  std::string_view hide_label;
  std::string_view open_label;
  std::string_view pin_label;
  std::string_view dock_right_label;
  std::string_view dock_left_label;
  std::string_view start_with_session_label;
  std::string_view quit_label;
  std::string_view notification_title;
  std::string_view tray_hint;
};

const NativeCopy& english_copy();
const NativeCopy& swedish_copy();

// The stored setting and its reading live with the settings table, where
// areas below the shell read it too.
using db::kUiLocaleKey;
using db::normalize_supported_locale;
using db::read_stored_ui_locale;
using db::read_ui_locale_setting;

void set_runtime_locale_fallback(db::DatabaseState& state, const std::optional<std::string>& locale);
Result<NativeCopy> read_native_copy(db::DatabaseState& state);
// The native copy of the application's database, English on any failure.
NativeCopy native_copy_or_english(platform::App& app);

struct LocaleGetArgs {
  std::optional<std::string> fallback_locale;
  std::optional<std::string> current_user_legacy_locale;
  std::optional<std::string> local_legacy_locale;
  std::optional<std::string> effective_locale;
};

Result<std::optional<std::string>> app_locale_get(platform::App& app, db::DatabaseState& state,
                                                  const LocaleGetArgs& args);
Result<std::string> app_locale_set(platform::App& app, db::DatabaseState& state, const std::string& locale);
Status app_locale_set_effective_runtime(platform::App& app, db::DatabaseState& state, const std::string& locale);

}  // namespace tovemar::shell
