// Draft operations and the draft send handshake.
#include "features/communications/draft_operations.h"

#include <algorithm>
#include <limits>
#include <set>
#include <variant>

#include <nlohmann/json.hpp>

#include "features/communications/draft_records.h"
#include "features/communications/draft_retirement_journal.h"
#include "features/communications/drafts_store.h"
#include "features/communications/pending_sends.h"
#include "features/communications/provider_accounts.h"
#include "db/settings.h"
#include "json/json.h"
#include "session/token_commands.h"
#include "util/ids.h"
#include "util/text.h"
#include "workspace_access/operation_token.h"

namespace tovemar::communications {

namespace {

using Json = nlohmann::json;

// Bounds unsigned JSON integers before they are made signed, and guards the addition in
// repeated_freeze.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// The result converts to a failed Result of whatever value type the calling function returns, so
// these helpers can be returned from all of them.
std::unexpected<std::string> error(std::string_view code) { return fail(std::string(code)); }
std::unexpected<std::string> invalid() { return error(kMailDraftInvalid); }
std::unexpected<std::string> storage_failed() { return error(kMailDraftStorageFailed); }
std::unexpected<std::string> locked() { return error(kMailDraftLocked); }
std::unexpected<std::string> conflict() { return error(kMailDraftConflict); }
std::unexpected<std::string> scope_changed() { return error(kMailScopeChanged); }
std::unexpected<std::string> provider_unavailable() { return error("mail_provider_unavailable"); }

// An operation that is not an object reads as one without fields. The pointer refers into the
// given JSON and must not outlive it.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// An empty string is treated like a missing field, so callers need one check for both.
const std::string* non_empty_text(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) return nullptr;
  return &value->get_ref<const std::string&>();
}

// Ids are compared as plain text here, so upper-case hex digits are refused; otherwise one UUID
// could appear under two spellings and fail to match itself.
bool is_canonical_uuid(std::string_view s) {
  return ids::is_uuid_text(s) && std::none_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'F'; });
}

Result<std::string> require_canonical_uuid_field(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string() || !is_canonical_uuid(value->get_ref<const std::string&>())) {
    return invalid();
  }
  return value->get<std::string>();
}

// The JSON library keeps large non-negative integers as unsigned. 9223372036854775808 would turn
// negative in the conversion, so it gives none, and so does 1.0, which is a floating-point value.
std::optional<std::int64_t> i64_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(kI64Max)) {
    return std::nullopt;
  }
  return value->get<std::int64_t>();
}

