// The sidebar's application-bar reservation: the strip of the monitor the
// system keeps other windows out of while the sidebar is pinned, and the
// moves that keep the window's visible frame on it.
#pragma once

#include <optional>
#include <string>

#include "shell/dock_snapshot.h"
#include "platform/app.h"
#include "util/result.h"

namespace tovemar::shell {

using platform::NativeHandle;

// The framework window's native handle; fails when there is none or it is
// not a window handle (the callers put their context before the text).
Result<NativeHandle> read_native_window_handle(platform::App& app, const std::string& label);
// The top-level window of a handle; the handle itself when the system
// knows no root for it.
NativeHandle root_window(platform::App& app, NativeHandle hwnd);

// The strip the last positioning left, when it was made for the root
// window `hwnd` and for `snapshot` (compared exactly, the scale as a float);
// with no snapshot ("any") only the window is compared.
std::optional<platform::ScreenRect> lookup_appbar_reservation(NativeHandle hwnd,
                                                              const std::optional<DockSnapshot>& snapshot);

Status register_appbar(platform::App& app, NativeHandle hwnd);
// Asks the system for the strip, sets it, records it and moves the window there.
Status position_appbar(platform::App& app, NativeHandle hwnd, const DockSnapshot& snapshot);
// One removal; forgets the reservation of that window.
void remove_appbar(platform::App& app, NativeHandle hwnd);
// Eight removals 12 ms apart: the system sometimes keeps a bar after the first.
void hard_unregister_appbar(platform::App& app, NativeHandle hwnd);

// The invisible borders around the visible frame, each 0..256; all 0 when
// either rectangle cannot be read.
platform::FrameInsets window_frame_insets(platform::App& app, NativeHandle hwnd);
// Moves and sizes the outer rectangle without activating the window or
// touching its z-order.
Status set_window_rect(platform::App& app, NativeHandle hwnd, std::int32_t x, std::int32_t y, std::int32_t width,
                       std::int32_t height);
// Puts the visible frame on `rect`: at most three moves; a frame still off
// after them stays where it is, without an error.
Status align_window_to_rect(platform::App& app, NativeHandle hwnd, const platform::ScreenRect& rect);
// Moves the window onto its reservation (else the snapshot's strip).
Status realign_docked_window(platform::App& app, NativeHandle hwnd, const DockSnapshot& snapshot);
// The visible frame (else the outer rectangle) within 2 px of the
// reservation (else the snapshot's strip) on every edge.
bool is_dock_window_aligned(platform::App& app, NativeHandle hwnd, const DockSnapshot& snapshot);
// Rewrites a pending move of the docked window so that it lands on its
// reservation; nothing changes without one.
void constrain_window_pos_to_reservation(platform::App& app, NativeHandle hwnd, platform::WindowPos& pos);

// Gives the screen strip back; never fails.
void release_sidebar_dock(platform::App& app, const std::string& label);

}  // namespace tovemar::shell
