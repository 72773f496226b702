/*
 * Checks the sidebar preferences, the recovery registry and the dock recovery suppression directly
 * on the state objects, with no window or application running. Preference patches are parsed from
 * JSON, merged through AppRuntimeState and read back, so parsing, width normalisation and storage
 * are covered together. Each test builds its own state, so a lock poisoned in one cannot affect
 * another.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "state/runtime_state.h"
#include "json/json.h"

namespace tovemar::state {
namespace {

TEST(AppSidebarPrefs, WidthNormalisation) {
  // Widths are held within 270 to 540, and 371 alone among these inputs maps to 360: its
  // neighbours 370 and 372 pass unchanged.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{100, 270}, {371, 360}, {372, 372}, {370, 370},
                                                           {270, 270}, {540, 540}, {10000, 540}};
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_sidebar_width(in), out) << in;
}

TEST(AppSidebarPrefs, DefaultsAndJsonForm) {
  AppRuntimeState state;
  EXPECT_EQ(*json::to_text(state.read_sidebar_prefs()),
            R"({"dockSide":"right","pinned":true,"width":360,"minimizeToTrayOnClose":true,"startWithWindows":false,)"
            R"("startHiddenOnBoot":true,"didShowTrayHint":false,"onboardingCompleted":false,"onboardingVersion":1})");
}

TEST(AppSidebarPrefs, PatchMergesAndPoisonFallsBackToDefaults) {
  AppRuntimeState state;
  // The null leaves pinned at its default of true, and the unknown key is ignored rather than
  // refused.
  auto patch = json::from_value<SidebarPrefsPatch>(nlohmann::json::parse(R"({"width":371,"dockSide":"left","pinned":null,"other":1})"));
  ASSERT_TRUE(patch) << patch.error();
  const auto merged = state.apply_sidebar_prefs_patch(*patch);
  EXPECT_EQ(merged.width, 360u);
  EXPECT_EQ(merged.dock_side, DockSide::Left);
  EXPECT_TRUE(merged.pinned);
  EXPECT_EQ(state.read_sidebar_prefs(), merged);

  state.apply_sidebar_prefs_patch(SidebarPrefsPatch{.did_show_tray_hint = true});
  try {
    // The guard must still be alive at the throw: its release during unwinding is what poisons the
    // lock.
    auto g = state.sidebar_prefs.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // Poisoned: reads give the defaults; a merge applies the patch to the
  // defaults and stores nothing.
  EXPECT_EQ(state.read_sidebar_prefs(), SidebarPrefs{});
  const auto over_defaults = state.apply_sidebar_prefs_patch(SidebarPrefsPatch{.width = 100});
  EXPECT_EQ(over_defaults.width, 270u);
  // The hint flag was stored as true before the poisoning, so false here shows the merge started
  // from the defaults.
  EXPECT_FALSE(over_defaults.did_show_tray_hint);
}

TEST(AppSidebarPrefs, PatchArrayForm) {
  auto read = [](const char* text) {
    auto r = json::from_value<SidebarPrefsPatch>(nlohmann::json::parse(text));
    return r ? std::string() : r.error();
  };
  // The array form is positional and needs all nine places, even when every value is null.
  EXPECT_EQ(read("[null,null,null,null,null,null,null,null]"),
            "invalid length 8, expected struct SidebarPrefsPatch with 9 elements");
  EXPECT_EQ(read("[null,null,null,null,null,null,null,null,null,null]"),
            "invalid length 10, expected fewer elements in array");
  EXPECT_EQ(read(R"(["right",false,300,null,null,null,null,null,2])"), "");
  EXPECT_EQ(read(R"({"dockSide":"Left"})"), "unknown variant `Left`, expected `left` or `right`");
  EXPECT_EQ(read(R"({"width":-1})"), "invalid value: integer `-1`, expected u32");
}

TEST(AppRuntime, RecoveryRegistryKeepsTheNewest1024) {
  SyncRecoveryRegistry registry;
  // Keys k0 to k1024 are one more than the limit, so one entry has to go.
  for (int i = 0; i < 1025; ++i) registry.insert("k" + std::to_string(i), nullptr);
  EXPECT_EQ(registry.size(), 1024u);
  registry.insert("k1", nullptr);  // still present: re-inserting keeps the order entry
  EXPECT_EQ(registry.size(), 1024u);
}

TEST(AppRuntime, DockRecoverySuppression) {
  AppRuntimeState state;
  EXPECT_FALSE(state.dock_recovery_suppression_remaining());
  state.set_dock_recovery_suppression(std::chrono::minutes(1));
  EXPECT_TRUE(state.dock_recovery_suppression_remaining());
  // A negative duration ends the suppression at once, which tests expiry without sleeping.
  state.set_dock_recovery_suppression(-std::chrono::milliseconds(1));
  EXPECT_FALSE(state.dock_recovery_suppression_remaining());
  // Armed again so that the clear has something to end.
  state.set_dock_recovery_suppression(std::chrono::minutes(1));
  state.clear_dock_recovery_suppression();
  EXPECT_FALSE(state.dock_recovery_suppression_remaining());
}

}  // namespace
}  // namespace tovemar::state
