// The sidebar's application-bar reservation.
#include "shell/appbar.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "state/runtime_state.h"
#include "util/lock_ranks.h"
#include "util/poison.h"

namespace tovemar::shell {

namespace {

using platform::FrameInsets;
using platform::ScreenRect;

// The state has to be registered with the app before anything here asks for it, because the result
// of the lookup is dereferenced at once.
state::AppRuntimeState& runtime(platform::App& app) { return *app.state<state::AppRuntimeState>("AppRuntimeState"); }

// Used for each move made here. set_window_rect passes 0 as the window to insert after, and the
// no-z-order flag is what makes the system ignore it; the no-activate flag keeps a realignment
// from taking the focus.
constexpr std::uint32_t kWindowPosFlags =
    platform::kSwpNoZOrder | platform::kSwpNoActivate | platform::kSwpNoOwnerZOrder;
// Limits how far one odd frame reading can stretch a move: a border measured as 300 counts as 256,
// one measured as -5 counts as 0.
constexpr std::int32_t kMaxInset = 256;

// The reservation made by the last positioning: the snapshot it was made
// for (none once removed), the root window and the strip the system left.
struct AppBarReservation {
  // Empty means no reservation. A removal resets this field alone, so hwnd and rect mean something
  // only while it is set.
  std::optional<DockSnapshot> snapshot;
  NativeHandle hwnd = 0;
  ScreenRect rect;
};

// One instance for the whole process, made on first use. Locking can fail, so a caller has to test
// the guard before it reads or writes through it.
PoisonableMutex<AppBarReservation>& reservation() {
  static PoisonableMutex<AppBarReservation> r{lock_ranks::kAppBarReservation};
  return r;
}

// Widened before the subtraction, so even a span from -2147483648 to 2147483647 gives 4294967295
// instead of overflowing. An inverted rectangle gives a negative width.
std::int64_t width_of(const ScreenRect& r) { return std::int64_t{r.right} - r.left; }
std::int64_t height_of(const ScreenRect& r) { return std::int64_t{r.bottom} - r.top; }

// Trace values, formatted only when a trace line is written.
struct HwndText {
  NativeHandle hwnd;
};
// Quoted, or the bare word when the rectangle could not be read.
struct RectValue {
  std::optional<ScreenRect> rect;
};
struct DeltaText {
  ScreenRect a;
  ScreenRect b;
};

}  // namespace
}  // namespace tovemar::shell

// The namespace is closed around these specialisations because an fmt template cannot be
// specialised from inside tovemar::shell, and they have to stand before the first trace call that
// uses them. The base class supplies the parsing; a width or alignment in the format string would
// be accepted but has no effect.
template <>
struct fmt::formatter<tovemar::shell::HwndText> : fmt::formatter<std::string_view> {
  auto format(const tovemar::shell::HwndText& h, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "HWND({:#x})", h.hwnd);
  }
};

template <>
struct fmt::formatter<tovemar::shell::RectValue> : fmt::formatter<std::string_view> {
  auto format(const tovemar::shell::RectValue& v, fmt::format_context& ctx) const {
    if (!v.rect) return fmt::format_to(ctx.out(), "unavailable");
    return fmt::format_to(ctx.out(), "\"{}\"", tovemar::shell::TraceRect{*v.rect});
  }
};

template <>
struct fmt::formatter<tovemar::shell::DeltaText> : fmt::formatter<std::string_view> {
  auto format(const tovemar::shell::DeltaText& d, fmt::format_context& ctx) const {
    const auto& a = d.a;
    const auto& b = d.b;
    // Each delta is a minus b: a positive left_delta means that a starts further right, and a
    // width of 420 against 400 gives width_delta=20.
    return fmt::format_to(
        ctx.out(), "left_delta={} top_delta={} right_delta={} bottom_delta={} width_delta={} height_delta={}",
        std::int64_t{a.left} - b.left, std::int64_t{a.top} - b.top, std::int64_t{a.right} - b.right,
        std::int64_t{a.bottom} - b.bottom, (std::int64_t{a.right} - a.left) - (std::int64_t{b.right} - b.left),
        (std::int64_t{a.bottom} - a.top) - (std::int64_t{b.bottom} - b.top));
  }
};

