// The mail store command, its fence and dispatcher, the mailbox kinds and
// folder mirror chains, and the commands that share its locks.
#include "features/communications/mail_store.h"

#include <nlohmann/json.hpp>

#include "db/statements.h"
#include "features/communications/account_cleanup.h"
#include "features/communications/calendar_store_kinds.h"
#include "features/communications/draft_operations.h"
#include "features/communications/draft_retirement_journal.h"
#include "features/communications/email_items.h"
#include "features/communications/links.h"
#include "features/communications/mail_mirror.h"
#include "features/communications/pending_sends.h"
#include "db/active_database.h"
#include "json/json.h"
#include "session/token_commands.h"
#include "workspace_access/mail_epoch.h"
#include "workspace_access/workspace_guard.h"

namespace tovemar::communications {

// Runs JSON operations on the local mail mirror, and holds the commands that must take turns with
// them. An operation gets through only while its fence matches the current epoch and its scope
// holds; it is then dispatched by its "kind" string and answered together with a fence carrying
// the epoch as it stands afterwards. Folder contents arrive as a chain: "begin" opens an in-memory
// session, and each "page" must continue it exactly until the complete one prunes what the chain
// did not deliver. Epoch and sessions live in the lifecycle state, so callers hold its lock
// throughout.
TOVEMAR_RECORD_DEFINE(CommunicationsMailFence)

namespace {

using workspace_access::advance_mail_epoch;
using state::NativeWorkspaceScopeToken;

constexpr std::string_view kMarkRead =
    "UPDATE provider_email_items SET unread=0 WHERE provider_account_id=?1 AND provider_message_id=?2";
// Removes the mirrored row only; nothing here contacts the mail provider.
constexpr std::string_view kTrash =
    "DELETE FROM provider_email_items WHERE provider_account_id=?1 AND provider_message_id=?2";
constexpr std::string_view kMessageStored =
    "SELECT EXISTS(SELECT 1 FROM provider_email_items WHERE provider_account_id=?1 AND provider_message_id=?2)";
// Takes the row's own id, unlike the statements above, which find a message by the provider's id
// for it.
constexpr std::string_view kDeleteUndelivered = "DELETE FROM provider_email_items WHERE id=?1 AND provider_account_id=?2";
constexpr std::string_view kDraftsExist = "SELECT EXISTS(SELECT 1 FROM communications_email_drafts WHERE owner_id=?1)";

// The answer for malformed input and failed storage steps; scope_changed() below is for
// well-formed requests that no longer fit the current fence, mailbox or folder chain.
std::unexpected<std::string> unavailable() { return fail(std::string(kMailProviderUnavailable)); }
std::unexpected<std::string> scope_changed() { return fail(std::string(kMailScopeChanged)); }

// Null means the key is absent or `object` is not a JSON object; a key holding JSON null still
// gives a pointer, so callers check the type too. The pointer reaches into `object` and lives no
// longer than it.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// An empty string passes; only a missing key or another JSON type is refused.
Result<std::string> required_string(const nlohmann::json& operation, const char* key) {
  const auto* value = member(operation, key);
  if (value == nullptr || !value->is_string()) return unavailable();
  return value->get<std::string>();
}

// Goes through JSON text and back, so the value has exactly the form the record's serializer
// writes.
template <class T>
Result<json::Value> record_value(const T& record) {
  auto text = json::to_text(record);
  if (!text) return unavailable();
  auto value = json::parse(*text);
  if (!value) return unavailable();
  return std::move(*value);
}

// One list with the Google accounts first and the IMAP mailbox records after them.
Result<json::Value> accounts_kind(db::Connection& conn) {
  auto accounts = TRY(list_connected_provider_accounts(conn, kProviderGoogle));
  auto mailboxes = TRY(list_connected_provider_accounts(conn, kProviderImap));
  accounts.insert(accounts.end(), std::make_move_iterator(mailboxes.begin()),
                  std::make_move_iterator(mailboxes.end()));
  return record_value(accounts);
}

// Mirrors the mailbox given under "account". The epoch moves only when a mailbox with another
// provider id is stored: with "a" stored, ensuring "a" again keeps existing fences usable, while
// ensuring "b" makes them stale.
Result<json::Value> ensure_kind(db::DatabaseFileLifecycle& lifecycle, db::Connection& conn,
                                const nlohmann::json& operation) {
  const auto* account = member(operation, "account");
  if (account == nullptr) return unavailable();
  auto input = json::from_value<CommunicationsMailAccountMirrorInput>(*account);
  if (!input) return unavailable();
  const auto mailboxes = TRY(list_connected_provider_accounts(conn, kProviderImap));
  for (const auto& mailbox : mailboxes) {
    if (mailbox.provider_account_id != input->id) {
      // Done before the transaction, since the upsert purges the other mailbox: if the epoch
      // cannot move, nothing has been removed yet. One move is enough however many other mailboxes
      // are listed, hence the break.
      TRY_VOID(advance_mail_epoch(lifecycle));
      break;
    }
  }
  // The upsert works on its caller's transaction, so the purge of the other mailbox and the new
  // record are committed together.
  auto transaction = db::Transaction::begin(conn);
  if (!transaction) return unavailable();
  auto record = TRY(upsert_mail_mirror_account(conn, *input));
  if (!transaction->commit()) return unavailable();
  return record_value(record);
}

// Removes a mailbox by its local id, not by the provider's id that "ensure" takes.
Result<json::Value> purge_kind(db::DatabaseFileLifecycle& lifecycle, db::Connection& conn,
                               const nlohmann::json& operation) {
  const std::string local_id = TRY(required_string(operation, "localAccountId"));
  const auto kind = account_provider_kind(conn, local_id);
  if (!kind) return unavailable();
  // The outer result tells whether the lookup worked, the inner one whether the account has a
  // kind. A known kind other than IMAP is refused, so this path cannot remove a Google account; an
  // id without a kind goes on to the purge.
  if (*kind && **kind != kProviderImap) return scope_changed();
  // Moved before the purge, so work begun under an earlier fence is already refused by the time
  // the data goes.
  TRY_VOID(advance_mail_epoch(lifecycle));
  TRY_VOID(purge_provider_account(conn, local_id));
  return json::Value();
}

// Links a mirrored message to another entity. The input must name a stored IMAP mailbox by local
// id, have the matching provider and source kinds, and point to a message that is in the mirror.
Result<json::Value> link_kind(db::Connection& conn, const nlohmann::json& operation) {
  const auto* value = member(operation, "input");
  if (value == nullptr) return unavailable();
  auto input = json::from_value<CommunicationsSourceLinkCreateInput>(*value);
  if (!input) return unavailable();
  const auto mailboxes = TRY(list_connected_provider_accounts(conn, kProviderImap));
  const auto account = std::ranges::find_if(
      mailboxes, [&](const ConnectedProviderAccountRecord& a) { return a.id == input->provider_account_id; });
  if (account == mailboxes.end()) return scope_changed();
  if (input->provider_kind != kProviderImap || input->source_kind != "email") return scope_changed();
  {
    // The source item id is compared with the provider's message id. EXISTS always yields one row,
    // so a missing row is a storage failure, whereas a 0 in it means the message is not mirrored.
    // The block ends the statement before the link is written.
    auto stmt = conn.prepare(kMessageStored);
    if (!stmt || !stmt->bind_all(account->id, input->source_item_id)) return unavailable();
    const auto row = stmt->step();
    if (!row || !*row) return unavailable();
    if (stmt->column_i64(0) == 0) return scope_changed();
  }
  const auto counts = TRY(upsert_provider_entity_link(conn, *input));
  return record_value(counts);
}

// The session key of a folder chain: the mailbox's local id and the folder.
Result<std::pair<std::string, std::string>> chain_folder(const ConnectedProviderAccountRecord& account,
                                                         const nlohmann::json& operation) {
  std::string folder = TRY(required_string(operation, "folder"));
  if (folder != "inbox" && folder != "sent") return unavailable();
  // Braced initializers are evaluated left to right, so the key is built before `folder` is moved
  // from; swapping the two would build it from a moved-from string. Account "a1" with "inbox"
  // gives "a1:inbox".
  return std::pair{account.id + ":" + folder, std::move(folder)};
}

Result<json::Value> begin_kind(db::DatabaseFileLifecycle& lifecycle, const ConnectedProviderAccountRecord& account,
                               const nlohmann::json& operation) {
  const auto [key, folder] = TRY(chain_folder(account, operation));
  std::string chain = TRY(required_string(operation, "chain"));
  // Replaces any session of the same folder, including its cursor, revision and seen ids. Pages
  // still under way for the earlier chain then fail the chain check in page_kind. Stored messages
  // stay untouched until pages arrive.
  lifecycle.mail_page_sessions[key] = db::MailMirrorPageSession{std::nullopt, std::move(chain), std::nullopt, {}};
  return json::Value();
}

// Accepts JSON integers only: 5 passes, while 5.0 and "5" give none. An unsigned value above
// 9223372036854775807 is refused as well, because the conversion below would otherwise turn it
// into a negative number.
std::optional<std::int64_t> whole_i64(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_integer()) {
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return value->get<std::int64_t>();
  }
  return std::nullopt;
}

// Stores one page of a folder chain. Everything about the page is checked against the session
// first, then the messages are written in one transaction, and the session moves on only after the
// commit. A page refused on the way therefore leaves the session as it was.
Result<json::Value> page_kind(db::DatabaseFileLifecycle& lifecycle, db::Connection& conn,
                              const ConnectedProviderAccountRecord& account, const nlohmann::json& operation) {
  const auto [key, folder] = TRY(chain_folder(account, operation));
  const std::string chain = TRY(required_string(operation, "chain"));
  const auto session_it = lifecycle.mail_page_sessions.find(key);
  if (session_it == lifecycle.mail_page_sessions.end()) return scope_changed();
  db::MailMirrorPageSession& session = session_it->second;
  const nlohmann::json* page = member(operation, "page");
  static const nlohmann::json kEmpty = nlohmann::json::object();
  // A missing page is treated as an empty object and so fails at the revision check just below.
  // The empty object is static because `page` keeps pointing at it.
  if (page == nullptr || !page->is_object()) page = &kEmpty;
  const auto revision = whole_i64(member(*page, "accountRevision"));
  if (!revision) return unavailable();
  const auto* complete_value = member(*page, "complete");
  if (complete_value == nullptr || !complete_value->is_boolean()) return unavailable();
  const bool complete = complete_value->get<bool>();
  std::optional<std::string> next_cursor;
  // A null or non-string "nextCursor" counts as no further page.
  if (const auto* next = member(*page, "nextCursor"); next != nullptr && next->is_string()) {
    next_cursor = next->get<std::string>();
  }
  if (chain != session.chain) return scope_changed();
  const auto* cursor = member(operation, "cursor");
  // The request must carry the cursor the previous page announced. The first page has none; if it
  // announces "c2", the next request must carry "c2", and a repeat of the first page is refused.
  // An unset session cursor also differs from every string, so a cursor sent right after "begin"
  // fails too.
  if (cursor != nullptr && cursor->is_string()) {
    if (session.cursor != cursor->get<std::string>()) return scope_changed();
  } else if (session.cursor) {
    return scope_changed();
  }
  // The first stored page fixes the revision for the whole chain. A later page with another one
  // would mix two states of the mailbox, and the pruning at the end would rest on that mixture.
  if (session.account_revision && *session.account_revision != *revision) return scope_changed();
  // A page is either complete or names a next cursor: complete with "c3", or incomplete without a
  // cursor, is refused.
  if (complete != !next_cursor) return scope_changed();
  const auto* page_account = member(*page, "accountId");
  const auto* page_folder = member(*page, "folder");
  // Compared with the provider's id of the mailbox, not the local id that the session key is built
  // from.
  if (page_account == nullptr || !page_account->is_string() || *page_account != account.provider_account_id ||
      page_folder == nullptr || !page_folder->is_string() || *page_folder != folder) {
    return scope_changed();
  }
  const auto* messages = member(*page, "messages");
  if (messages == nullptr || !messages->is_array()) return unavailable();

  auto transaction = db::Transaction::begin(conn);
  if (!transaction) return unavailable();
  // A copy, so that ids from a page that fails halfway do not enter the session and later spare
  // rows from pruning.
  std::set<std::string> seen = session.seen_message_ids;
  for (const auto& message : *messages) {
    if (!message.is_object()) return unavailable();
    const auto message_revision = whole_i64(member(message, "accountRevision"));
    const auto* message_folder = member(message, "folder");
    // Both sides are optionals and the page's revision is known to be set, so a message without a
    // valid revision counts as different.
    if (message_revision != revision || message_folder == nullptr || !message_folder->is_string() ||
        *message_folder != folder) {
      return unavailable();
    }
    TRY_VOID(store_mirrored_mail_message(conn, account, json::Value(message), false));
    const auto* id = member(message, "id");
    if (id == nullptr || !id->is_string()) return unavailable();
    seen.insert(id->get<std::string>());
  }
  // Only a complete chain shows what the folder no longer holds. If its pages delivered m1, m2 and
  // m3 while m1 to m4 are stored, m4 is deleted. A complete chain without messages clears the
  // folder. The limit must cover the whole folder, as rows beyond it would escape the comparison.
  if (complete) {
    const auto stored = TRY(read_email_items(conn, account, folder, 0, std::numeric_limits<std::int64_t>::max()));
    for (const auto& item : stored) {
      if (seen.contains(item.provider_message_id)) continue;
      auto stmt = conn.prepare(kDeleteUndelivered);
      if (!stmt || !stmt->bind_all(item.id, account.id) || !stmt->run()) return unavailable();
    }
  }
  // Has to come before the session update: a session that moved on without its page stored would
  // refuse a repeat of that page and take its ids for delivered.
  if (!transaction->commit()) return unavailable();
  if (complete) {
    // Ends the chain and leaves `session` dangling, so it must not be used from here on. Another
    // page for this folder needs a new "begin".
    lifecycle.mail_page_sessions.erase(session_it);
  } else {
    session.seen_message_ids = std::move(seen);
    session.account_revision = revision;
    session.cursor = std::move(next_cursor);
  }
  // The answer is the start of the folder as now stored, up to the page limit, rather than just
  // the messages of this page.
  const auto items = TRY(read_email_items(conn, account, folder, 0, kMailStorePageItems));
  return record_value(items);
}

// A new pending kind has to be added here, or run_kind will not route it to the pending sends.
bool is_pending_kind(std::string_view kind) {
  return kind == "pendingPut" || kind == "pendingList" || kind == "pendingRemove" || kind == "pendingResult" ||
         kind == "pendingAcknowledge";
}

bool is_calendar_kind(std::string_view kind) {
  return kind == "calendarRead" || kind == "calendarWeek" || kind == "calendarDetail" || kind == "calendarOwned" ||
         kind == "calendarInput" || kind == "calendarRemove";
}

// The calendar kinds of the store, on the store's connection and behind its
// fence.
Result<json::Value> apply_calendar_store_kind(db::Connection& conn, std::string_view kind,
                                              const nlohmann::json& operation) {
  auto answer = run_calendar_store_kind(conn, kind, operation);
  // Whatever detail the calendar code reports is replaced by the one error.
  if (!answer) return unavailable();
  return std::move(*answer);
}

// Dispatches on "kind" and expects the fence to have been checked already. An unknown kind, or an
// operation that is not an object, is refused as unavailable.
Result<json::Value> run_kind(state::AppRuntimeState& runtime, db::DatabaseState& state, db::DatabaseFileLifecycle& lifecycle,
                             db::Connection& conn, const json::Value& operation_value) {
  const nlohmann::json& operation = operation_value.get();
  if (!operation.is_object()) return unavailable();
  const auto* kind_value = member(operation, "kind");
  if (kind_value == nullptr || !kind_value->is_string()) return unavailable();
  const std::string& kind = kind_value->get_ref<const std::string&>();
  if (kind == "accounts") return accounts_kind(conn);
  if (kind == "ensure") return ensure_kind(lifecycle, conn, operation);
  if (kind == "purge") return purge_kind(lifecycle, conn, operation);
  if (kind == "link") return link_kind(conn, operation);
  if (is_pending_kind(kind)) return apply_pending_send_operation(state, conn, operation_value, false);
  if (is_calendar_kind(kind)) return apply_calendar_store_kind(conn, kind, operation);
  if (is_draft_operation_kind(kind)) {
    return apply_draft_operation(runtime, state, conn, lifecycle, kind, operation_value);
  }
  if (kind == "draftDetach") return detach_draft_account(state, lifecycle, operation_value);
  // These kinds work on one stored mailbox, so the account is resolved once for all of them, and
  // an id that cannot be resolved stops the operation before anything is written.
  if (kind == "detail" || kind == "read" || kind == "trash" || kind == "begin" || kind == "page") {
    const std::string account_id = TRY(required_string(operation, "accountId"));
    const auto account = TRY(find_imap_account(conn, account_id));
    if (kind == "detail") {
      const auto* message = member(operation, "message");
      // Stored through the same function as page messages, but with the last argument true where
      // page_kind passes false. An absent "message" is handed on as an empty value for that
      // function to judge.
      TRY_VOID(store_mirrored_mail_message(conn, account, message ? json::Value(*message) : json::Value(), true));
      return json::Value();
    }
    if (kind == "read" || kind == "trash") {
      const std::string message_id = TRY(required_string(operation, "messageId"));
      // The row is found by the mailbox's local id together with the provider's message id, so the
      // same message id under another account is not touched.
      TRY_VOID(db::execute(conn, kind == "read" ? kMarkRead : kTrash, db::fixed{kMailProviderUnavailable}, account.id,
                           message_id));
      return json::Value();
    }
    if (kind == "begin") return begin_kind(lifecycle, account, operation);
    return page_kind(lifecycle, conn, account, operation);
  }
  return unavailable();
}

// The user id "local" stands for nobody being signed in.
bool signed_out(db::DatabaseState& state) { return session::current_user_id(state) == "local"; }

}  // namespace

