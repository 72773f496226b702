// The updater status: its snapshot, its JSON form and the phase changes that
// end an operation.
#include <gtest/gtest.h>

#include <stdexcept>

#include "state/runtime_state.h"
#include "json/json.h"
#include "features/updater/updater_state.h"

namespace tovemar::updater {
namespace {

std::string text_of(const state::UpdaterStatusSnapshot& s) { return json::to_text(s).value(); }

// The size appears as 42 in the expected JSON texts below, so the two must change together.
state::UpdaterReadyPackage package() { return state::UpdaterReadyPackage{"1.2.3", 42, "pe"}; }

// The whole text is compared, which pins the key order and shows that a missing package or error
// is written as null and not left out.
TEST(UpdaterStatus, FreshStatusIsInitializingAndNotInstallable) {
  auto holder = state::updater_status_new();
  EXPECT_EQ(text_of(snapshot_updater_status(*holder)),
            R"({"phase":"initializing","readyPackage":null,"lastError":null,"installable":false})");
}

// Three conditions must hold together: a package, no operation, and a phase of idle or error. Each
// refused case starts from a package at rest and breaks at least one of them; a reserved install
// blocks even while the phase still reads idle.
TEST(UpdaterStatus, InstallableNeedsPackageNoOperationAndRestingPhase) {
  struct Case {
    const char* phase;
    bool with_package;
    std::optional<state::UpdaterOperation> operation;
    bool installable;
  };
  const Case cases[] = {
      {"idle", true, std::nullopt, true},
      {"error", true, std::nullopt, true},
      {"idle", false, std::nullopt, false},
      {"idle", true, state::UpdaterOperation::InstallReserved, false},
      {"checking", true, state::UpdaterOperation::Checking, false},
      {"downloading", true, std::nullopt, false},
      {"installing", true, std::nullopt, false},
      {"initializing", true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto holder = state::updater_status_new();
    {
      // The inner block releases the guard before the snapshot needs the same lock.
      auto guard = holder->lock().value();
      guard->phase = c.phase;
      if (c.with_package) guard->ready_package = package();
      guard->operation = c.operation;
    }
    EXPECT_EQ(snapshot_updater_status(*holder).installable, c.installable) << c.phase;
  }
}

// Three changes on one holder, each replacing the package and the error as a whole, so nothing
// from the step before may show through. The transient flag follows from the kind: true for
// offline, false for signature. An error with a package still counts as installable.
TEST(UpdaterStatus, JsonFormKeepsKeyOrderAndLeavesOutAbsentDetail) {
  auto holder = state::updater_status_new();
  record_updater_error(*holder, package(), error_detail(kinds::kOffline, "could not connect"));
  EXPECT_EQ(text_of(snapshot_updater_status(*holder)),
            R"({"phase":"error","readyPackage":{"version":"1.2.3","sizeBytes":42,"installerFormat":"pe"},)"
            R"("lastError":{"kind":"offline","transient":true,"detail":"could not connect"},"installable":true})");

  // Without a detail the key is absent, while readyPackage is written as null.
  record_updater_error(*holder, std::nullopt, error_detail(kinds::kSignature));
  EXPECT_EQ(text_of(snapshot_updater_status(*holder)),
            R"({"phase":"error","readyPackage":null,"lastError":{"kind":"signature","transient":false},)"
            R"("installable":false})");

  set_updater_status(*holder, "idle", package(), std::nullopt);
  EXPECT_EQ(text_of(snapshot_updater_status(*holder)),
            R"({"phase":"idle","readyPackage":{"version":"1.2.3","sizeBytes":42,"installerFormat":"pe"},)"
            R"("lastError":null,"installable":true})");
}

// Busy phases fall back to idle, but error stays, so ending an operation does not hide a failure
// that was just recorded. The package and the last error are kept in every case; only the slot and
// the phase change.
TEST(UpdaterStatus, EndingAnOperationFreesTheSlotAndRestsABusyPhase) {
  struct Case {
    const char* phase;
    const char* after;
  };
  // The operation is Checking throughout, so the resulting phase depends on the phase before and
  // not on the kind of operation.
  for (const Case c : {Case{"initializing", "idle"}, Case{"checking", "idle"}, Case{"downloading", "idle"},
                       Case{"installing", "idle"}, Case{"idle", "idle"}, Case{"error", "error"}}) {
    auto holder = state::updater_status_new();
    {
      auto guard = holder->lock().value();
      guard->phase = c.phase;
      guard->operation = state::UpdaterOperation::Checking;
      guard->ready_package = package();
      guard->last_error = error_detail(kinds::kCacheBusy);
    }
    end_updater_operation(*holder);
    // Taken only after end_updater_operation has returned, since that call works on the same
    // holder.
    auto guard = holder->lock().value();
    EXPECT_EQ(guard->phase, c.after) << c.phase;
    EXPECT_FALSE(guard->operation.has_value());
    EXPECT_TRUE(guard->ready_package.has_value());
    ASSERT_TRUE(guard->last_error.has_value());
    EXPECT_EQ(guard->last_error->kind, "cacheBusy");
  }
}

TEST(UpdaterStatus, PoisonedLockAnswersStateUnavailableAndChangesNothing) {
  auto holder = state::updater_status_new();
  set_updater_status(*holder, "idle", package(), std::nullopt);
  try {
    // The exception unwinds through the live guard, and that is what poisons the lock. A guard
    // released normally would leave it usable.
    auto guard = holder->lock().value();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(holder->is_poisoned());
  // A fixed answer: the package stored above is not reported, because state left by a failed
  // holder is not to be relied on.
  const auto fixed =
      R"({"phase":"error","readyPackage":null,"lastError":{"kind":"stateUnavailable","transient":false},)"
      R"("installable":false})";
  EXPECT_EQ(text_of(snapshot_updater_status(*holder)), fixed);
  // The three writers must return quietly on a poisoned lock, without throwing and without
  // clearing the poison.
  set_updater_status(*holder, "checking", std::nullopt, std::nullopt);
  record_updater_error(*holder, std::nullopt, error_detail(kinds::kOffline));
  end_updater_operation(*holder);
  EXPECT_EQ(text_of(snapshot_updater_status(*holder)), fixed);
  EXPECT_TRUE(holder->is_poisoned());
}

}  // namespace
}  // namespace tovemar::updater