template <>
struct fmt::formatter<tovemar::platform::FrameInsets> : fmt::formatter<std::string_view> {
  auto format(const tovemar::platform::FrameInsets& i, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "left={} top={} right={} bottom={}", i.left, i.top, i.right, i.bottom);
  }
};

namespace tovemar::shell {
namespace {

// The values the Windows app-bar messages take for the left and right screen edges. Every side
// other than Left maps to 2.
std::uint32_t edge_code(DockSide side) { return side == DockSide::Left ? 0 : 2; }

std::optional<ScreenRect> outer_rect(platform::App& app, NativeHandle hwnd) {
  ScreenRect r;
  if (!app.windows().get_window_rect(hwnd, r)) return std::nullopt;
  return r;
}

// The frame as the desktop compositor draws it, without the invisible resize borders that
// outer_rect includes. The moves below aim this rectangle, not the outer one, at the strip.
std::optional<ScreenRect> frame_rect(platform::App& app, NativeHandle hwnd) {
  ScreenRect r;
  if (!app.windows().extended_frame_bounds(hwnd, r)) return std::nullopt;
  return r;
}

// Measured inwards from the outer rectangle, so a frame lying inside it gives positive borders:
// outer 93 to 407 and frame 100 to 400 give left 7 and right 7. A frame edge beyond the outer
// rectangle counts as 0.
FrameInsets insets_between(const std::optional<ScreenRect>& outer, const std::optional<ScreenRect>& frame) {
  if (!outer || !frame) return {};
  const auto clamp = [](std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, 0, kMaxInset));
  };
  return {clamp(std::int64_t{frame->left} - outer->left), clamp(std::int64_t{frame->top} - outer->top),
          clamp(std::int64_t{outer->right} - frame->right), clamp(std::int64_t{outer->bottom} - frame->bottom)};
}

// Saturates instead of wrapping: 2147483650 becomes 2147483647. Coordinates are summed in 64 bits
// and pass through here just before they go to the system.
std::int32_t to_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

// The tolerance holds for each edge by itself: with 1, a rectangle off by 1 on all four edges
// passes and one off by 2 on a single edge does not.
bool within(const ScreenRect& a, const ScreenRect& b, std::int64_t tolerance) {
  return std::llabs(std::int64_t{a.left} - b.left) <= tolerance &&
         std::llabs(std::int64_t{a.top} - b.top) <= tolerance &&
         std::llabs(std::int64_t{a.right} - b.right) <= tolerance &&
         std::llabs(std::int64_t{a.bottom} - b.bottom) <= tolerance;
}

}  // namespace

Result<NativeHandle> read_native_window_handle(platform::App& app, const std::string& label) {
  return app.windows().native_handle(label);
}

NativeHandle root_window(platform::App& app, NativeHandle hwnd) {
  // The root of a top-level window is that window, so the functions here can resolve a handle
  // again that their caller has already resolved.
  const NativeHandle root = app.windows().get_ancestor(hwnd, platform::kGaRoot);
  return root != 0 ? root : hwnd;
}

std::optional<ScreenRect> lookup_appbar_reservation(NativeHandle hwnd, const std::optional<DockSnapshot>& snapshot) {
  auto guard = reservation().lock();
  // A lock that cannot be had counts as no reservation: realigning and checking then fall back to
  // the snapshot's strip, and a pending move is left alone.
  if (!guard) return std::nullopt;
  const auto& r = **guard;
  if (!r.snapshot || r.hwnd != hwnd) return std::nullopt;
  if (snapshot && !(*r.snapshot == *snapshot)) return std::nullopt;
  return r.rect;
}

Status register_appbar(platform::App& app, NativeHandle hwnd) {
  const NativeHandle root = root_window(app, hwnd);
  platform::AppBarData data;
  data.hwnd = root;
  // The system also answers 0 for a window that is already registered, so the window has to be
  // unregistered first, as apply_dock_placement does.
  const auto result = app.windows().app_bar_message(platform::AppBarMessage::New, data);
  if (result == 0) {
    // Read before the trace line is written, since a system call made in between could replace the
    // code.
    const auto code = platform::WindowRegistry::last_error();
    dock_trace("dock.register.new", "hwnd={} result=failure last_error=WIN32_ERROR({})", HwndText{root}, code);
    return fail("AppBar registration failed.");
  }
  dock_trace("dock.register.new", "hwnd={} result=success return_value={}", HwndText{root}, result);
  return {};
}

