// Secondary windows and global shortcuts.
#include "shell/secondary_windows.h"
#include "shell/prefs.h"

#include <cstdio>

#include "state/runtime_state.h"
#include "shell/boot.h"
#include "shell/main_window.h"
#include "util/text.h"

namespace tovemar::shell {

namespace {

// Opens and toggles the windows beside the main one and binds the global shortcuts to those
// toggles. Both toggles decide from the window's present state and return whether it is visible
// afterwards. The capture and compose windows are created hidden on first use, centred and then
// shown; later calls reuse a window that still exists under its label. Failing to show a window is
// an error, while failing to centre or focus it is ignored. Shortcut handlers have no caller to
// answer to, so they write failures to stderr.
state::AppRuntimeState& runtime(platform::App& app) { return *app.state<state::AppRuntimeState>("AppRuntimeState"); }

// The label is both the kind a caller must name and the label of the window, so there is at most
// one compose window of each kind.
struct ComposeKind {
  const char* label;
  const char* default_title;
  double width;
  double height;
};
constexpr ComposeKind kComposeKinds[] = {
    {"communications-email-compose", "Tovemar - Compose", 500, 720},
    {"communications-calendar-compose", "Tovemar - New event", 520, 760},
};

// Shortcut handlers act on the press only. They hold a weak handle: the
// shortcut service outlives nothing of the application.
platform::GlobalShortcuts::Handler main_toggle_handler(std::weak_ptr<platform::App> weak) {
  return [weak](const std::string&, bool pressed) {
    // The lock comes back empty once the application is gone, and the key press is then ignored.
    auto app = weak.lock();
    if (!pressed || !app) return;
    auto toggled = toggle_window_visibility(*app, HideReason::Hotkey);
    // The exchange returns the old value, so only the first failure is printed: with two failed
    // presses in a row, the second finds true and stays silent. The capture handler prints each
    // failure.
    if (!toggled && !runtime(*app).hotkey_toggle_error_reported.exchange(true)) {
      std::fprintf(stderr, "Hotkey toggle failed: %s\n", toggled.error().c_str());
    }
  };
}

platform::GlobalShortcuts::Handler capture_toggle_handler(std::weak_ptr<platform::App> weak) {
  return [weak](const std::string&, bool pressed) {
    auto app = weak.lock();
    if (!pressed || !app) return;
    if (auto toggled = toggle_capture_visibility(*app); !toggled) {
      std::fprintf(stderr, "Capture hotkey toggle failed: %s\n", toggled.error().c_str());
    }
  };
}

}  // namespace

Result<VisibilityResult> toggle_window_visibility(platform::App& app, HideReason reason) {
  auto& windows = app.windows();
  if (!windows.exists(kMainLabel)) return fail(platform::window_not_found(kMainLabel));
  const bool visible = windows.is_visible(kMainLabel).value_or(false);
  const bool minimized = windows.is_minimized(kMainLabel).value_or(false);
  // A minimised window can still report itself visible, so it counts as not shown and the toggle
  // brings it back. A failed visibility query also leads to showing.
  if (visible && !minimized) {
    TRY_VOID(hide_main_window_to_tray(app, reason));
    return VisibilityResult{false};
  }
  TRY_VOID(show_main_window(app));
  return VisibilityResult{true};
}

Result<VisibilityResult> toggle_capture_visibility(platform::App& app) {
  auto& windows = app.windows();
  if (!windows.exists(kCaptureLabel)) {
    platform::WindowConfig config;
    config.label = kCaptureLabel;
    config.title = "Tovemar - Quick Capture";
    config.width = 420;
    config.height = 120;
    config.resizable = false;
    // It has to start hidden: a window already visible here would be taken for an open one by the
    // check below and hidden at once.
    config.visible = false;
    config.always_on_top = true;
    config.skip_taskbar = true;
    if (auto created = windows.create(config); !created) {
      return fail("failed to create capture window: " + created.error());
    }
    // Placed where the desktop puts it, the window serves as well.
    (void)windows.center(kCaptureLabel);
  }
  // Hiding keeps the window, so the next toggle skips creation and goes straight to showing it.
  if (windows.is_visible(kCaptureLabel).value_or(false)) {
    if (auto hidden = windows.hide(kCaptureLabel); !hidden) {
      return fail("failed to hide capture window: " + hidden.error());
    }
    return VisibilityResult{false};
  }
  if (auto shown = windows.show(kCaptureLabel); !shown) return fail("failed to show capture window: " + shown.error());
  // Shown is what the toggle promises; the focus is the desktop's to give.
  (void)windows.set_focus(kCaptureLabel);
  return VisibilityResult{true};
}

Status communications_open_window(platform::App& app, const std::string& kind_text, const std::string& title_text) {
  const std::string kind = text::trimmed(kind_text);
  const std::string title = text::trimmed(title_text);
  std::fprintf(stderr, "[tovemar] communications_open_window requested for '%s'\n", kind.c_str());
  const ComposeKind* found = nullptr;
  for (const auto& k : kComposeKinds) {
    // The match is exact after trimming; case and inner spaces count.
    if (kind == k.label) found = &k;
  }
  if (!found) return fail("unsupported communications window kind: " + kind);
  // A title of blanks is empty after trimming, so "  " for the email kind gives "Tovemar -
  // Compose".
  const std::string window_title = title.empty() ? found->default_title : title;
  auto& windows = app.windows();
  // An open window gets the new title but keeps the size and position it has.
  if (windows.exists(kind)) {
    // The window opens all the same, under the title it had.
    (void)windows.set_title(kind, window_title);
  } else {
    platform::WindowConfig config;
    config.label = kind;
    config.title = window_title;
    config.width = found->width;
    config.height = found->height;
    // The minimum of 420 by 520 lies below both default sizes, 500 by 720 and 520 by 760, so the
    // user can shrink either window.
    config.min_size = std::pair{420.0, 520.0};
    config.visible = false;
    config.always_on_top = true;
    if (auto created = windows.create(config); !created) {
      return fail("failed to create communications window '" + kind + "': " + created.error());
    }
    // Placed where the desktop puts it, the window serves as well.
    (void)windows.center(kind);
  }
  std::fprintf(stderr, "[tovemar] communications window '%s' ready to show\n", kind.c_str());
  if (auto shown = windows.show(kind); !shown) return fail("failed to show communications window: " + shown.error());
  // Shown is what the command promises; the focus is the desktop's to give.
  (void)windows.set_focus(kind);
  std::fprintf(stderr, "[tovemar] communications window '%s' shown\n", kind.c_str());
  return {};
}

void register_global_shortcuts(platform::App& app) {
  auto& shortcuts = app.shortcuts();
  auto& state = runtime(app);
  // Requires the application to be owned by a shared pointer already. The handlers keep only the
  // weak handle, so a registered shortcut does not prolong the application's life.
  const std::weak_ptr<platform::App> weak = app.shared_from_this();
  if (auto first = shortcuts.register_shortcut("ctrl+alt+a", main_toggle_handler(weak))) {
    state.main_hotkey_registered.store(true);
  } else {
    std::fprintf(stderr, "Hotkey registration failed; shortcut may be in use. (ctrl+alt+a): %s\n",
                 first.error().c_str());
    // The second combination is tried only when the first is refused. If both fail, the flag is
    // not set and startup continues without a main shortcut.
    if (auto fallback = shortcuts.register_shortcut("ctrl+alt+space", main_toggle_handler(weak))) {
      state.main_hotkey_registered.store(true);
      std::fprintf(stderr, "Using fallback hotkey: ctrl+alt+space\n");
    } else {
      std::fprintf(stderr, "Hotkey registration failed; shortcut may be in use. (ctrl+alt+space): %s\n",
                   fallback.error().c_str());
    }
  }
  // Independent of the main shortcut's outcome; it has no fallback combination, and a failure is
  // only logged.
  if (auto capture = shortcuts.register_shortcut("ctrl+alt+n", capture_toggle_handler(weak)); !capture) {
    std::fprintf(stderr, "Capture hotkey registration failed; shortcut may be in use. (ctrl+alt+n): %s\n",
                 capture.error().c_str());
  }
}

}  // namespace tovemar::shell
