// The docked sidebar: the placement passes.
#include "shell/dock.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "state/runtime_state.h"
#include "shell/boot.h"
#include "shell/welcome.h"

namespace tovemar::shell {

using state::DockApplySignature;
using state::DockLayoutContext;

namespace {

state::AppRuntimeState& runtime(platform::App& app) { return *app.state<state::AppRuntimeState>("AppRuntimeState"); }

// The signature as the trace renders it, formatted only when written.
struct SignatureText {
  // Held by reference: the signature has to outlive the trace call, so these wrappers are made as
  // temporaries in the call's own arguments.
  const DockApplySignature& s;
};
struct OptionalSignatureText {
  const std::optional<DockApplySignature>& s;
};

}  // namespace
}  // namespace tovemar::shell

template <>
struct fmt::formatter<tovemar::shell::SignatureText> : fmt::formatter<std::string_view> {
  auto format(const tovemar::shell::SignatureText& t, fmt::format_context& ctx) const {
    const auto& s = t.s;
    return fmt::format_to(ctx.out(),
                          "DockApplySignature {{ side: {}, logical_width_px: {}, reserved_width_px: {}, work_x: {}, "
                          "work_y: {}, work_width: {}, work_height: {}, scale_factor_milli: {} }}",
                          tovemar::shell::dock_side_text(s.side), s.logical_width_px, s.reserved_width_px, s.work_x,
                          s.work_y, s.work_width, s.work_height, s.scale_factor_milli);
  }
};

template <>
struct fmt::formatter<tovemar::shell::OptionalSignatureText> : fmt::formatter<std::string_view> {
  auto format(const tovemar::shell::OptionalSignatureText& t, fmt::format_context& ctx) const {
    if (!t.s) return fmt::format_to(ctx.out(), "None");
    return fmt::format_to(ctx.out(), "Some({})", tovemar::shell::SignatureText{*t.s});
  }
};