Status position_appbar(platform::App& app, NativeHandle hwnd, const DockSnapshot& s) {
  // The bar was registered under the root window, so the position messages have to name the same
  // one.
  const NativeHandle root = root_window(app, hwnd);
  const ScreenRect target = dock_target_rect(s);
  const char* edge = dock_side_text(s.edge);
  dock_trace("dock.setpos.before",
             "edge={} hmonitor_raw={} scale_factor={:.4f} width_logical={} width_physical={} target=\"{}\"", edge,
             s.hmonitor_raw, s.scale_factor, s.width_logical, s.width_physical, TraceRect{target});
  platform::AppBarData data;
  data.hwnd = root;
  data.edge = edge_code(s.edge);
  data.rc = target;
  const auto queried = app.windows().app_bar_message(platform::AppBarMessage::QueryPos, data);
  // QueryPos answers by changing data.rc in place, moving it clear of the taskbar and other bars.
  // From here on the target serves only the trace.
  const ScreenRect proposed = data.rc;
  dock_trace("dock.setpos.querypos", "edge={} result={} rect=\"{}\" delta_from_target=\"{}\"", edge, queried,
             TraceRect{proposed}, DeltaText{proposed, target});
  // The sidebar's own width, whatever the proposal: the screen-side edge and
  // the height stay as proposed, only the inner edge moves.
  if (s.edge == DockSide::Right) {
    // With a width of 400, a proposal ending at 1920 starts at 1520, and one pushed in to end at
    // 1860 starts at 1460.
    data.rc.left = to_i32(std::int64_t{data.rc.right} - s.width_physical);
  } else {
    data.rc.right = to_i32(std::int64_t{data.rc.left} + s.width_physical);
  }
  dock_trace("dock.setpos.override", "edge={} rect=\"{}\" delta_from_query=\"{}\"", edge, TraceRect{data.rc},
             DeltaText{data.rc, proposed});
  // SetPos may adjust the rectangle once more. What it leaves in data.rc, not what was asked for,
  // is recorded and becomes the place of the window.
  const auto set = app.windows().app_bar_message(platform::AppBarMessage::SetPos, data);
  const ScreenRect final_rect = data.rc;
  dock_trace("dock.setpos.final", "edge={} result={} rect=\"{}\" delta_from_target=\"{}\"", edge, set,
             TraceRect{final_rect}, DeltaText{final_rect, target});
  {
    // Recorded before the window moves, so a lookup made during the move already finds the new
    // strip. The block gives the lock back first, because constrain_window_pos_to_reservation
    // takes the same mutex and could be reached from that move.
    auto guard = reservation().lock();
    if (!guard) return fail("failed to lock AppBar reservation");
    **guard = AppBarReservation{s, root, final_rect};
  }
  return align_window_to_rect(app, root, final_rect);
}

void remove_appbar(platform::App& app, NativeHandle hwnd) {
  const NativeHandle root = root_window(app, hwnd);
  // Forgotten before the system is told, so pending moves are no longer pulled back to the strip
  // while the removal runs. A reservation of another window stays. The guard ends with this
  // statement, and the messages go out unlocked.
  if (auto guard = reservation().lock(); guard && (*guard)->snapshot && (*guard)->hwnd == root) {
    (*guard)->snapshot.reset();
  }
  platform::AppBarData data;
  data.hwnd = hwnd;
  // Sent for the handle as given and, if it differs, for its root, which is the one
  // register_appbar uses. The answer to Remove does not tell whether a bar was there, so it is not
  // examined.
  app.windows().app_bar_message(platform::AppBarMessage::Remove, data);
  if (root != hwnd) {
    data.hwnd = root;
    app.windows().app_bar_message(platform::AppBarMessage::Remove, data);
  }
}