// The form is the account id, a colon, then 1 to 512 letters, digits, hyphens or underscores. For
// account "acc1", "acc1:AB_9" passes; "acc1:" has nothing after the colon, and "acc12:x" fails
// because the character after the prefix is '2'.
bool valid_reply_source(std::string_view source, std::string_view account_id) {
  if (!source.starts_with(account_id) || source.size() <= account_id.size() || source[account_id.size()] != ':') {
    return false;
  }
  const std::string_view rest = source.substr(account_id.size() + 1);
  if (rest.empty() || rest.size() > 512) return false;
  return std::all_of(rest.begin(), rest.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The mode and the reply source must agree: a reply needs a source that belongs to this account,
// and a compose draft must have none. Any other mode is refused.
bool validate_draft_snapshot(const Snapshot& snapshot, std::string_view account_id) {
  if (snapshot.mode == "reply") {
    if (!snapshot.reply_source_id || !valid_reply_source(*snapshot.reply_source_id, account_id)) return false;
  } else if (snapshot.mode == "compose") {
    if (snapshot.reply_source_id) return false;
  } else {
    return false;
  }
  // The lengths count UTF-16 units, not bytes, so a character outside the basic plane, such as
  // most emoji, counts as two.
  if (text::utf16_length(snapshot.to) > 16384 || text::utf16_length(snapshot.subject) > 998 ||
      text::utf16_length(snapshot.body) > 100000) {
    return false;
  }
  // The recipient list may be absent while a draft is being written, but freeze refuses a draft
  // without it. When present it holds 1 to 50 entries; since they must be ASCII, the 320-byte
  // limit is also a character limit.
  if (snapshot.normalized_to) {
    const auto& list = *snapshot.normalized_to;
    if (list.empty() || list.size() > 50) return false;
    for (const auto& entry : list) {
      if (entry.size() > 320) return false;
      if (std::any_of(entry.begin(), entry.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7F; })) {
        return false;
      }
    }
  }
  return true;
}

// What every kind shares once the scope checks passed.
struct Context {
  // These are references to the caller's objects, so a Context must not outlive the call that
  // built it. The scope is a copy that check_scope has already compared with the stored state.
  state::AppRuntimeState& runtime;
  db::DatabaseState& state;
  db::Connection& conn;
  const Json& operation;
  DraftScope scope;
};

// Establishes that the operation still describes the present sign-in, backend, workspace and
// mailbox. A required text field that is missing or empty answers "mail_provider_unavailable",
// while one that disagrees with the stored state answers scope changed. The returned scope, not
// the raw operation, is what later steps use for the account and its revision.
Result<DraftScope> check_scope(state::AppRuntimeState& runtime, db::DatabaseState& state, db::Connection& conn,
                               db::DatabaseFileLifecycle& lifecycle, const Json& operation) {
  const auto session = TRY(session::auth_load_tokens(state));
  if (!session || !session->user_id) return scope_changed();
  const std::string& owner = *session->user_id;
  // The database file must be bound to the signed-in user, or one user's drafts could be handled
  // under another's session.
  if (lifecycle.bound_account_user_id != owner) return scope_changed();
  const auto retirement = TRY(read_draft_retirement_record(state.app_data_dir, owner));
  // Only a record covering the whole owner stops the operation here; another kind of retirement
  // record lets it go on.
  if (retirement && std::holds_alternative<OwnerWide>(*retirement)) return error(kMailDraftRetirementPending);

  const std::string* base_url = non_empty_text(operation, "backendBaseUrl");
  if (base_url == nullptr) return provider_unavailable();
  // Both sides are normalised before they are compared, and text that normalises to nothing is
  // refused.
  const std::string origin = normalize_backend_origin(*base_url);
  if (origin.empty()) return scope_changed();
  if (!session->api_base_url || normalize_backend_origin(*session->api_base_url) != origin) return scope_changed();

  const std::string* workspace_id = non_empty_text(operation, "workspaceId");
  if (workspace_id == nullptr) return provider_unavailable();
  const auto active_setting = TRY(db::settings_get(conn, "active_workspace_id"));
  std::string active = active_setting ? text::trimmed(*active_setting) : std::string();
  // A missing or blank setting stands for the workspace "default", so an operation that names
  // "default" matches it.
  if (active.empty()) active = "default";
  if (active != *workspace_id) return scope_changed();
  // The token is captured and tested at once and then dropped. It serves to show that this
  // workspace can yield a current token now.
  const auto token = workspace_access::capture_operation_token(state, conn, lifecycle, *workspace_id);
  if (!token || !workspace_access::operation_token_is_current(state, conn, lifecycle, *token)) return scope_changed();

  const std::string* account_id = non_empty_text(operation, "accountId");
  if (account_id == nullptr) return provider_unavailable();
  const auto mailboxes = TRY(list_connected_provider_accounts(conn, kProviderImap));
  const auto mailbox = std::ranges::find_if(
      mailboxes, [&](const ConnectedProviderAccountRecord& a) { return a.provider_account_id == *account_id; });
  // The account id in the operation is the provider's account id, not the local row id, and the
  // mailbox must be connected as well as present.
  if (mailbox == mailboxes.end() || mailbox->status != kStatusConnected) return scope_changed();

  // The in-memory mail status must come from this owner, this backend and this sign-in. The
  // generation comparison refuses a status left from an earlier session even when the owner and
  // backend are the same.
  const auto& status = lifecycle.mail_status;
  if (!status || status->owner_id != owner || normalize_backend_origin(status->backend_origin) != origin ||
      status->auth_session_generation != runtime.auth_session_generation.load()) {
    return scope_changed();
  }
  const auto revision = status->account_revisions.find(*account_id);
  if (revision == status->account_revisions.end()) return scope_changed();
  // The operation need not state a revision. If it gives one, it must equal the known revision;
  // the scope takes the known one in both cases.
  if (const auto given = i64_member(operation, "accountRevision"); given && *given != revision->second) {
    return scope_changed();
  }
  return DraftScope{owner, origin, *workspace_id, *account_id, revision->second};
}

// The pending-send list through its engine, on the draft's connection and
// inside the draft's transaction.
Result<Json> pending(Context& ctx, Json operation, bool skip_created_at_window = false) {
  // The account and backend are overwritten from the checked scope, so the pending-send step works
  // on the same account as the draft whatever its caller put in.
  operation["accountId"] = ctx.scope.account_id;
  operation["backendBaseUrl"] = ctx.scope.backend_origin;
  auto answer = TRY(apply_pending_send_operation(ctx.state, ctx.conn, json::Value(std::move(operation)),
                                                 skip_created_at_window));
  return std::move(answer.get());
}

// Reads the list and searches it by request id. An absent entry is a success holding an empty
// optional, which callers must tell apart from a failed read.
Result<std::optional<CommunicationsPendingSend>> find_pending_send(Context& ctx, const std::string& id) {
  const Json list = TRY(pending(ctx, {{"kind", "pendingList"}}));
  auto entries = json::from_value<std::vector<CommunicationsPendingSend>>(list);
  if (!list.is_array() || !entries) return invalid();
  for (auto& entry : *entries) {
    if (entry.client_request_id == id) return std::optional(std::move(entry));
  }
  return std::optional<CommunicationsPendingSend>();
}

Json result_json(const CommunicationsPendingResult& result) { return pending_result_to_value(result).get(); }

// The request id alone is not enough. freeze writes the same creation time to the entry and to the
// frozen draft, so a different time means the entry belongs to another send.
bool pending_send_belongs(const CommunicationsPendingSend& entry, const Frozen& frozen) {
  return entry.account_id == frozen.request.account_id && entry.created_at == frozen.created_at;
}

bool send_requests_equal(const SendRequest& a, const SendRequest& b) { return a == b; }

// The sent_copy value is left out, because finalize compares it separately by a looser rule.
bool receipts_match(const DraftReceipt& a, const DraftReceipt& b) {
  return a.account_id == b.account_id && a.client_request_id == b.client_request_id && a.state == b.state &&
         a.accepted_count == b.accepted_count && a.rejected_count == b.rejected_count &&
         a.rejected_recipient_indexes == b.rejected_recipient_indexes && a.created_at == b.created_at;
}

// draftAcknowledgeReceipt refuses such a result, so the draft stays until a copy state other than
// None is recorded.
bool delivered_without_copy(const CommunicationsPendingResult& r) {
  return (r.state == CommunicationsPendingState::Accepted || r.state == CommunicationsPendingState::Partial) &&
         r.sent_copy == CommunicationsPendingCopy::None;
}

// Checks a receipt against the request it claims to answer, counting to and cc together. With 3
// recipients, a Partial receipt of 2 accepted and 1 rejected with index 2 fits; index 3 is out of
// range. An Uncertain receipt may account for fewer recipients than there are, but not for more.
bool receipt_fits_request(const DraftReceipt& receipt, const Frozen& frozen) {
  const std::uint64_t n = frozen.request.to.size() + frozen.request.cc.size();
  if (receipt.account_id != frozen.request.account_id || receipt.client_request_id != frozen.request.client_request_id) {
    return false;
  }
  const std::uint64_t accepted = receipt.accepted_count;
  const std::uint64_t rejected = receipt.rejected_count;
  switch (receipt.state) {
    case CommunicationsPendingState::Accepted:
      if (accepted != n || rejected != 0) return false;
      break;
    case CommunicationsPendingState::Partial:
      // The last comparison catches a sum that wrapped round: an unsigned sum smaller than one of
      // its parts has overflowed.
      if (accepted == 0 || rejected == 0 || accepted + rejected != n || accepted + rejected < accepted) return false;
      break;
    case CommunicationsPendingState::Rejected:
      if (accepted != 0) return false;
      break;
    case CommunicationsPendingState::Uncertain:
      break;
  }
  // The sum stops at the largest value instead of wrapping, so huge counts fail the test against
  // n.
  const std::uint64_t sum =
      accepted > std::numeric_limits<std::uint64_t>::max() - rejected ? std::numeric_limits<std::uint64_t>::max()
                                                                     : accepted + rejected;
  if (sum > n || receipt.rejected_recipient_indexes.size() != rejected) return false;
  std::set<std::uint64_t> seen;
  // Together with the size check this requires one distinct, in-range index per rejected
  // recipient; 1 listed twice is refused.
  for (const auto index : receipt.rejected_recipient_indexes) {
    if (index >= n || !seen.insert(index).second) return false;
  }
  return true;
}

// A null or non-string value counts as no source and matches only a draft that has none.
bool reply_source_matches(const Json& operation, const std::optional<std::string>& stored) {
  const Json* given = member(operation, "replySourceId");
  if (given != nullptr && given->is_string()) return stored && *stored == given->get_ref<const std::string&>();
  return !stored;
}

// Unlike the reply source, this field must be present as a boolean; leaving it out does not mean
// false.
bool requires_review_matches(const Json& operation, bool stored) {
  const Json* given = member(operation, "requiresReview");
  return given != nullptr && given->is_boolean() && given->get<bool>() == stored;
}

// Reads the draft back, commits, and answers its record (null when gone).
Result<json::Value> finish_write(Context& ctx, db::Transaction& transaction, const std::string& draft_id) {
  // The read happens inside the transaction, so the answer is the state this write produced. If
  // the commit fails, the storage error is returned in its place. After a discard there is no
  // record and the answer is null.
  const auto record = TRY(read_scope_draft(ctx.conn, ctx.scope, draft_id));
  json::Value value;
  if (record) value = TRY(draft_record_into_value(*record));
  if (!transaction.commit()) return storage_failed();
  return value;
}

// Without a frozen value the pending column is cleared, which makes the draft editable again. This
// also commits, so it has to be the last step of an operation, after the pending-send changes.
Result<json::Value> write_frozen(Context& ctx, db::Transaction& transaction, const std::string& draft_id,
                                 const std::optional<Frozen>& frozen, std::int64_t now) {
  std::optional<std::string> text;
  if (frozen) text = TRY(serialize_frozen(*frozen));
  TRY_VOID(set_draft_pending(ctx.conn, draft_id, text, now));
  return finish_write(ctx, transaction, draft_id);
}

// Answers the record as it was read, without a commit, for cases that have nothing to write.
Result<json::Value> unchanged(const CommunicationsEmailDraftRecord& draft) { return draft_record_into_value(draft); }

Result<Snapshot> operation_snapshot(Context& ctx) {
  const Json* value = member(ctx.operation, "snapshot");
  if (value == nullptr) return invalid();
  auto snapshot = TRY(snapshot_from_draft_value(json::Value(*value)));
  // The mailbox is looked up before the snapshot's limits are checked, so a mailbox that has gone
  // answers scope changed even when the content is also invalid.
  const auto mailboxes = TRY(list_connected_provider_accounts(ctx.conn, kProviderImap));
  const bool known = std::ranges::any_of(
      mailboxes, [&](const ConnectedProviderAccountRecord& a) { return a.provider_account_id == ctx.scope.account_id; });
  if (!known) return scope_changed();
  if (!validate_draft_snapshot(snapshot, ctx.scope.account_id)) return invalid();
  return snapshot;
}

Result<SendRequest> operation_request(Context& ctx) {
  const Json* value = member(ctx.operation, "request");
  if (value == nullptr) return invalid();
  return send_request_from_draft_value(json::Value(*value));
}

// Tells whether a retry is no longer allowed. A clock that reads earlier than the creation or the
// last observed time counts as outside, since the elapsed time can't be relied on then. The
// window's end is excluded: with creation at 1000, a time of 1000 + kDraftRetryWindowMs is outside
// and one millisecond earlier is inside.
bool outside_retry_window(const Frozen& frozen, std::int64_t now) {
  const std::int64_t last = frozen.last_observed_at.value_or(frozen.created_at);
  if (frozen.created_at <= 0 || now < frozen.created_at || now < last) return true;
  // Both are positive here, so the difference cannot overflow.
  return now - frozen.created_at > kDraftRetryWindowMs - 1;
}

// Fixes the draft's content for sending and records the pending send in the same transaction.
// Neither is kept without the other, because the commit comes at the end of write_frozen.
Result<json::Value> freeze(Context& ctx, db::Transaction& transaction, const CommunicationsEmailDraftRecord& draft,
                           std::int64_t now) {
  if (draft.pending) return locked();
  const SendRequest request = TRY(operation_request(ctx));
  // The dereference relies on the line above, which has already returned if the request is
  // missing. The id is checked in the raw JSON for its canonical spelling.
  TRY(require_canonical_uuid_field(*member(ctx.operation, "request"), "clientRequestId"));
  const Snapshot& snapshot = draft.snapshot;
  // The request must state the account revision it was built for; an absent or zero revision does
  // not match.
  const bool revision_matches = request.expected_account_revision && *request.expected_account_revision != 0 &&
                                static_cast<std::int64_t>(*request.expected_account_revision) ==
                                    ctx.scope.account_revision;
  // The request must say the same as the stored draft, so what is sent is what was saved. The
  // recipients must equal normalized_to in content and order, and cc must be empty.
  if (request.account_id != ctx.scope.account_id || !revision_matches || request.subject != snapshot.subject ||
      request.body_text != snapshot.body || request.to.empty() || !request.cc.empty() || request.to.size() > 50 ||
      !snapshot.normalized_to || *snapshot.normalized_to != request.to) {
    return invalid();
  }
  if (!requires_review_matches(ctx.operation, snapshot.requires_review) ||
      !reply_source_matches(ctx.operation, snapshot.reply_source_id)) {
    return invalid();
  }
  // A request id already in the pending list is refused, so a second draft cannot take over
  // another send's entry.
  if (TRY(find_pending_send(ctx, request.client_request_id))) return conflict();
  // The entry gets the same time as frozen.created_at below. pending_send_belongs depends on the
  // two being equal.
  TRY(pending(ctx, {{"kind", "pendingPut"},
                    {"pending",
                     {{"clientRequestId", request.client_request_id},
                      {"accountId", ctx.scope.account_id},
                      {"createdAt", now}}}}));
  Frozen frozen;
  frozen.request = request;
  frozen.reply_source_id = snapshot.reply_source_id;
  frozen.created_at = now;
  frozen.last_observed_at = now;
  frozen.requires_review = snapshot.requires_review;
  return write_frozen(ctx, transaction, draft.id, frozen, now);
}

// A freeze sent again after it succeeded answers the frozen draft unchanged.
Result<json::Value> repeated_freeze(Context& ctx, const CommunicationsEmailDraftRecord& draft,
                                    std::int64_t expected_revision) {
  // The stored revision must be one ahead of the expected one: a caller that expected 4 finds 5
  // after its own freeze, while 6 means something else has changed the draft since. The test
  // against kI64Max comes first so that adding 1 cannot overflow.
  const bool current = draft.account_id == ctx.scope.account_id && draft.account_revision == ctx.scope.account_revision;
  if (!current || expected_revision >= kI64Max || expected_revision + 1 != draft.local_revision || !draft.pending) {
    return conflict();
  }
  const Frozen& frozen = *draft.pending;
  const SendRequest request = TRY(operation_request(ctx));
  // A result, a used retry or a blocked one shows that the send has moved on since the freeze, so
  // this is no longer a plain repeat.
  if (!send_requests_equal(request, frozen.request) || !reply_source_matches(ctx.operation, frozen.reply_source_id) ||
      !requires_review_matches(ctx.operation, frozen.requires_review) || frozen.result || frozen.retry_used ||
      frozen.retry_blocked) {
    return conflict();
  }
  const auto entry = TRY(find_pending_send(ctx, request.client_request_id));
  // The pending entry must also be there, from the same freeze and without a result, before the
  // repeat is answered as a success.
  if (!entry || !pending_send_belongs(*entry, frozen) || entry->result) return conflict();
  return unchanged(draft);
}

// Applies the outcome of a send. It first compares the outcome with the request and with what
// earlier calls recorded, then updates the pending list, then the draft. The pending-list changes
// and the draft change share one commit.
Result<json::Value> finalize(Context& ctx, db::Transaction& transaction, const CommunicationsEmailDraftRecord& draft,
                             Frozen frozen, const std::string& id, std::int64_t now) {
  const Json* value = member(ctx.operation, "outcome");
  if (value == nullptr) return invalid();
  const DraftReceipt outcome = TRY(draft_receipt_from_draft_value(json::Value(*value)));
  if (!receipt_fits_request(outcome, frozen)) return invalid();
  if (frozen.result) {
    // A stored result with no copy may be completed later by a delivered outcome that reports one.
    // The reverse is refused: once a copy state other than None is stored, the outcome must repeat
    // it.
    const bool copy_ok = frozen.result->sent_copy == outcome.sent_copy ||
                         (frozen.result->sent_copy == CommunicationsPendingCopy::None &&
                          (outcome.state == CommunicationsPendingState::Accepted ||
                           outcome.state == CommunicationsPendingState::Partial));
    if (frozen.result->state != outcome.state || !copy_ok) return conflict();
  }
  if (frozen.receipt && !receipts_match(outcome, *frozen.receipt)) return conflict();
  const CommunicationsPendingResult result{outcome.state, outcome.sent_copy};
  // Once the receipt is acknowledged the pending list is left alone; otherwise the entry would be
  // put back into it.
  if (!frozen.receipt_acknowledged) {
    const auto entry = TRY(find_pending_send(ctx, id));
    if (!entry) {
      // The entry is put back so that the result below has something to attach to. It carries the
      // original creation time, not the present one, which is why the creation-time window is
      // skipped for this call.
      TRY(pending(ctx,
                  {{"kind", "pendingPut"},
                   {"pending",
                    {{"clientRequestId", frozen.request.client_request_id},
                     {"accountId", ctx.scope.account_id},
                     {"createdAt", frozen.created_at}}}},
                  true));
    } else if (!pending_send_belongs(*entry, frozen) || (entry->result && entry->result->state != outcome.state)) {
      return conflict();
    }
    TRY(pending(ctx, {{"kind", "pendingResult"}, {"clientRequestId", id}, {"result", result_json(result)}}));
  }
  switch (outcome.state) {
    // A rejected send lifts the freeze and keeps the draft for editing.
    case CommunicationsPendingState::Rejected:
      return write_frozen(ctx, transaction, draft.id, std::nullopt, now);
    // An accepted send removes the draft, so there is no record to read back and the answer is
    // null.
    case CommunicationsPendingState::Accepted:
      TRY_VOID(delete_draft(ctx.conn, draft.id));
      if (!transaction.commit()) return storage_failed();
      return json::Value();
    // Partial and Uncertain keep the draft frozen with its receipt and block a retry, since some
    // recipients may already have the message.
    default:
      frozen.result = result;
      frozen.receipt = outcome;
      frozen.retry_blocked = true;
      return write_frozen(ctx, transaction, draft.id, frozen, now);
  }
}

// Handles the kinds that act on a frozen draft. The request id must be the one that was frozen, so
// a late answer to an earlier send cannot touch the present one. Changes are made to a copy of the
// frozen record and take effect when write_frozen stores it.
Result<json::Value> send_side(Context& ctx, db::Transaction& transaction, const CommunicationsEmailDraftRecord& draft,
                              std::string_view kind, std::int64_t now) {
  if (!draft.pending) return locked();
  const std::string id = TRY(require_canonical_uuid_field(ctx.operation, "clientRequestId"));
  Frozen frozen = *draft.pending;
  if (id != frozen.request.client_request_id) return conflict();
  const std::int64_t last = frozen.last_observed_at.value_or(frozen.created_at);

  if (kind == "draftUnfreeze") {
    // A freeze can be undone only while the send has no result and its retry is neither used nor
    // blocked.
    if (frozen.result || frozen.retry_used || frozen.retry_blocked) return locked();
    TRY(pending(ctx, {{"kind", "pendingRemove"}, {"clientRequestId", id}}));
    return write_frozen(ctx, transaction, draft.id, std::nullopt, now);
  }
  if (kind == "draftBlockRetry") {
    frozen.retry_blocked = true;
    return write_frozen(ctx, transaction, draft.id, frozen, now);
  }
  if (kind == "draftObserveRetryTime") {
    // None of these kinds sets retry_blocked back to false; the block lasts as long as the frozen
    // record.
    if (outside_retry_window(frozen, now)) frozen.retry_blocked = true;
    // The observed time does not move back. With a last time of 500 and a clock now at 400, the
    // retry is blocked and 500 is kept.
    frozen.last_observed_at = std::max(now, last);
    return write_frozen(ctx, transaction, draft.id, frozen, now);
  }
  // Grants at most one retry. A used or blocked retry, a recorded result or a changed account
  // revision answers locked.
  if (kind == "draftAuthorizeRetry") {
    const auto& revision = frozen.request.expected_account_revision;
    if (frozen.retry_used || frozen.retry_blocked || frozen.result || !revision ||
        static_cast<std::int64_t>(*revision) != ctx.scope.account_revision) {
      return locked();
    }
    // An expired window is answered as a success, because the block has to be committed; returning
    // an error here would lose it.
    if (outside_retry_window(frozen, now)) {
      frozen.retry_blocked = true;
      frozen.last_observed_at = std::max(now, last);
      return write_frozen(ctx, transaction, draft.id, frozen, now);
    }
    frozen.last_observed_at = now;
    const auto entry = TRY(find_pending_send(ctx, id));
    // The retry is granted only while the pending entry is this send's own and has no result.
    // Otherwise the draft is blocked, since its outcome may already be known elsewhere.
    if (entry && pending_send_belongs(*entry, frozen) && !entry->result) {
      frozen.retry_used = true;
    } else {
      frozen.retry_blocked = true;
    }
    return write_frozen(ctx, transaction, draft.id, frozen, now);
  }
  if (kind == "draftFinalize") return finalize(ctx, transaction, draft, std::move(frozen), id, now);
  if (kind == "draftReconcileReceipt") {
    // A receipt already holds more than the pending list can give, so it is left as it is.
    if (frozen.receipt) return unchanged(draft);
    const auto entry = TRY(find_pending_send(ctx, id));
    if (!entry || !pending_send_belongs(*entry, frozen) || !entry->result) return unchanged(draft);
    if (frozen.result && frozen.result->state != entry->result->state) return conflict();
    // Nothing would change, so the write and its new timestamp are avoided.
    if (frozen.result && *frozen.result == *entry->result && frozen.retry_blocked) return unchanged(draft);
    // The result is taken over without a receipt. finalize can still supply the receipt later if
    // its state agrees.
    frozen.result = entry->result;
    frozen.retry_blocked = true;
    return write_frozen(ctx, transaction, draft.id, frozen, now);
  }
  if (kind == "draftAcknowledgeReceipt") {
    const Json* value = member(ctx.operation, "result");
    if (value == nullptr) return invalid();
    const auto given = TRY(pending_result_from_draft_value(json::Value(*value)));
    // The caller must name exactly the stored result, so it cannot acknowledge one it has not
    // seen. A delivered send without a copy stays locked.
    if (!frozen.receipt || !frozen.result || !(*frozen.result == given) || delivered_without_copy(given)) {
      return locked();
    }
    const auto entry = TRY(find_pending_send(ctx, id));
    // A missing entry is accepted, so an acknowledgement sent again after the entry has gone still
    // succeeds.
    if (entry) {
      if (!pending_send_belongs(*entry, frozen)) return conflict();
      TRY(pending(ctx, {{"kind", "pendingAcknowledge"},
                        {"clientRequestIds", {id}},
                        {"expectedResults", {{{"clientRequestId", id}, {"result", result_json(given)}}}}}));
    }
    // From now on finalize leaves the pending list alone.
    frozen.receipt_acknowledged = true;
    return write_frozen(ctx, transaction, draft.id, frozen, now);
  }
  return invalid();
}

Result<json::Value> conflict_copy(Context& ctx, db::Transaction& transaction,
                                  const std::optional<CommunicationsEmailDraftRecord>& source,
                                  std::int64_t expected_revision, std::int64_t now) {
  // A copy makes sense only when the revisions differ; with equal ones the caller can save
  // normally. The source must exist under the current account revision and must not be frozen. It
  // is not changed.
  if (!source || source->pending || source->account_id != ctx.scope.account_id ||
      source->account_revision != ctx.scope.account_revision || expected_revision == source->local_revision) {
    return locked();
  }
  // The caller chooses the new draft's id, and the content comes from the operation's snapshot,
  // not from the stored source.
  const std::string copy_id = TRY(require_canonical_uuid_field(ctx.operation, "copyId"));
  const Snapshot snapshot = TRY(operation_snapshot(ctx));
  TRY_VOID(insert_draft(ctx.conn, ctx.scope, copy_id, snapshot, now));
  const auto copy = TRY(read_scope_draft(ctx.conn, ctx.scope, copy_id));
  if (!copy) return storage_failed();
  auto value = TRY(draft_record_into_value(*copy));
  if (!transaction.commit()) return storage_failed();
  return value;
}

// Runs an operation on one draft under an optimistic revision check. The transaction begins before
// the draft is read, so the revision that is compared is the one the write then builds on.
Result<json::Value> single_draft(Context& ctx, std::string_view kind) {
  const std::string draft_id = TRY(require_canonical_uuid_field(ctx.operation, "draftId"));
  const Json* expected_value = member(ctx.operation, "expectedRevision");
  const auto expected = i64_member(ctx.operation, "expectedRevision");
  if (expected_value == nullptr || !expected || *expected < 0) return invalid();
  const std::int64_t expected_revision = *expected;

  auto transaction = db::Transaction::begin(ctx.conn);
  if (!transaction) return storage_failed();
  const auto draft = TRY(read_scope_draft(ctx.conn, ctx.scope, draft_id));
  // The lock is tested before the revision, so saving or copying a frozen draft answers locked
  // even when the expected revision is also out of date.
  if ((kind == "draftSave" || kind == "draftConflictCopy") && draft && draft->pending) return locked();
  const std::int64_t now = mail_clock_now();
  if (kind == "draftConflictCopy") return conflict_copy(ctx, *transaction, draft, expected_revision, now);

  // A draft that does not exist counts as revision 0. The first save therefore expects 0, and a
  // save over revision 3 expects 3.
  const std::int64_t current_revision = draft ? draft->local_revision : 0;
  if (expected_revision != current_revision) {
    // A stale revision on a freeze may be a repeat whose first answer was lost, so it gets a
    // closer look before it becomes a conflict.
    if (kind == "draftFreeze" && draft) return repeated_freeze(ctx, *draft, expected_revision);
    return conflict();
  }
  if (!draft) {
    if (kind != "draftSave") return conflict();
    const Snapshot snapshot = TRY(operation_snapshot(ctx));
    TRY_VOID(insert_draft(ctx.conn, ctx.scope, draft_id, snapshot, now));
    return finish_write(ctx, *transaction, draft_id);
  }
  const bool current = draft->account_id == ctx.scope.account_id && draft->account_revision == ctx.scope.account_revision;
  if (kind == "draftSave") {
    const Snapshot snapshot = TRY(operation_snapshot(ctx));
    // A draft from another account or account revision cannot be saved over; it has to be rebound
    // first.
    if (!current) return locked();
    const std::string text = TRY(serialize_snapshot(snapshot));
    TRY_VOID(update_draft_snapshot(ctx.conn, draft_id, text, now));
    return finish_write(ctx, *transaction, draft_id);
  }
  if (kind == "draftRebind") {
    // Rebinding is for drafts that do not match the present account and revision; one that already
    // does answers locked.
    if (draft->pending || current) return locked();
    Snapshot snapshot = draft->snapshot;
    // A reply source is tied to its account id, so the draft becomes a new message. It is also
    // marked for review, because it will now go out from a different account or account revision.
    snapshot.mode = "compose";
    snapshot.reply_source_id.reset();
    snapshot.requires_review = true;
    const std::string text = TRY(serialize_snapshot(snapshot));
    TRY_VOID(rebind_draft(ctx.conn, draft_id, ctx.scope.account_id, ctx.scope.account_revision, text, now));
    return finish_write(ctx, *transaction, draft_id);
  }
  if (kind == "draftDiscard") {
    // Discarding asks for no matching account, so drafts from an earlier account revision can be
    // removed too.
    if (draft->pending) return locked();
    TRY_VOID(delete_draft(ctx.conn, draft_id));
    return finish_write(ctx, *transaction, draft_id);
  }
  // Freezing and the kinds after it concern an actual send, so the draft must belong to the
  // present account and revision.
  if (!current) return scope_changed();
  if (kind == "draftFreeze") return freeze(ctx, *transaction, *draft, now);
  return send_side(ctx, *transaction, *draft, kind, now);
}

}  // namespace

