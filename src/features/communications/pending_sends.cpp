// The pending-send engine behind the mail store's pending kinds.
#include "features/communications/pending_sends.h"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "features/communications/draft_records.h"
#include "features/communications/drafts_store.h"
#include "features/communications/provider_accounts.h"
#include "db/settings.h"
#include "json/json.h"
#include "session/backend_client.h"
#include "session/token_commands.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"

namespace tovemar::communications {

namespace {

// Guards test_clock, which mail_clock_now reads and set_mail_clock_for_testing replaces, possibly
// from different threads.
std::mutex clock_mutex;
std::function<std::int64_t()> test_clock;

std::unexpected<std::string> storage_failed() { return fail(std::string(kMailPendingStorageFailed)); }
std::unexpected<std::string> result_changed() { return fail(std::string(kMailPendingResultChanged)); }
std::unexpected<std::string> provider_unavailable() { return fail("mail_provider_unavailable"); }

// Null for a value that is not an object as well as for an absent key. A key that holds JSON null
// still yields a pointer, so callers check the type too. The pointer refers into the object and
// lives no longer than it.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* non_empty_string(const nlohmann::json& object, const char* key) {
  const auto* value = member(object, key);
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) return nullptr;
  return &value->get_ref<const std::string&>();
}

using PendingList = std::vector<CommunicationsPendingSend>;

// Registers a send. The whole entry is checked before the list is searched, so a malformed repeat
// fails even when its id is already known.
Status put(PendingList& list, const nlohmann::json& operation, const std::string& mailbox_id, bool skip_window) {
  const auto* value = member(operation, "pending");
  if (value == nullptr) return storage_failed();
  auto entry = json::from_value<CommunicationsPendingSend>(*value);
  if (!entry) return storage_failed();
  const std::int64_t now = mail_clock_now();
  // Both ends are inclusive: with now at 1,000,000 a created_at from 940,000 to 1,060,000 passes
  // and 939,999 fails.
  const bool in_window = skip_window || (entry->created_at >= now - kPendingCreatedAtWindowMs &&
                                         entry->created_at <= now + kPendingCreatedAtWindowMs);
  // An entry must belong to the mailbox the operation opened and must arrive without a result;
  // outcomes enter the list through record_result.
  if (!ids::parses_as_uuid(entry->client_request_id) || entry->account_id != mailbox_id || entry->result ||
      !in_window) {
    return storage_failed();
  }
  const bool known = std::ranges::any_of(
      list, [&](const CommunicationsPendingSend& e) { return e.client_request_id == entry->client_request_id; });
  // A repeated id succeeds and leaves the stored entry as it is, with any result already recorded
  // on it. This stands before the capacity check so that repeating a put also succeeds when the
  // list holds 20 entries.
  if (known) return {};
  if (list.size() >= kPendingSendCapacity) return fail(std::string(kMailPendingCapacity));
  list.push_back(std::move(*entry));
  return {};
}

Status remove(PendingList& list, const nlohmann::json& operation) {
  const auto* id = member(operation, "clientRequestId");
  if (id == nullptr || !id->is_string()) return provider_unavailable();
  // An id that is not in the list erases nothing and still succeeds, so a removal can be repeated.
  std::erase_if(list, [&](const CommunicationsPendingSend& e) { return e.client_request_id == *id; });
  return {};
}

// Sets the outcome on an entry that put has already added. A later result replaces an earlier one,
// and an unknown id fails instead of creating an entry.
Status record_result(PendingList& list, const nlohmann::json& operation) {
  const auto* id = member(operation, "clientRequestId");
  if (id == nullptr || !id->is_string()) return provider_unavailable();
  const auto* value = member(operation, "result");
  if (value == nullptr) return storage_failed();
  auto result = json::from_value<CommunicationsPendingResult>(*value);
  if (!result) return storage_failed();
  const auto it = std::ranges::find_if(
      list, [&](const CommunicationsPendingSend& e) { return e.client_request_id == id->get_ref<const std::string&>(); });
  if (it == list.end()) return storage_failed();
  it->result = *result;
  return {};
}

// Removes entries whose outcome the interface has seen. It is all or nothing: the loop only
// checks, and the erase runs after every id has passed, so one stale result keeps the whole batch
// in the list.
Status acknowledge(PendingList& list, const nlohmann::json& operation) {
  const auto* ids_value = member(operation, "clientRequestIds");
  if (ids_value == nullptr) return storage_failed();
  auto ids = json::from_value<std::vector<std::string>>(*ids_value);
  if (!ids) return storage_failed();
  const auto* expected_value = member(operation, "expectedResults");
  if (expected_value == nullptr) return result_changed();
  auto expected = json::from_value<std::vector<CommunicationsPendingAcknowledgment>>(*expected_value);
  if (!expected) return result_changed();
  // Two empty lists pass here, skip the loop and erase nothing.
  if (ids->size() > kPendingSendCapacity || expected->size() != ids->size()) return result_changed();
  for (const auto& id : *ids) {
    const auto want = std::ranges::find_if(
        *expected, [&](const CommunicationsPendingAcknowledgment& a) { return a.client_request_id == id; });
    if (want == expected->end()) return result_changed();
    const auto entry =
        std::ranges::find_if(list, [&](const CommunicationsPendingSend& e) { return e.client_request_id == id; });
    if (entry == list.end() || !entry->result) return result_changed();
    // An accepted or partial send whose sent copy is None cannot be acknowledged, even when the
    // stored result is identical; its entry stays listed until another result is recorded or it is
    // removed.
    const bool delivered = want->result.state == CommunicationsPendingState::Accepted ||
                           want->result.state == CommunicationsPendingState::Partial;
    if (delivered && want->result.sent_copy == CommunicationsPendingCopy::None) return result_changed();
    // The stored result must equal the one the interface saw. If another outcome was recorded in
    // between, the acknowledgment fails and the newer outcome is not lost.
    if (!(*entry->result == want->result)) return result_changed();
  }
  std::erase_if(list, [&](const CommunicationsPendingSend& e) {
    return std::ranges::find(*ids, e.client_request_id) != ids->end();
  });
  return {};
}

}  // namespace

