// Links from e-mails and events of a connected account to tasks and notes,
// and the counts the interface shows on an item.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "db/database_state.h"
#include "db/sqlite.h"
#include "json/traits.h"
#include "util/result.h"

namespace tovemar::communications {

inline constexpr std::string_view kLinksFailed = "communications.links.failed";
// Followed directly by the database's text.
inline constexpr std::string_view kLinksFailedDetail = "communications.links.failed:";

struct CommunicationsSourceLinkCreateInput {
  std::string provider_account_id;
  std::string provider_kind;
  std::string source_kind;
  std::string source_item_id;
  std::string target_kind;
  std::string target_id;
  std::string target_workspace_id;
  std::string target_visibility;
  std::string origin;
};
TOVEMAR_RECORD(CommunicationsSourceLinkCreateInput,
               field("providerAccountId", &CommunicationsSourceLinkCreateInput::provider_account_id),
               field("providerKind", &CommunicationsSourceLinkCreateInput::provider_kind),
               field("sourceKind", &CommunicationsSourceLinkCreateInput::source_kind),
               field("sourceItemId", &CommunicationsSourceLinkCreateInput::source_item_id),
               field("targetKind", &CommunicationsSourceLinkCreateInput::target_kind),
               field("targetId", &CommunicationsSourceLinkCreateInput::target_id),
               field("targetWorkspaceId", &CommunicationsSourceLinkCreateInput::target_workspace_id),
               field("targetVisibility", &CommunicationsSourceLinkCreateInput::target_visibility),
               field("origin", &CommunicationsSourceLinkCreateInput::origin))
TOVEMAR_RECORD_DECLARE(CommunicationsSourceLinkCreateInput)

struct CommunicationsSourceLinkCountInput {
  std::string provider_account_id;
  std::string provider_kind;  // required, not used
  std::string source_kind;
  std::string source_item_id;
};
TOVEMAR_RECORD(CommunicationsSourceLinkCountInput,
               field("providerAccountId", &CommunicationsSourceLinkCountInput::provider_account_id),
               field("providerKind", &CommunicationsSourceLinkCountInput::provider_kind),
               field("sourceKind", &CommunicationsSourceLinkCountInput::source_kind),
               field("sourceItemId", &CommunicationsSourceLinkCountInput::source_item_id))
TOVEMAR_RECORD_DECLARE(CommunicationsSourceLinkCountInput)

struct CommunicationsSourceLinkCounts {
  std::int64_t task_count = 0;
  std::int64_t note_count = 0;
  bool has_any = false;
  friend bool operator==(const CommunicationsSourceLinkCounts&, const CommunicationsSourceLinkCounts&) = default;
};
TOVEMAR_RECORD(CommunicationsSourceLinkCounts, field("taskCount", &CommunicationsSourceLinkCounts::task_count),
               field("noteCount", &CommunicationsSourceLinkCounts::note_count),
               field("hasAny", &CommunicationsSourceLinkCounts::has_any))
TOVEMAR_RECORD_DECLARE(CommunicationsSourceLinkCounts)

// Records the link (the same source and target again keeps the first id and
// time and takes the new kind, workspace, visibility and origin), then
// counts its source's links. Failures: "communications.links.failed:" and
// the database's text.
Result<CommunicationsSourceLinkCounts> upsert_provider_entity_link(db::Connection& conn,
                                                                   const CommunicationsSourceLinkCreateInput& input);

// Links of the source whose target kind is exactly "task" or "note".
Result<CommunicationsSourceLinkCounts> count_source_links(db::Connection& conn, std::string_view account_id,
                                                          std::string_view source_kind,
                                                          std::string_view source_item_id);

// The commands. Links of mail-mirror accounts go through the mail store:
// "imap" (even signed out), an unknown account or one that is not Google
// answer "mail_scope_changed".
Result<CommunicationsSourceLinkCounts> communications_link_create(db::DatabaseState& state,
                                                                  const CommunicationsSourceLinkCreateInput& input);
Result<CommunicationsSourceLinkCounts> communications_link_counts_get(db::DatabaseState& state,
                                                                      const CommunicationsSourceLinkCountInput& input);

}  // namespace tovemar::communications