namespace tovemar::shell {
namespace {

void set_dock_recovery_suppression(state::AppRuntimeState& state) {
  state.set_dock_recovery_suppression(std::chrono::milliseconds(900));
  // The 900 is written out again for the trace and has to change together with the duration above.
  dock_trace("dock.recovery.suppressed", "reason=set_suppression duration_ms={}", 900);
}

// One pass of the placement.
Status apply_dock_placement(platform::App& app, const std::string& label, const SidebarPrefs& prefs_in,
                            bool force_pinned_reservation, bool& hidden) {
  SidebarPrefs prefs = prefs_in;
  prefs.width = state::normalize_sidebar_width(prefs.width);
  auto& state = runtime(app);
  auto& windows = app.windows();
  // A pinned sidebar that is not shown gives up its strip unless the caller forces the
  // reservation. While the welcome is active not even that helps: the pass takes the branch
  // without a strip.
  const bool should_reserve = prefs.pinned && !state.startup_welcome_active.load() &&
                              (force_pinned_reservation || window_is_shown(app, label));
  // The handle and the metrics are read before anything is changed, so a failure in either leaves
  // the dock state and the window as they were.
  auto handle = read_native_window_handle(app, label);
  if (!handle) return fail("failed to read main window handle: " + handle.error());
  const NativeHandle hwnd = *handle;
  const auto metrics = TRY(read_window_layout_metrics(app, label));
  const DockWorkArea context{metrics.work_x, metrics.work_y, metrics.work_width, metrics.work_height};
  const std::uint32_t milli = scale_factor_milli(metrics.scale_factor);
  {
    const bool minimized = windows.is_minimized(label).value_or(false);
    const bool visible = windows.is_visible(label).value_or(false) && !minimized;
    dock_trace("dock.apply.enter",
               "pinned={} dock_side={} width={} should_reserve_sidebar={} force_pinned_reservation={} "
               "dock_registered={} visible={} minimized={} dock_apply_in_progress=true context_work=\"{}\" "
               "scale_factor={:.4f}",
               trace_bool(prefs.pinned), dock_side_text(prefs.dock_side), prefs.width, trace_bool(should_reserve),
               trace_bool(force_pinned_reservation), trace_bool(state.dock_registered.load()), trace_bool(visible),
               trace_bool(minimized), context, metrics.scale_factor);
  }

  // No strip wanted: the window is unregistered whatever the flag said before, as a bar may be
  // left from an earlier failure. Flag and signature go first, so a later pinned pass starts from
  // a full reservation.
  if (!should_reserve) {
    state.clear_dock_recovery_suppression();
    state.dock_registered.store(false);
    if (auto guard = state.last_dock_signature.lock()) **guard = std::nullopt;
    hard_unregister_appbar(app, hwnd);
    // Time for the system to hand back the strip before the window is sized and centred. With the
    // removals above, this path blocks for at least 166 ms.
    app.sleep_for(std::chrono::milliseconds(70));
    if (auto r = windows.set_always_on_top(label, false); !r) return fail("failed to set always-on-top: " + r.error());
    const DockLayoutContext layout{context.x, context.y, context.width, context.height, milli, prefs.pinned};
    if (prefs.pinned) {
      // Hidden, minimised or welcoming: size and limits stay as they are.
      if (auto guard = state.last_dock_layout.lock()) **guard = layout;
      return {};
    }
    const std::uint32_t h = floating_height(logical_height(metrics.work_height, metrics.scale_factor));
    // Minimum and maximum height are equal, so a floating sidebar can be resized only in width,
    // from 270 to 540. The limits come before the size, so that the new size is not held to those
    // of the docked state.
    TRY_VOID(set_window_size_limits(app, label, 270, h, 540, h));
    if (auto r = windows.set_size(label, prefs.width, h); !r) {
      return fail("failed to set unpinned window size: " + r.error());
    }
    if (auto r = windows.center(label); !r) return fail("failed to center unpinned window: " + r.error());
    // Stored only after every step has succeeded; a failed pass leaves the layout recorded before.
    if (auto guard = state.last_dock_layout.lock()) **guard = layout;
    return {};
  }

  const DockSnapshot s = TRY(resolve_dock_snapshot(app, label, prefs));
  // The values follow the member order of the signature. The reserved width is the logical one in
  // physical pixels: 360 at a scale of 1.5 gives 540.
  const DockApplySignature next{prefs.dock_side,
                                s.width_logical,
                                std::max<std::uint32_t>(1, round_u32(valid_scale(s.scale_factor) * s.width_logical)),
                                s.expanded_work_area.x,
                                s.expanded_work_area.y,
                                s.expanded_work_area.width,
                                s.expanded_work_area.height,
                                scale_factor_milli(s.scale_factor)};
  // Taken before the flag is set further down: a shown window is hidden only on its way from
  // unregistered to docked, not when an existing dock is made anew.
  const bool hide_needed = !state.dock_registered.load() && window_is_shown(app, label);
  if (!state.dock_registered.load()) {
    dock_trace("dock.apply.signature_match",
               "taken=false dock_registered=false previous=unread next={} reason=dock_not_registered",
               SignatureText{next});
  } else {
    std::optional<DockApplySignature> previous;
    // Copied out, so the lock is not held during the window calls that follow.
    if (auto guard = state.last_dock_signature.lock()) previous = **guard;
    const bool same = previous && *previous == next;
    // The window is measured only when the signature matches; with another signature the
    // reservation is made anew wherever the window stands.
    const bool aligned = same && is_dock_window_aligned(app, hwnd, s);
    const char* reason = !same    ? "signature_mismatch_or_missing"
                         : aligned ? "last_dock_signature_matches_and_window_aligned"
                                   : "last_dock_signature_matches_but_window_misaligned";
    dock_trace("dock.apply.signature_match",
               "taken={} dock_registered=true previous={} next={} window_aligned={} reason={}", trace_bool(aligned),
               OptionalSignatureText{previous}, SignatureText{next}, trace_bool(aligned), reason);
    // Three outcomes, cheapest first: aligned needs only the always-on-top flag, same signature
    // but moved needs a move and keeps the registration, and everything else falls through to the
    // full reservation.
    if (aligned) return enable_always_on_top(app, label);
    if (same) {
      TRY_VOID(realign_docked_window(app, hwnd, s));
      return enable_always_on_top(app, label);
    }
  }
  // The full reservation.
  if (hide_needed) {
    if (auto r = windows.hide(label); !r) return fail("failed to hide window for pin transition: " + r.error());
    // Set only once the hiding has worked. It tells apply_sidebar_dock to show the window again if
    // a later step of this pass fails.
    hidden = true;
  }
  // Needed even when the flag says unregistered, since the system refuses to register a window it
  // still knows as a bar. With the wait below, this takes at least 236 ms.
  hard_unregister_appbar(app, hwnd);
  app.sleep_for(std::chrono::milliseconds(140));
  TRY_VOID(register_appbar(app, hwnd));
  state.dock_registered.store(true);
  if (auto guard = state.last_dock_signature.lock()) **guard = next;
  // One retry, from the unregistering on. If positioning fails again, the error joins both texts,
  // as in "A; retry failed: B".
  if (auto positioned = position_appbar(app, hwnd, s); !positioned) {
    hard_unregister_appbar(app, hwnd);
    app.sleep_for(std::chrono::milliseconds(140));
    TRY_VOID(register_appbar(app, hwnd));
    state.dock_registered.store(true);
    if (auto again = position_appbar(app, hwnd, s); !again) {
      return fail(positioned.error() + "; retry failed: " + again.error());
    }
  }
  TRY_VOID(enable_always_on_top(app, label));
  const std::uint32_t hl = logical_height(s.expanded_work_area.height, s.scale_factor);
  dock_trace("dock.constraints.set",
             "min_logical=\"width={0} height={1}\" max_logical=\"width={0} height={1}\" snapshot_height_logical={1} "
             "appbar_final_rect_logical_height=unavailable scale_factor={2:.4f} snapshot_work_area=\"{3}\"",
             s.width_logical, hl, s.scale_factor, s.expanded_work_area);
  // Minimum equals maximum in both directions, which keeps the docked window from being resized
  // off its strip.
  TRY_VOID(set_window_size_limits(app, label, s.width_logical, hl, s.width_logical, hl));
  if (auto guard = state.last_dock_layout.lock()) {
    **guard = DockLayoutContext{s.expanded_work_area.x, s.expanded_work_area.y, s.expanded_work_area.width,
                                s.expanded_work_area.height, next.scale_factor_milli, true};
  }
  // Begun before the window is shown, so the showing below already falls within the suppressed
  // time.
  set_dock_recovery_suppression(state);
  // Shown only now, after registration, move and limits, so the steps between stay out of sight.
  if (hidden) {
    if (auto r = windows.show(label); !r) return fail("failed to show window after pin transition: " + r.error());
    (void)windows.set_focus(label);  // the desktop's to give
  }
  return {};
}

}  // namespace

std::uint32_t floating_height(std::uint32_t hl) {
  // Three quarters, rounded to the nearest with halves upward: 1040 gives 780, 1041 gives 781 and
  // 1042 gives 782. The product is 64-bit because three times a large height does not fit in 32. A
  // height of 0 gives 0 here and is raised to 1 below.
  const std::uint64_t v = (3 * std::uint64_t{hl} + 2) / 4;
  return std::max<std::uint32_t>(
      1, static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max())));
}