Result<json::Value> apply_mail_store_operation(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                               db::DatabaseFileLifecycle& lifecycle,
                                               const CommunicationsMailFence& fence, const json::Value& operation) {
  // Checked before the database is opened. The epoch catches work from before an account change or
  // a new selection; the scope check catches a workspace or session that has changed without the
  // epoch moving.
  if (fence.epoch != lifecycle.mail_epoch || !workspace_access::scope_holds(runtime, state, lifecycle, fence.scope)) {
    return scope_changed();
  }
  auto conn = TRY(db::open_active_database(state));
  json::Value value = TRY(run_kind(runtime, state, lifecycle, conn, operation));
  // Reads the epoch after the kind has run, because "ensure" and "purge" can move it. Callers must
  // go on with this fence: if they sent epoch 7 and the operation moved it, a further request with
  // 7 is refused.
  const CommunicationsMailFence answered{fence.scope, lifecycle.mail_epoch};
  json::Value fence_value = TRY(record_value(answered));
  nlohmann::json out = nlohmann::json::object();
  out["fence"] = std::move(fence_value.get());
  out["value"] = std::move(value.get());
  return json::Value(std::move(out));
}

Result<json::Value> communications_mail_store(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                              const CommunicationsMailFence& fence, const json::Value& operation) {
  if (signed_out(state)) return fail(std::string(kSignInRequired));
  // The lifecycle lock comes first and the auth commit guard second, as in the other commands here
  // that take both; the reverse order elsewhere could deadlock two threads. Both are held until
  // the return, so the epoch cannot move between the fence check and the write.
  auto lifecycle = state.lifecycle->lock();
  if (!lifecycle) return scope_changed();
  auto guard = runtime.auth_commit_guard.lock();
  if (!guard) return scope_changed();
  return apply_mail_store_operation(runtime, state, **lifecycle, fence, operation);
}

