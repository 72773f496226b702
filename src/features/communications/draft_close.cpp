// The draft close guard and its two commands.
#include "features/communications/draft_close.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "features/communications/draft_records.h"
#include "features/communications/drafts_store.h"
#include "json/value.h"
#include "util/ids.h"
#include "util/lock_ranks.h"
#include "util/poison.h"

namespace tovemar::communications {

namespace {

constexpr std::string_view kMainWindow = "main";

enum class PendingClose { None, WindowClose, Quit };

struct DraftCloseGuard {
  std::optional<std::string> editor;
  PendingClose pending_close = PendingClose::None;
  bool release_next_window_close = false;
};

PoisonableMutex<DraftCloseGuard>& guard() {
  static PoisonableMutex<DraftCloseGuard> g{lock_ranks::kDraftCloseGuard};
  return g;
}

// Installed at start-up before any command can call it, then only read.
DraftCloseShell& shell() {
  static DraftCloseShell s;
  return s;
}

bool is_uuid_text(std::string_view editor) {
  // The URN form only with its prefix in lower case.
  if (editor.size() == 45 && editor.substr(0, 9) != "urn:uuid:") return false;
  return ids::uuid_digits(editor).has_value();
}

std::unexpected<std::string> storage_failed() { return fail(std::string(kMailDraftStorageFailed)); }

}  // namespace

Status communications_draft_close_guard(std::string_view editor, bool active) {
  if (!is_uuid_text(editor)) return fail(std::string(kMailDraftInvalid));
  auto g = guard().lock();
  if (!g) return storage_failed();
  auto& state = **g;
  if (active) {
    state.editor = std::string(editor);
    state.pending_close = PendingClose::None;
  } else if (state.editor && *state.editor == editor) {
    state.editor.reset();
    state.pending_close = PendingClose::None;
  }
  return {};
}

bool request_draft_flush_before_close(platform::App& app, bool quit) {
  auto g = guard().lock();
  if (!g) return false;
  auto& state = **g;
  if (!quit && state.release_next_window_close) {
    state.release_next_window_close = false;
    return false;
  }
  if (!state.editor) return false;
  if (state.pending_close == PendingClose::None) {
    state.pending_close = quit ? PendingClose::Quit : PendingClose::WindowClose;
    // Sent under the lock, so a second request cannot slip in between.
    if (!app.emit_to(std::string(kMainWindow), std::string(kFlushDraftBeforeCloseEvent), json::Value(nlohmann::json(*state.editor)))) {
      state.pending_close = PendingClose::None;
    }
    return true;
  }
  if (quit) state.pending_close = PendingClose::Quit;
  return true;
}

Status communications_draft_finish_close(platform::App& app, std::string_view editor, bool saved) {
  PendingClose old = PendingClose::None;
  {
    auto g = guard().lock();
    if (!g) return storage_failed();
    auto& state = **g;
    if (!state.editor || *state.editor != editor) return {};
    old = state.pending_close;
    state.pending_close = PendingClose::None;
    if (old == PendingClose::None) return {};
    state.release_next_window_close = saved && old == PendingClose::WindowClose;
  }
  // Unlocked from here: closing "main" asks request_draft_flush_before_close
  // again, which takes the lock.
  if (saved && old == PendingClose::Quit) {
    const auto& hooks = shell();
    bool confirming = false;
    if (hooks.request_notes_focus_close) confirming = TRY(hooks.request_notes_focus_close(app));
    if (!confirming && hooks.exit_app) hooks.exit_app(app);
    return {};
  }
  if (saved) {
    auto& windows = app.windows();
    if (windows.exists(std::string(kMainWindow)) && windows.close(std::string(kMainWindow))) return {};
    if (auto g = guard().lock()) (**g).release_next_window_close = false;
    return storage_failed();
  }
  if (old == PendingClose::Quit) {
    auto& windows = app.windows();
    if (windows.exists(std::string(kMainWindow))) {
      // The quit is called off whatever the window does; one that cannot be
      // shown or focused stays where the user left it (the tray shows it).
      (void)windows.show(std::string(kMainWindow));
      (void)windows.set_focus(std::string(kMainWindow));
    }
  }
  return {};
}

void install_draft_close_shell(DraftCloseShell hooks) { shell() = std::move(hooks); }

void reset_draft_close_guard_for_tests() {
  guard().clear_poison();
  if (auto g = guard().lock()) **g = DraftCloseGuard{};
}

}  // namespace tovemar::communications