// A kind added to this list also needs a branch in single_draft or send_side; without one it ends
// as invalid.
bool is_draft_operation_kind(std::string_view kind) {
  static constexpr std::string_view kKinds[] = {
      "draftList",          "draftRecoveryList",  "draftSave",          "draftRebind",
      "draftDiscard",       "draftConflictCopy",  "draftFreeze",        "draftUnfreeze",
      "draftFinalize",      "draftBlockRetry",    "draftAuthorizeRetry", "draftObserveRetryTime",
      "draftReconcileReceipt", "draftAcknowledgeReceipt"};
  return std::ranges::find(kKinds, kind) != std::end(kKinds);
}

Result<json::Value> apply_draft_operation(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                          db::Connection& conn, db::DatabaseFileLifecycle& lifecycle,
                                          std::string_view kind, const json::Value& operation) {
  // The scope is checked before the kind, so an unknown kind under a changed scope answers the
  // scope error.
  const DraftScope scope = TRY(check_scope(runtime, state, conn, lifecycle, operation.get()));
  Context ctx{runtime, state, conn, operation.get(), scope};
  if (kind == "draftList" || kind == "draftRecoveryList") {
    // The two lists split the drafts by account revision: the current one, and the others that can
    // be recovered.
    return list_scope_drafts_value(conn, scope, kind == "draftList" ? DraftRevisions::Current : DraftRevisions::Other);
  }
  if (!is_draft_operation_kind(kind)) return invalid();
  return single_draft(ctx, kind);
}

