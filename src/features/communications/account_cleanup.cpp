// The account clean-up.
#include "features/communications/account_cleanup.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "features/communications/draft_records.h"
#include "features/communications/drafts_store.h"
#include "features/communications/pending_sends.h"
#include "features/communications/provider_accounts.h"
#include "db/settings.h"
#include "json/json.h"

namespace tovemar::communications {

namespace {

// Finds the mailbox id under which an IMAP account's drafts are filed. Other kinds give no row,
// and so keep no pending sends.
constexpr std::string_view kMailboxId =
    "SELECT provider_account_id FROM connected_provider_accounts WHERE id=?1 AND provider_kind='imap'";
// Takes the mailbox id, not the account row's id. DISTINCT makes an owner with several frozen
// drafts appear once, so each list is handled once.
constexpr std::string_view kFrozenOwners =
    "SELECT DISTINCT owner_id, backend_origin FROM communications_email_drafts\n"
    " WHERE account_id=?1 AND pending_json IS NOT NULL";
// The prefix is compared character for character: LIKE would fold case and
// read "_" and "%" in an account id as wildcards.
constexpr std::string_view kDeletePendingLists =
    "DELETE FROM settings WHERE substr(key, 1, length(?1)) = ?1";
// Run in this order with the account id as the only parameter. The account row goes last, after
// the rows that refer to it.
constexpr std::string_view kDeleteRows[] = {
    "DELETE FROM provider_sync_state WHERE provider_account_id=?1",
    "DELETE FROM provider_email_items WHERE provider_account_id=?1",
    "DELETE FROM provider_calendar_events WHERE provider_account_id=?1",
    "DELETE FROM provider_entity_links WHERE provider_account_id=?1",
    "DELETE FROM provider_account_secrets WHERE provider_account_id=?1",
    "DELETE FROM connected_provider_accounts WHERE id=?1",
};

// Gives the failures around pending sends one fixed text, whereas the row deletions in purge_steps
// report the database's detail.
std::unexpected<std::string> pending_failed() { return fail(std::string(kMailPendingStorageFailed)); }

// The pending-send lists to write back: only the entries of frozen drafts.
Result<std::vector<std::pair<std::string, std::string>>> kept_pending_lists(db::Connection& conn,
                                                                            std::string_view account_id) {
  std::vector<std::pair<std::string, std::string>> kept;
  std::optional<std::string> mailbox_id;
  {
    auto stmt = conn.prepare(kMailboxId);
    if (!stmt || !stmt->bind_all(account_id)) return pending_failed();
    const auto row = stmt->step();
    if (!row) return pending_failed();
    // No IMAP row means nothing to keep, so the purge then drops each list under the account's
    // prefix.
    if (!*row) return kept;
    mailbox_id = stmt->column_text(0);
  }
  std::vector<std::pair<std::string, std::string>> owners;
  {
    auto stmt = conn.prepare(kFrozenOwners);
    if (!stmt || !stmt->bind_all(*mailbox_id)) return pending_failed();
    while (true) {
      const auto row = stmt->step();
      if (!row) return pending_failed();
      if (!*row) break;
      // SQLite would turn NULL or a number into some text, and the key built from it could miss
      // the real list. Failing here stops the purge before anything is deleted.
      if (stmt->column_type(0) != db::ColumnType::Text || stmt->column_type(1) != db::ColumnType::Text) {
        return pending_failed();
      }
      owners.emplace_back(stmt->column_text(0), stmt->column_text(1));
    }
  }
  for (const auto& [owner, origin] : owners) {
    // The key uses the account row's id, while the drafts and the entries inside the list use the
    // mailbox id.
    auto key = pending_send_settings_key(account_id, owner, origin);
    if (!key) return pending_failed();
    const auto stored = TRY(db::settings_get(conn, *key));
    if (!stored) continue;
    const auto frozen = TRY(read_draft_pending_states(conn, owner, origin, *mailbox_id));
    auto list = json::from_text<std::vector<CommunicationsPendingSend>>(*stored);
    // A list that cannot be parsed fails the purge, so its entries are not silently lost.
    if (!list) return pending_failed();
    // An entry stays only if it belongs to this mailbox and its request id is among the frozen
    // drafts. With requests A and B stored and only A frozen, A alone is written back.
    std::erase_if(*list, [&](const CommunicationsPendingSend& entry) {
      return entry.account_id != *mailbox_id || !frozen.contains(entry.client_request_id);
    });
    // Nothing left to keep: the key is not written back and stays deleted.
    if (list->empty()) continue;
    auto text = json::to_text(*list);
    if (!text) return pending_failed();
    kept.emplace_back(std::move(*key), std::move(*text));
  }
  return kept;
}

Status purge_steps(db::Connection& conn, std::string_view account_id) {
  // Must run first: the steps below delete both the lists and the account row that it reads.
  const auto kept = TRY(kept_pending_lists(conn, account_id));
  {
    // The closing colon keeps account "a1" from also matching the keys of "a10".
    const std::string prefix = std::string(kPendingSendKeyPrefix) + std::string(account_id) + ":";
    auto stmt = conn.prepare(kDeletePendingLists);
    if (!stmt || !stmt->bind_all(prefix) || !stmt->run()) return pending_failed();
  }
  // Follows the prefix delete, which would otherwise remove the restored lists too.
  for (const auto& [key, text] : kept) TRY_VOID(db::settings_set(conn, key, text));
  for (const auto sql : kDeleteRows) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return fail(provider_unavailable_detail(stmt.error()));
    if (auto bound = stmt->bind_all(account_id); !bound) return fail(provider_unavailable_detail(bound.error()));
    if (auto ran = stmt->run(); !ran) return fail(provider_unavailable_detail(ran.error()));
  }
  return {};
}

}  // namespace

Status purge_provider_account(db::Connection& conn, std::string_view account_id) {
  // SQLite does not nest BEGIN, so inside an open transaction the steps run directly and the
  // commit is left to the caller.
  if (conn.in_transaction()) return purge_steps(conn, account_id);
  auto transaction = db::Transaction::begin(conn);
  if (!transaction) return fail(provider_unavailable_detail(transaction.error()));
  // A failure returns before the commit, and the transaction object rolls back as it goes out of
  // scope.
  TRY_VOID(purge_steps(conn, account_id));
  if (auto committed = transaction->commit(); !committed) return fail(provider_unavailable_detail(committed.error()));
  return {};
}

}  // namespace tovemar::communications
