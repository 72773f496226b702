// The sidebar's application-bar reservation.
#include "app/shell/appbar.h"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "app/runtime_state.h"
#include "util/lock_ranks.h"
#include "util/poison.h"

namespace tovemar::shell {

namespace {

// Reserves a strip at the monitor's edge for the sidebar and keeps the window on it. One
// mutex-guarded record holds the last strip: position_appbar writes it, remove_appbar invalidates
// it, and the alignment and move-constraining functions read it through lookup_appbar_reservation.
// A bar has to be registered before it is positioned. release_sidebar_dock resets the dock fields
// in the runtime state and then removes the bar.
AppRuntimeState& runtime(platform::App& app) { return *app.state<AppRuntimeState>("AppRuntimeState"); }

// The reservation made by the last positioning: the snapshot it was made
// for, the window and the strip the system left.
struct AppBarReservation {
  // Empty means there is no valid reservation; label and rect may then still hold old values.
  std::optional<DockSnapshot> snapshot;
  std::string label;
  platform::ScreenRect rect;
};

// A single record serves the whole process, so positioning a second label replaces the first one's
// reservation.
PoisonableMutex<AppBarReservation>& reservation() {
  static PoisonableMutex<AppBarReservation> r{lock_ranks::kAppBarReservation};
  return r;
}

}  // namespace

std::optional<platform::ScreenRect> lookup_appbar_reservation(const std::string& label,
                                                              const std::optional<DockSnapshot>& snapshot) {
  auto guard = reservation().lock();
  // A failed lock reads as no reservation, and callers that have a snapshot then fall back to its
  // computed strip.
  if (!guard) return std::nullopt;
  const auto& r = **guard;
  if (!r.snapshot || r.label != label) return std::nullopt;
  // Compared as stored: the scale exactly, not in thousandths.
  if (snapshot && !(*r.snapshot == *snapshot)) return std::nullopt;
  return r.rect;
}

void remove_appbar(platform::App& app, const std::string& label) {
  // Another label's record is left alone. The guard ends with this statement, so the lock is not
  // held during the window call below, which runs whether or not a record matched.
  if (auto guard = reservation().lock(); guard && (*guard)->label == label) (*guard)->snapshot.reset();
  app.windows().appbar_remove(label);
}

void hard_unregister_appbar(platform::App& app, const std::string& label) {
  // The pause also follows the last removal, so a call asks for 8 x 12 = 96 ms of sleep in total.
  for (int i = 0; i < 8; ++i) {
    remove_appbar(app, label);
    app.sleep_for(std::chrono::milliseconds(12));
  }
}

Status register_appbar(platform::App& app, const std::string& label) {
  if (!app.windows().appbar_new(label)) {
    dock_trace("dock.register.new", "result=failure");
    return fail("AppBar registration failed.");
  }
  dock_trace("dock.register.new", "result=success");
  return {};
}

Status align_window_to_rect(platform::App& app, const std::string& label, const platform::ScreenRect& rect) {
  if (auto moved = app.windows().set_frame(label, rect); !moved) {
    return fail("SetWindowPos failed for AppBar rect: " + moved.error());
  }
  return {};
}

// Works in a fixed order: propose the strip, restore its width, set it, record what the system
// returned, then move the window to that. The returned rectangle counts from there on, as it may
// differ from the target.
Status position_appbar(platform::App& app, const std::string& label, const DockSnapshot& s) {
  const auto target = dock_target_rect(s);
  const auto edge = s.edge == DockSide::Left ? platform::AppBarEdge::Left : platform::AppBarEdge::Right;
  auto proposed = app.windows().appbar_query_pos(label, edge, target);
  // The sidebar's own width, whatever the proposal: only the inner edge moves.
  if (s.edge == DockSide::Right) {
    // Computed in 64 bits before narrowing. With right = 1920 and a width of 360, left becomes
    // 1560 even if the proposal had another left edge.
    proposed.left = static_cast<std::int32_t>(std::int64_t{proposed.right} - s.width_physical);
  } else {
    proposed.right = static_cast<std::int32_t>(std::int64_t{proposed.left} + s.width_physical);
  }
  const auto final_rect = app.windows().appbar_set_pos(label, edge, proposed);
  dock_trace("dock.setpos.final", fmt::format("edge={} rect=\"left={} top={} right={} bottom={}\"", dock_side_text(s.edge),
                                              final_rect.left, final_rect.top, final_rect.right, final_rect.bottom));
  {
    // The block releases the lock before the window moves, since a position change handled during
    // the move may look up this same record. If the lock fails, the window is not moved.
    auto guard = reservation().lock();
    if (!guard) return fail("failed to lock AppBar reservation");
    **guard = AppBarReservation{s, label, final_rect};
  }
  return align_window_to_rect(app, label, final_rect);
}

Status realign_docked_window(platform::App& app, const std::string& label, const DockSnapshot& s) {
  // The recorded strip wins over the computed one because the system may have shifted it, but it
  // counts only when it was made for this very snapshot.
  return align_window_to_rect(app, label, lookup_appbar_reservation(label, s).value_or(dock_target_rect(s)));
}

bool is_dock_window_aligned(platform::App& app, const std::string& label, const DockSnapshot& s) {
  const auto ref = lookup_appbar_reservation(label, s).value_or(dock_target_rect(s));
  const auto info = app.windows().info(label);
  if (!info) return false;
  // Each edge may be off by up to 2 pixels: for a left edge of 1560, 1558 passes and 1557 does
  // not.
  const auto near = [](std::int64_t a, std::int64_t b) { return std::llabs(a - b) <= 2; };
  return near(info->x, ref.left) && near(info->y, ref.top) && near(std::int64_t{info->x} + info->width, ref.right) &&
         near(std::int64_t{info->y} + info->height, ref.bottom);
}

void constrain_window_pos_to_reservation(platform::App& app, platform::NativeHandle hwnd, platform::WindowPos& pos) {
  const auto label = app.windows().label_of(hwnd);
  if (!label) return;
  // No snapshot is at hand for a raw window message, so any valid reservation of this label is
  // accepted.
  const auto rect = lookup_appbar_reservation(*label, std::nullopt);
  if (!rect) return;
  // The frame here has no invisible border: the outer rectangle is the
  // visible one.
  if ((pos.flags & platform::kSwpNoMove) == 0) {
    // Position and size are rewritten separately: a move-only message keeps its size fields, and a
    // resize-only message keeps its position fields.
    pos.x = rect->left;
    pos.y = rect->top;
  }
  if ((pos.flags & platform::kSwpNoSize) == 0) {
    pos.cx = rect->right - rect->left;
    pos.cy = rect->bottom - rect->top;
  }
}

void release_sidebar_dock(platform::App& app, const std::string& label) {
  auto& state = runtime(app);
  // Read before the reset below so that the trace shows the earlier value.
  const bool registered = state.dock_registered.load();
  dock_trace("dock.minimize.released",
             fmt::format("release_sidebar_dock=true dock_registered_before={} pending_restore={} visible={} minimized={}",
                         trace_bool(registered), trace_bool(state.pending_restore.load()),
                         trace_bool(window_is_shown(app, label)),
                         trace_bool(app.windows().is_minimized(label).value_or(false))));
  state.dock_recovery_generation.fetch_add(1);
  state.clear_dock_recovery_suppression();
  // With the flag down and the signature gone, the next pinned placement registers a new bar
  // instead of taking a shortcut.
  state.dock_registered.store(false);
  if (auto guard = state.last_dock_signature.lock()) **guard = std::nullopt;
  if (auto guard = state.last_dock_layout.lock()) **guard = std::nullopt;
  // A missing window skips the removal and its pauses; the state above has been reset all the
  // same.
  if (app.windows().exists(label)) hard_unregister_appbar(app, label);
  (void)app.windows().set_always_on_top(label, false);
}

}  // namespace tovemar::shell