// Forgets a mailbox's revision in memory and writes nothing to the database here. It does not ask
// for a connected mailbox or an active workspace, so it also works once the mailbox has gone.
Result<json::Value> detach_draft_account(db::DatabaseState& state, db::DatabaseFileLifecycle& lifecycle,
                                         const json::Value& operation_value) {
  const Json& operation = operation_value.get();
  const auto session = TRY(session::auth_load_tokens(state));
  if (!session || !session->user_id) return scope_changed();
  const std::string* base_url = non_empty_text(operation, "backendBaseUrl");
  if (base_url == nullptr) return provider_unavailable();
  const std::string origin = normalize_backend_origin(*base_url);
  if (origin.empty() || !session->api_base_url) return scope_changed();
  // This check also protects the dereference of mail_status below.
  if (!lifecycle.mail_status || lifecycle.mail_status->owner_id != *session->user_id) return scope_changed();
  if (normalize_backend_origin(*session->api_base_url) != origin) return scope_changed();
  const std::string* account_id = non_empty_text(operation, "accountId");
  if (account_id == nullptr) return provider_unavailable();
  // With the revision gone, check_scope answers scope changed for this account until a revision is
  // recorded again. An id that is not in the map is no error.
  lifecycle.mail_status->account_revisions.erase(*account_id);
  // The count rises on each successful call, even when there was no revision to remove.
  ++lifecycle.draft_detach_count;
  return json::Value();
}

}  // namespace tovemar::communications
