// The sidebar's application-bar reservation: the strip of the monitor the
// system keeps other windows out of while the sidebar is pinned.
#pragma once

#include <optional>
#include <string>

#include "app/shell/dock_snapshot.h"
#include "platform/app.h"
#include "util/result.h"

namespace tovemar::shell {

// The strip the last positioning left for `label`, when it was made for
// `snapshot` (compared exactly, scale included); any snapshot when none
// is given.
std::optional<platform::ScreenRect> lookup_appbar_reservation(const std::string& label,
                                                              const std::optional<DockSnapshot>& snapshot);

// One removal of the bar; forgets the reservation.
void remove_appbar(platform::App& app, const std::string& label);
// Eight removals 12 ms apart: the system sometimes keeps a bar after the first.
void hard_unregister_appbar(platform::App& app, const std::string& label);
Status register_appbar(platform::App& app, const std::string& label);
// Asks the system for the strip, sets it, records it and moves the window there.
Status position_appbar(platform::App& app, const std::string& label, const DockSnapshot& snapshot);

Status align_window_to_rect(platform::App& app, const std::string& label, const platform::ScreenRect& rect);
// Moves the window onto its reservation (else the snapshot's strip).
Status realign_docked_window(platform::App& app, const std::string& label, const DockSnapshot& snapshot);
bool is_dock_window_aligned(platform::App& app, const std::string& label, const DockSnapshot& snapshot);

// Rewrites a pending move of the window (the system's position-changing
// message) so that it lands on the window's reservation; with no
// reservation it changes nothing.
void constrain_window_pos_to_reservation(platform::App& app, platform::NativeHandle hwnd, platform::WindowPos& pos);

// Gives the screen strip back; never fails.
void release_sidebar_dock(platform::App& app, const std::string& label);

}  // namespace tovemar::shell