void hard_unregister_appbar(platform::App& app, NativeHandle hwnd) {
  constexpr int kAttempts = 8;
  const auto start = std::chrono::steady_clock::now();
  // All eight rounds run, as no answer tells when one was enough. A wait follows each of them, the
  // last included, so the caller is blocked for at least 96 ms.
  for (int i = 0; i < kAttempts; ++i) {
    remove_appbar(app, hwnd);
    app.sleep_for(std::chrono::milliseconds(12));
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  dock_trace("dock.unregister.hard", "hwnd={} attempts={} elapsed_ms={} result=attempted", HwndText{hwnd}, kAttempts,
             elapsed);
}

FrameInsets window_frame_insets(platform::App& app, NativeHandle hwnd) {
  const auto outer = outer_rect(app, hwnd);
  const auto frame = frame_rect(app, hwnd);
  return insets_between(outer, frame);
}

Status set_window_rect(platform::App& app, NativeHandle hwnd, std::int32_t x, std::int32_t y, std::int32_t width,
                       std::int32_t height) {
  if (!app.windows().set_window_pos(hwnd, 0, x, y, width, height, kWindowPosFlags)) {
    return fail("SetWindowPos failed for AppBar rect: " +
                platform::system_error_text(platform::WindowRegistry::last_error()));
  }
  return {};
}

Status align_window_to_rect(platform::App& app, NativeHandle hwnd, const ScreenRect& t) {
  const NativeHandle root = root_window(app, hwnd);
  const auto outer_before = outer_rect(app, root);
  const auto frame_before = frame_rect(app, root);
  // Zero when either rectangle is unreadable; the first move then puts the outer rectangle itself
  // on the target.
  const FrameInsets first = insets_between(outer_before, frame_before);
  const std::int64_t tw = width_of(t);
  const std::int64_t th = height_of(t);
  // The outer rectangle is the target grown by the borders: a target from 1520 to 1920 with 7 on
  // each side gives x 1513 and width 414. The inner maximum turns an empty or inverted target into
  // one pixel before the borders are added.
  TRY_VOID(
      set_window_rect(app, root, to_i32(std::int64_t{t.left} - first.left), to_i32(std::int64_t{t.top} - first.top),
                      to_i32(std::max<std::int64_t>(std::max<std::int64_t>(tw, 1) + first.left + first.right, 1)),
                      to_i32(std::max<std::int64_t>(std::max<std::int64_t>(th, 1) + first.top + first.bottom, 1))));
  const RectValue target{t};
  // Starts as success, so stopping at an unreadable rectangle or an aligned frame returns success;
  // only a failed move makes it an error.
  Status result;
  // Both rectangles are read anew in each round, because the borders can change with the move, for
  // instance on a monitor of another scale. The second round also checks what the first one did.
  for (int iteration = 0; iteration < 2; ++iteration) {
    const auto outer = outer_rect(app, root);
    if (!outer) {
      dock_trace("dock.window.align",
                 "iteration={} target={} outer_before=unavailable frame_before=unavailable result=skip_get_window_rect",
                 iteration, target);
      break;
    }
    const auto frame = frame_rect(app, root);
    if (!frame) {
      dock_trace("dock.window.align",
                 "iteration={} target={} outer_before={} frame_before=unavailable result=skip_dwm_frame", iteration,
                 target, RectValue{outer});
      break;
    }
    // One pixel off is accepted without another move. is_dock_window_aligned allows two, so a
    // frame accepted here also passes there against the same strip.
    if (within(*frame, t, 1)) {
      dock_trace("dock.window.align", "iteration={} target={} outer_before={} frame_before={} result=already_aligned",
                 iteration, target, RectValue{outer}, RectValue{frame});
      break;
    }
    const FrameInsets insets = insets_between(outer, frame);
    result = set_window_rect(app, root, to_i32(std::int64_t{t.left} - insets.left),
                             to_i32(std::int64_t{t.top} - insets.top),
                             to_i32(std::max<std::int64_t>(tw + insets.left + insets.right, 1)),
                             to_i32(std::max<std::int64_t>(th + insets.top + insets.bottom, 1)));
    if (!result) break;
    const auto outer_after = outer_rect(app, root);
    const auto frame_after = frame_rect(app, root);
    dock_trace("dock.window.align",
               "iteration={} target={} outer_before={} frame_before={} insets=\"{}\" outer_after={} frame_after={} "
               "result=corrected",
               iteration, target, RectValue{outer}, RectValue{frame}, insets, RectValue{outer_after},
               RectValue{frame_after});
  }
  // The test spares the two window reads when tracing is off; they serve nothing but this line.
  if (dock_trace_enabled()) {
    const auto outer_after = outer_rect(app, root);
    const auto frame_after = frame_rect(app, root);
    dock_trace("dock.window.outer",
               "target={} insets=\"{}\" outer_before={} frame_before={} outer_after={} frame_after={} result={}",
               target, first, RectValue{outer_before}, RectValue{frame_before}, RectValue{outer_after},
               RectValue{frame_after}, result ? "ok" : "error");
  }
  return result;
}

Status realign_docked_window(platform::App& app, NativeHandle hwnd, const DockSnapshot& s) {
  const NativeHandle root = root_window(app, hwnd);
  // The recorded strip comes first because it holds what the system changed around other bars. It
  // counts only for an equal snapshot; after a change of monitor, scale or width the computed
  // strip is used.
  return align_window_to_rect(app, root, lookup_appbar_reservation(root, s).value_or(dock_target_rect(s)));
}

bool is_dock_window_aligned(platform::App& app, NativeHandle hwnd, const DockSnapshot& s) {
  const NativeHandle root = root_window(app, hwnd);
  const ScreenRect ref = lookup_appbar_reservation(root, s).value_or(dock_target_rect(s));
  auto seen = frame_rect(app, root);
  if (!seen) seen = outer_rect(app, root);
  // With neither rectangle readable the answer is false, which makes apply_dock_placement realign
  // the window instead of leaving it.
  return seen && within(*seen, ref, 2);
}

void constrain_window_pos_to_reservation(platform::App& app, NativeHandle hwnd, platform::WindowPos& pos) {
  // Only the window is compared, as a pending move carries no snapshot to compare with.
  const auto rect = lookup_appbar_reservation(hwnd, std::nullopt);
  if (!rect) return;
  const FrameInsets insets = window_frame_insets(app, hwnd);
  // The system ignores the position under the no-move flag and the size under the no-size flag, so
  // each pair is rewritten only where it takes effect. A strip starting at 1520 with a left border
  // of 7 gives x 1513.
  if (!(pos.flags & platform::kSwpNoMove)) {
    pos.x = to_i32(std::int64_t{rect->left} - insets.left);
    pos.y = to_i32(std::int64_t{rect->top} - insets.top);
  }
  if (!(pos.flags & platform::kSwpNoSize)) {
    pos.cx = to_i32(width_of(*rect) + insets.left + insets.right);
    pos.cy = to_i32(height_of(*rect) + insets.top + insets.bottom);
  }
}

void release_sidebar_dock(platform::App& app, const std::string& label) {
  auto& state = runtime(app);
  const bool registered = state.dock_registered.load();
  const bool pending_restore = state.pending_restore.load();
  const bool minimized = app.windows().is_minimized(label).value_or(false);
  const bool visible = app.windows().is_visible(label).value_or(false) && !minimized;
  dock_trace("dock.minimize.released",
             "release_sidebar_dock=true dock_registered_before={} pending_restore={} visible={} minimized={}",
             trace_bool(registered), trace_bool(pending_restore), trace_bool(visible), trace_bool(minimized));
  // Advanced here as at the start of apply_sidebar_dock, so whoever holds an older number can tell
  // that the dock has changed since.
  state.dock_recovery_generation.fetch_add(1);
  state.clear_dock_recovery_suppression();
  // With the flag and the signature gone, the next pinned pass makes a full reservation instead of
  // comparing itself with the one given up here. They are cleared first, so this holds even when
  // no window handle can be read below.
  state.dock_registered.store(false);
  if (auto guard = state.last_dock_signature.lock()) **guard = std::nullopt;
  if (auto guard = state.last_dock_layout.lock()) **guard = std::nullopt;
  if (auto hwnd = read_native_window_handle(app, label)) hard_unregister_appbar(app, *hwnd);
  // Best effort, as the unregistering above: hide, minimise and quit go on
  // whatever stays, and the next placement sets the flag anew.
  (void)app.windows().set_always_on_top(label, false);
}

}  // namespace tovemar::shell