Result<CommunicationsMailFence> communications_mail_select(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                                           const NativeWorkspaceScopeToken& scope) {
  if (signed_out(state)) return fail(std::string(kSignInRequired));
  auto lifecycle = state.lifecycle->lock();
  if (!lifecycle) return scope_changed();
  auto guard = runtime.auth_commit_guard.lock();
  if (!guard) return scope_changed();
  // Checked before the epoch moves, so a request with an outdated scope cannot make the fences of
  // the current one stale.
  if (!workspace_access::scope_holds(runtime, state, **lifecycle, scope)) return scope_changed();
  TRY_VOID(advance_mail_epoch(**lifecycle));
  return CommunicationsMailFence{scope, (**lifecycle).mail_epoch};
}

// Takes no fence and works for either provider kind. With no id given it picks the first Google
// account listed, so it relies on that list's order.
Status communications_account_disconnect(db::DatabaseState& state, const std::optional<std::string>& account_id) {
  if (signed_out(state)) return {};
  auto lifecycle = state.lifecycle->lock();
  if (!lifecycle) return scope_changed();
  auto conn = TRY(db::open_active_database(state));
  std::string id;
  if (account_id) {
    id = *account_id;
  } else {
    const auto accounts = TRY(list_connected_provider_accounts(conn, kProviderGoogle));
    if (accounts.empty()) return {};
    id = accounts.front().id;
  }
  // Comes after the early returns, so a call with nothing to remove leaves existing fences valid.
  TRY_VOID(advance_mail_epoch(**lifecycle));
  // Must be read before the purge, which removes the account it is looked up from; the token cache
  // decision below still needs it.
  const auto kind = account_provider_kind(conn, id);
  if (!kind) return fail(provider_unavailable_detail(kind.error()));
  TRY_VOID(purge_provider_account(conn, id));
  // The cached token belongs to Google access, so removing a mailbox, or an id without a kind,
  // leaves it in place.
  if (*kind == kProviderGoogle) TRY_VOID(db::clear_provider_token_cache(state));
  return {};
}