// The test clock runs while the mutex is held. It must not call this function or the setter,
// because std::mutex is not recursive.
std::int64_t mail_clock_now() {
  std::lock_guard lock(clock_mutex);
  return test_clock ? test_clock() : time::now_millis();
}

void set_mail_clock_for_testing(std::function<std::int64_t()> clock) {
  std::lock_guard lock(clock_mutex);
  test_clock = std::move(clock);
}

std::string normalize_backend_origin(std::string_view base_url) {
  std::string_view origin = text::trim(base_url);
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  return std::string(origin);
}

Result<std::string> pending_send_settings_key(std::string_view account_id, std::string_view owner_id,
                                              std::string_view backend_origin) {
  // Encoding the pair as a JSON array keeps the border between the two texts. Plain joining would
  // give "ab" with "c" and "a" with "bc" the same hash, and so the same settings row.
  const auto pair = json::to_text(std::vector<std::string>{std::string(owner_id), std::string(backend_origin)});
  if (!pair) return storage_failed();
  return std::string(kPendingSendKeyPrefix) + std::string(account_id) + ":" + text::sha256_hex(*pair);
}

// Resolves the mailbox, matches the operation's backend with the signed-in session, loads the
// list, applies one kind and writes the list back. A failure in any step before the write leaves
// the stored row untouched.
Result<json::Value> apply_pending_send_operation(db::DatabaseState& state, db::Connection& conn,
                                                 const json::Value& operation_value, bool skip_created_at_window) {
  const nlohmann::json& operation = operation_value.get();
  const std::string* mailbox_id = non_empty_string(operation, "accountId");
  if (mailbox_id == nullptr) return provider_unavailable();
  // The operation's accountId is the provider account id. The record found here also supplies the
  // local id, which goes into the settings key, while entries are matched by the provider account
  // id.
  const auto account = TRY(find_imap_account(conn, *mailbox_id));
  const std::string* base_url = non_empty_string(operation, "backendBaseUrl");
  if (base_url == nullptr) return provider_unavailable();
  const std::string origin = normalize_backend_origin(*base_url);

  const auto session = TRY(session::auth_load_tokens(state));
  if (!session) return fail(std::string(kMailScopeChanged));
  std::string session_origin = session->api_base_url ? normalize_backend_origin(*session->api_base_url) : "";
  // A session without a backend address, or with one that is blank after normalizing, counts as
  // using the default backend.
  if (session_origin.empty()) session_origin = normalize_backend_origin(session::default_backend_base_url());
  if (session_origin != origin) return fail(std::string(kMailScopeChanged));
  if (!session->user_id) return fail(std::string(kMailScopeChanged));
  // The owner comes from the session and not from the operation, so a request reaches only the
  // list of the signed-in user.
  const std::string& owner = *session->user_id;
  const std::string key = TRY(pending_send_settings_key(account.id, owner, origin));

  const auto stored = TRY(db::settings_get(conn, key));
  // No row yet reads as an empty list. Text that cannot be parsed fails here, before the write
  // below could replace it.
  auto list = json::from_text<PendingList>(stored.value_or("[]"));
  if (!list) return storage_failed();

  const auto* kind = member(operation, "kind");
  if (kind == nullptr || !kind->is_string()) return storage_failed();
  const std::string& name = kind->get_ref<const std::string&>();
  if (name == "pendingPut") {
    TRY_VOID(put(*list, operation, account.provider_account_id, skip_created_at_window));
  } else if (name == "pendingRemove") {
    TRY_VOID(remove(*list, operation));
  } else if (name == "pendingResult") {
    TRY_VOID(record_result(*list, operation));
  } else if (name == "pendingAcknowledge") {
    TRY_VOID(acknowledge(*list, operation));
  } else if (name != "pendingList") {
    return storage_failed();
  }

  const auto text = json::to_text(*list);
  if (!text) return storage_failed();
  // The write also happens for pendingList, and it comes before the answer is filtered, so the row
  // keeps its draft-bound entries.
  TRY_VOID(db::settings_set(conn, key, *text));

  PendingList answer = std::move(*list);
  // The flag counts only for pendingList and only as JSON true. Entries whose id appears in the
  // draft pending states are left out of the answer alone.
  if (const auto* exclude = member(operation, "excludeDraftBound"); name == "pendingList" && exclude != nullptr &&
                                                                    *exclude == true) {
    const auto frozen = TRY(read_draft_pending_states(conn, owner, origin, account.provider_account_id));
    std::erase_if(answer, [&](const CommunicationsPendingSend& e) { return frozen.contains(e.client_request_id); });
  }
  // Starting from an explicit array makes an empty list answer as [] and not as null, which is
  // what a default-constructed JSON value holds.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& entry : answer) out.push_back(pending_send_to_value(entry).get());
  return json::Value(std::move(out));
}

}  // namespace tovemar::communications
