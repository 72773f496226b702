// The sidebar preferences: how the main window lives on the desktop. The
// native side keeps exactly one copy in memory; every change is one merge.
#pragma once

#include <cstdint>
#include <optional>

#include "json/traits.h"

namespace tovemar::state {

// Defines the full preferences record with its defaults, a patch record with the same members made
// optional, and the JSON keys of both. A change travels as a patch: merge_sidebar_prefs lays its
// present fields over a base record and then normalises the width. A new preference therefore
// needs a member and a key in both records and a line in the merge; without that line the code
// still compiles, but patches to it are ignored.
enum class DockSide { Left, Right };
TOVEMAR_ENUM(DockSide, {DockSide::Left, "left"}, {DockSide::Right, "right"})

struct SidebarPrefs {
  DockSide dock_side = DockSide::Right;
  bool pinned = true;
  // The member itself accepts any number; the 270..540 range holds once a record has passed
  // through the merge.
  std::uint32_t width = 360;
  bool minimize_to_tray_on_close = true;
  bool start_with_windows = false;
  bool start_hidden_on_boot = true;
  bool did_show_tray_hint = false;
  bool onboarding_completed = false;
  std::uint32_t onboarding_version = 1;
  // Memberwise, so a new member takes part in the comparison without further work.
  friend bool operator==(const SidebarPrefs&, const SidebarPrefs&) = default;
};
TOVEMAR_RECORD(SidebarPrefs, field("dockSide", &SidebarPrefs::dock_side), field("pinned", &SidebarPrefs::pinned),
               field("width", &SidebarPrefs::width),
               field("minimizeToTrayOnClose", &SidebarPrefs::minimize_to_tray_on_close),
               field("startWithWindows", &SidebarPrefs::start_with_windows),
               field("startHiddenOnBoot", &SidebarPrefs::start_hidden_on_boot),
               field("didShowTrayHint", &SidebarPrefs::did_show_tray_hint),
               field("onboardingCompleted", &SidebarPrefs::onboarding_completed),
               field("onboardingVersion", &SidebarPrefs::onboarding_version))
TOVEMAR_RECORD_DECLARE(SidebarPrefs)

// Every field optional; an absent field leaves the stored value unchanged.
struct SidebarPrefsPatch {
  std::optional<DockSide> dock_side;
  // Present and false differs from absent: false unpins, absent keeps the base value.
  std::optional<bool> pinned;
  // May be out of range, as the merge corrects it: 900 ends as 540 and 100 as 270.
  std::optional<std::uint32_t> width;
  std::optional<bool> minimize_to_tray_on_close;
  std::optional<bool> start_with_windows;
  std::optional<bool> start_hidden_on_boot;
  std::optional<bool> did_show_tray_hint;
  std::optional<bool> onboarding_completed;
  std::optional<std::uint32_t> onboarding_version;
};
// The keys match those of SidebarPrefs, so a partial object of the full form reads as a patch.
TOVEMAR_RECORD(SidebarPrefsPatch, field("dockSide", &SidebarPrefsPatch::dock_side),
               field("pinned", &SidebarPrefsPatch::pinned), field("width", &SidebarPrefsPatch::width),
               field("minimizeToTrayOnClose", &SidebarPrefsPatch::minimize_to_tray_on_close),
               field("startWithWindows", &SidebarPrefsPatch::start_with_windows),
               field("startHiddenOnBoot", &SidebarPrefsPatch::start_hidden_on_boot),
               field("didShowTrayHint", &SidebarPrefsPatch::did_show_tray_hint),
               field("onboardingCompleted", &SidebarPrefsPatch::onboarding_completed),
               field("onboardingVersion", &SidebarPrefsPatch::onboarding_version))
TOVEMAR_RECORD_DECLARE(SidebarPrefsPatch)

// 371 becomes 360; anything else is clamped to 270..540.
std::uint32_t normalize_sidebar_width(std::uint32_t width);

// The patch over a base, width normalised.
SidebarPrefs merge_sidebar_prefs(const SidebarPrefs& base, const SidebarPrefsPatch& patch);

}  // namespace tovemar::state