Result<ConnectedProviderAccountRecord> communications_account_ensure_mail_mirror(
    db::DatabaseState& state, const CommunicationsMailAccountMirrorInput& input, const CommunicationsMailFence& fence,
    state::AppRuntimeState& runtime) {
  if (signed_out(state)) return fail(std::string(kSignInRequired));
  auto lifecycle = state.lifecycle->lock();
  if (!lifecycle) return scope_changed();
  auto guard = runtime.auth_commit_guard.lock();
  if (!guard) return scope_changed();
  nlohmann::json account = nlohmann::json::object();
  // Built as a store operation so that the fence check, epoch move and transaction are those of
  // the "ensure" kind. A missing display name is passed as JSON null.
  nlohmann::json operation = {{"kind", "ensure"},
                              {"account",
                               {{"id", input.id},
                                {"email", input.email},
                                {"displayName", input.display_name ? nlohmann::json(*input.display_name) : nullptr},
                                {"status", input.status}}}};
  const auto answer = TRY(apply_mail_store_operation(runtime, state, **lifecycle, fence, json::Value(operation)));
  // Only the record is returned and the answered fence is dropped. If the call replaced another
  // mailbox, the epoch has moved and the fence the caller passed in no longer matches.
  const auto* value = member(answer.get(), "value");
  if (value == nullptr) return unavailable();
  auto record = json::from_value<ConnectedProviderAccountRecord>(*value);
  if (!record) return unavailable();
  return std::move(*record);
}

