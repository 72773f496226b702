// Reading the mail-status document.
#include "workspace_access/mail_status.h"

#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

namespace tovemar::workspace_access {

namespace {

// Turns one backend mail-status answer into the snapshot kept in the lifecycle state. The request
// number is tested before anything is touched, then the old snapshot is dropped, the document is
// checked, and a new snapshot is built on the side and moved in at the end. An account that fails
// a test is skipped and does not spoil the others.
bool is_string(const nlohmann::json& account, const char* key, std::string_view value) {
  const auto it = account.find(key);
  return it != account.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// A whole number above 0 that fits a signed 64-bit integer.
std::optional<std::int64_t> positive_revision(const nlohmann::json& v) {
  // Zero and 9223372036854775808 are refused here, while 9223372036854775807 passes. A fraction
  // such as 1.5 fits neither branch and gives nullopt.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u == 0 || u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer() && v.get<std::int64_t>() > 0) return v.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

void read_mail_status_accounts(DatabaseFileLifecycle& lifecycle, std::uint64_t request_number,
                               std::uint64_t auth_session_generation, const std::string& owner_id,
                               const std::string& backend_origin, const json::Value& document) {
  // Must come before the reset: a late answer to an older request leaves the present snapshot
  // alone.
  if (request_number != lifecycle.mail_status_request_counter) return;
  // From here an early return leaves no snapshot, whereas a valid document with an empty
  // "accounts" array leaves a snapshot without accounts.
  lifecycle.mail_status.reset();
  const nlohmann::json& doc = document.get();
  if (!doc.is_object() || !is_string(doc, "contractVersion", "v1")) return;
  const auto accounts = doc.find("accounts");
  if (accounts == doc.end() || !accounts->is_array()) return;

  MailStatusSnapshot snapshot{owner_id, backend_origin, {}, auth_session_generation};
  for (const auto& account : *accounts) {
    if (!account.is_object()) continue;
    if (!is_string(account, "providerKind", "IMAP_SMTP") || !is_string(account, "tokenAuthority", "USER_CREDENTIAL") ||
        !is_string(account, "status", "CONNECTED")) {
      continue;
    }
    const auto reauth = account.find("reauthRequired");
    // An absent or non-boolean flag counts as needing reauthentication.
    if (reauth == account.end() || !reauth->is_boolean() || reauth->get<bool>()) continue;
    const auto id = account.find("id");
    if (id == account.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
    const auto revision_member = account.find("accountRevision");
    if (revision_member == account.end()) continue;
    const auto revision = positive_revision(*revision_member);
    if (!revision) continue;
    // If an id occurs twice, the last entry that passes the tests sets the revision.
    snapshot.account_revisions[id->get<std::string>()] = *revision;
  }
  lifecycle.mail_status = std::move(snapshot);
}

}  // namespace tovemar::workspace_access
