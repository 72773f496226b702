// Dock recovery: keeps the docked sidebar in place while the system moves
// windows and drops reservations (session unlock, display change, resume
// from sleep, work-area change) and across a minimise and restore.
//
// A subclass on the main window turns system messages into recovery
// requests; a request that passes its gates starts a recovery run, a thread
// that checks the dock at fixed offsets and re-applies it once. A generation
// counter lets any newer run, dock apply or release cancel older runs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/prefs.h"
#include "platform/app.h"
#include "util/result.h"

namespace tovemar::shell {

inline constexpr std::uintptr_t kDockRecoverySubclassId = 0x0A11C0DE;
// When the attempts of a run fall, from its start.
inline constexpr std::array<std::uint32_t, 6> kDockRecoveryOffsetsMs{0, 400, 1200, 3000, 7000, 12000};
inline constexpr std::uint32_t kRestoreSettleMs = 220;

// Installs the subclass and the session notifications on the main window's
// root window, once: a second call succeeds and does nothing.
Status install_dock_recovery_hooks(platform::App& app, const std::string& label);

// The main window's subclass procedure; every message goes on to the next
// procedure.
std::intptr_t dock_recovery_subclass_proc(platform::NativeHandle hwnd, std::uint32_t message, std::uintptr_t wparam,
                                          std::intptr_t lparam, std::uintptr_t id, std::uintptr_t ref_data);

// A recovery request: passes the gates or writes why it was dropped.
void schedule_dock_recovery(platform::App& app, std::string_view reason);
// Draws a generation and starts a run on its own thread.
void start_dock_recovery_run(platform::App& app, std::string_view reason);
// The body of a run (on the run's thread).
void run_dock_recovery_attempts(const platform::AppHandle& app, std::string_view reason, std::uint64_t generation);

// True when it consumed a pending restore with the sidebar pinned, whether
// or not the snap and the apply then succeeded.
bool restore_dock_after_minimize(platform::App& app);
// Moves the main window onto its dock rectangle; registers nothing.
Status snap_window_to_dock(platform::App& app, const std::string& label, const SidebarPrefs& prefs);
// 220 ms later, while the restore generation is still `generation`: ends the
// restore transition and requests "show-complete".
void start_restore_timer(platform::App& app, std::uint64_t generation);

}  // namespace tovemar::shell