// Answers for the user id in the stored tokens, which must also be the user the lifecycle state is
// bound to; otherwise the drafts of one user could be reported to another.
Result<bool> communications_email_drafts_exist(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                               const NativeWorkspaceScopeToken& scope) {
  auto lifecycle = state.lifecycle->lock();
  if (!lifecycle) return scope_changed();
  auto guard = runtime.auth_commit_guard.lock();
  if (!guard) return scope_changed();
  if (!workspace_access::scope_holds(runtime, state, **lifecycle, scope)) return scope_changed();
  const auto session = TRY(session::auth_load_tokens(state));
  if (!session || !session->user_id) return scope_changed();
  const std::string& owner = *session->user_id;
  if ((**lifecycle).bound_account_user_id != owner) return scope_changed();
  // Looked up in the app data directory before the database is opened, so a pending retirement
  // gives its own error instead of a yes or no about drafts it may concern.
  if (TRY(read_draft_retirement_record(state.app_data_dir, owner))) {
    return fail(std::string(kMailDraftRetirementPending));
  }
  auto conn = TRY(db::open_active_database(state));
  auto stmt = conn.prepare(kDraftsExist);
  if (!stmt || !stmt->bind_all(owner)) return fail("mail_draft_storage_failed");
  const auto row = stmt->step();
  // As EXISTS always yields a row, a missing one is reported as a storage failure and not as "no
  // drafts".
  if (!row || !*row) return fail("mail_draft_storage_failed");
  return stmt->column_i64(0) != 0;
}

}  // namespace tovemar::communications