Status apply_sidebar_dock(platform::App& app, const std::string& label, const SidebarPrefs& prefs_in,
                          bool force_pinned_reservation) {
  auto& state = runtime(app);
  // Advanced for every request, also for one that is only queued.
  state.dock_recovery_generation.fetch_add(1);
  SidebarPrefs prefs = prefs_in;
  prefs.width = state::normalize_sidebar_width(prefs.width);
  dock_trace("dock.apply.enter",
             "requested_pinned={} dock_side={} width={} force_pinned_reservation={} dock_registered={} "
             "dock_apply_in_progress={}",
             trace_bool(prefs.pinned), dock_side_text(prefs.dock_side), prefs.width,
             trace_bool(force_pinned_reservation), trace_bool(state.dock_registered.load()),
             trace_bool(state.dock_apply_in_progress.load()));
  // Test and set in one atomic step, so of several callers exactly one finds false and runs the
  // passes. This also stops a call that arrives from within a running pass.
  if (state.dock_apply_in_progress.exchange(true)) {
    // A pass is running: it takes the latest request when it ends.
    if (auto guard = state.queued_dock_request.lock()) **guard = prefs;
    dock_trace("dock.apply.enter",
               "requested_pinned={} dock_side={} width={} queued=true reason=dock_apply_in_progress",
               trace_bool(prefs.pinned), dock_side_text(prefs.dock_side), prefs.width);
    // Success here means only that the request was handed over; an error of its pass goes to the
    // caller that is running.
    return {};
  }
  // Holds the error of the latest pass that failed. A later pass that succeeds does not clear it.
  std::optional<std::string> kept_error;
  std::optional<SidebarPrefs> next = prefs;
  while (next) {
    bool hidden = false;
    auto pass = apply_dock_placement(app, label, *next, force_pinned_reservation, hidden);
    if (!pass) {
      // The pass ended between hiding and showing; without this the sidebar would stay invisible
      // after the error.
      if (hidden) {
        if (auto shown = app.windows().show(label); !shown) {
          std::fprintf(stderr, "Failed to restore window visibility after dock error: %s\n", shown.error().c_str());
        }
        (void)app.windows().set_focus(label);  // the pass's error is the one kept
      }
      kept_error = pass.error();
    }
    next.reset();
    auto guard = state.queued_dock_request.lock();
    if (!guard) break;
    // Taken and emptied under one lock, so a request is not run twice. The guard ends with each
    // round, so the pass itself runs unlocked and new requests can be queued meanwhile. The queue
    // carries preferences only; the force flag stays that of this call.
    next = std::exchange(**guard, std::nullopt);
    if (next) next->width = state::normalize_sidebar_width(next->width);
  }
  state.dock_apply_in_progress.store(false);
  std::optional<SidebarPrefs> late;
  // A request can arrive after the loop found the queue empty but before the flag was dropped. Its
  // caller has already returned, so it is picked up here.
  if (auto guard = state.queued_dock_request.lock()) late = std::exchange(**guard, std::nullopt);
  if (late) {
    // Goes through the entry again instead of running a pass directly: if another caller has
    // started in the meantime, the request is queued there. An error kept from the loop has
    // precedence over one from this call.
    auto again = apply_sidebar_dock(app, label, *late, force_pinned_reservation);
    if (!again && !kept_error) kept_error = again.error();
  }
  if (kept_error) return fail(*kept_error);
  return {};
}

}  // namespace tovemar::shell
