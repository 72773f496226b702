// The state every sync test starts from: a per-user database bound to the
// account "u1", the server workspace kWsA in its catalogue as accessible,
// sync enabled with kWsA active, a stored session whose base URL is the
// loopback fake backend, and helpers to queue mutations and run cycles.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "db/sqlite.h"
#include "session/token_store.h"
#include "support/temp_dir.h"
#include "sync/fake_sync_backend.h"
#include "sync/outbox_store.h"
#include "sync/run_result.h"

namespace tovemar::testing {

inline constexpr const char* kSyncWsA = "0b7f5c2e-1d2a-4f3e-9a8b-7c6d5e4f3a2b";
inline constexpr const char* kSyncWsB = "7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";

// The n-th fixed UUID ("00000000-0000-4000-8000-0000000000nn").
std::string uuid_n(int n);

class SyncFixture : public ::testing::Test {
 public:
  SyncFixture();
  ~SyncFixture() override;

  void catalog(const std::string& workspace_id, const std::string& access_state = "accessible");
  void set_setting(const std::string& key, const std::string& value);
  void store_session(std::optional<session::TokenStoreRecord> record);
  session::TokenStoreRecord session_record() const;

  // Queues through the enqueue command (no expected scope: the active
  // workspace). `created_at` when given is written into the row afterwards.
  sync::OutboxMutationRecord enqueue(const std::string& mutation_id, const std::string& entity = "task",
                                     const std::string& op = "create", const std::string& entity_id = "",
                                     const std::string& payload = "{\"title\":\"x\"}",
                                     std::optional<std::int64_t> created_at = std::nullopt);
  // Writes a row as it is, any status.
  void plant_row(const std::string& mutation_id, const std::string& workspace_id, const std::string& status,
                 std::int64_t created_at = 1, const std::string& entity = "task", const std::string& op = "create",
                 const std::string& payload = "{\"title\":\"x\"}");
  void complete_bootstrap(const std::string& workspace_id = kSyncWsA);

  sync::SyncRunResult run(bool manual_retry = false, std::optional<std::string> backend = std::nullopt);
  std::int64_t count(const std::string& sql);
  std::optional<std::string> value(const std::string& sql);

  TempDir dir;
  std::filesystem::path local_file;
  std::filesystem::path user_file;
  std::unique_ptr<db::DatabaseState> state;
  state::AppRuntimeState runtime;
  db::Connection conn;
  FakeSyncBackend backend;
};

}  // namespace tovemar::testing
