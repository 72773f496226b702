// Provider sync state: when each mail folder or calendar week of an account
// was last fetched, until when that copy is fresh, and the provider's page
// token of the next page of a folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "features/communications/provider_accounts.h"
#include "db/sqlite.h"
#include "util/result.h"

namespace tovemar::communications {

inline constexpr std::string_view kScopeEmailFolder = "email_folder";
inline constexpr std::string_view kScopeCalendarWeek = "calendar_week";
// A fetched scope is fresh for five minutes.
inline constexpr std::int64_t kSyncFreshForMs = 300'000;

struct ProviderSyncState {
  std::optional<std::string> next_cursor;
  std::optional<std::int64_t> synced_at;
  std::optional<std::int64_t> stale_after;
  friend bool operator==(const ProviderSyncState&, const ProviderSyncState&) = default;
};

// The row of that account and scope (compared exactly); none when there is
// none. Failures: "communications.account.providerUnavailable:" and the
// database's text.
Result<std::optional<ProviderSyncState>> read_provider_sync_state(db::Connection& conn, std::string_view account_id,
                                                                  std::string_view scope_kind,
                                                                  std::string_view scope_value);

// Inserts or replaces the scope's row (its id kept on a conflict), with no
// error fields and updated_at from the clock.
Status upsert_provider_sync_state(db::Connection& conn, std::string_view account_id, std::string_view scope_kind,
                                  std::string_view scope_value, const std::optional<std::string>& next_cursor,
                                  std::int64_t synced_at, std::int64_t stale_after, const Clock& clock = {});

// Stale: no row, never synced, or stale_after reached. A row synced without
// stale_after is never stale.
Result<bool> sync_state_needs_refresh(db::Connection& conn, std::string_view account_id, std::string_view scope_kind,
                                      std::string_view scope_value, const Clock& clock = {});

}  // namespace tovemar::communications
