// Reading, writing and clearing the token store file.
#include "session/token_store.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/json.h"
#include "session/data_protection.h"
#include "util/files.h"
#include "util/os_error.h"
#include "util/text.h"

namespace tovemar::session {

namespace {

constexpr std::string_view kNoVariant = "data did not match any variant of untagged enum TokenStoreContents";

std::string prefixed(std::string_view prefix, std::string_view detail) {
  std::string out(prefix);
  out += detail;
  return out;
}

// The record's members followed by "retired_draft_owners", as one object.
Result<std::string> session_with_owners_text(const SessionWithDraftRetirements& s) {
  std::string record = TRY(json::to_text(s.session));
  const std::string owners = TRY(json::to_text(s.retired_draft_owners));
  // A record always writes all nine members, so its text ends with "}".
  record.pop_back();
  record += R"(,"retired_draft_owners":)";
  record += owners;
  record += '}';
  return record;
}

}  // namespace

// ---------------------------------------------------------------------------
// Document forms

Result<TokenStoreContents> parse_token_store_contents(std::string_view plain) {
  constexpr std::string_view kParseFailed = "Token store parse failed: ";
  auto parsed = json::parse_located(plain);
  if (!parsed) {
    return fail(fmt::format("{}{} at byte offset {}", kParseFailed, parsed.error().message, parsed.error().offset));
  }
  const nlohmann::json& v = parsed->get();
  if (v.is_object()) {
    if (const auto owners = v.find("retired_draft_owners"); owners != v.end()) {
      auto record = json::from_value<TokenStoreRecord>(v);
      auto list = json::from_value<std::vector<std::string>>(*owners);
      if (record && list) return SessionWithDraftRetirements{std::move(*record), std::move(*list)};
    }
  }
  if (auto record = json::from_value<TokenStoreRecord>(v)) return std::move(*record);
  if (auto owner = json::from_value<RetiredDraftOwner>(v)) return std::move(*owner);
  if (auto owners = json::from_value<RetiredDraftOwners>(v)) return std::move(*owners);
  return fail(prefixed(kParseFailed, kNoVariant));
}

Result<std::string> token_store_contents_text(const TokenStoreContents& contents) {
  return std::visit(
      [](const auto& form) -> Result<std::string> {
        using F = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<F, SessionWithDraftRetirements>) {
          return session_with_owners_text(form);
        } else {
          return json::to_text(form);
        }
      },
      contents);
}

TokenStoreParts split_token_store(const std::optional<TokenStoreContents>& contents) {
  if (!contents) return {};
  return std::visit(
      [](const auto& form) -> TokenStoreParts {
        using F = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<F, SessionWithDraftRetirements>) {
          return {form.session, form.retired_draft_owners};
        } else if constexpr (std::is_same_v<F, TokenStoreRecord>) {
          return {form, {}};
        } else if constexpr (std::is_same_v<F, RetiredDraftOwner>) {
          return {std::nullopt, {form.owner}};
        } else {
          return {std::nullopt, form.owners};
        }
      },
      *contents);
}

// ---------------------------------------------------------------------------
// The file

std::filesystem::path token_store_path(const std::filesystem::path& dir) { return dir / kTokenStoreFileName; }

Result<std::optional<TokenStoreContents>> read_token_store(const std::filesystem::path& dir) {
  // Only a regular file of ours is read: a link at the name, a FIFO (which
  // would block the reader for good) or a file larger than any store fails
  // as an unreadable file does. No file, or no directory for it (a path
  // component that is a file), is no store.
  auto read = files::read_regular_file(token_store_path(dir), files::kOwnFileReadLimit, files::Links::Refuse);
  if (!read) {
    const bool opening = read.error().step == files::ReadRefusal::Step::Open;
    return fail(prefixed(opening ? "Token store open failed: " : "Token store read failed: ",
                         os_error_text(read.error().code)));
  }
  if (!*read) return std::optional<TokenStoreContents>();
  const std::string& blob = **read;
  const std::string plain = TRY(dpapi_unprotect(blob));
  return std::optional<TokenStoreContents>(TRY(parse_token_store_contents(plain)));
}

Result<std::optional<TokenStoreRecord>> load_token_store(const std::filesystem::path& dir,
                                                         const std::optional<TokenSessionIdentity>& pending_clear,
                                                         const DraftRetirementJournal& journal) {
  using Out = std::optional<TokenStoreRecord>;
  auto parts = split_token_store(TRY(read_token_store(dir)));
  if (!parts.record) return Out();
  const TokenStoreRecord& record = *parts.record;
  if (pending_clear && token_session_identity(record) == pending_clear) return Out();
  if (record.user_id) {
    if (owner_list_contains(parts.owners, *record.user_id)) return Out();
    if (journal.is_refresh_token_retired &&
        TRY(journal.is_refresh_token_retired(dir, *record.user_id, record.refresh_token))) {
      return Out();
    }
  }
  return std::move(parts.record);
}

Status save_token_record(const std::filesystem::path& dir, const TokenStoreRecord& record) {
  const auto parts = split_token_store(TRY(read_token_store(dir)));
  return write_token_store(dir, record, parts.owners);
}

Status write_token_store(const std::filesystem::path& dir, const std::optional<TokenStoreRecord>& record,
                         const std::vector<std::string>& owners) {
  const auto file = token_store_path(dir);
  if (record && owners.empty()) return write_token_store_contents(file, *record);
  if (record) return write_token_store_contents(file, SessionWithDraftRetirements{*record, owners});
  if (owners.size() == 1) return write_token_store_contents(file, RetiredDraftOwner{owners.front()});
  if (!owners.empty()) return write_token_store_contents(file, RetiredDraftOwners{owners});
  return remove_token_store_file(file);
}

Status write_token_store_contents(const std::filesystem::path& file, const TokenStoreContents& contents) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail(prefixed("Token store directory create failed: ", os_error_text(ec)));

  auto text = token_store_contents_text(contents);
  if (!text) return fail(prefixed("Token store serialization failed: ", text.error()));
  const std::string blob = TRY(dpapi_protect(*text));

  // Writers in every process take turns under a lock file beside the store,
  // each writing its own temporary file (no link at any name is followed)
  // and renaming it onto the store, so the last writer's whole document is
  // what stays.
  std::filesystem::path lock_path = file;
  lock_path += kTokenStoreLockSuffix;
  const auto write_lock = files::lock_file_exclusive(lock_path);
  if (!write_lock) return fail(prefixed("Token store temp write open failed: ", os_error_text(write_lock.error())));

  files::AtomicWriteStep step = files::AtomicWriteStep::Create;
  // Created 0600: the sealed tokens are for the user alone either way.
  if (const auto ec = files::write_file_atomically(file, blob, 0600, files::Existing::Replace, &step)) {
    std::string_view failed;
    switch (step) {
      case files::AtomicWriteStep::Create: failed = "Token store temp write open failed: "; break;
      case files::AtomicWriteStep::Write: failed = "Token store temp write failed: "; break;
      case files::AtomicWriteStep::Sync: failed = "Token store sync failed: "; break;
      case files::AtomicWriteStep::Rename: failed = "Token store rename failed: "; break;
    }
    return fail(prefixed(failed, os_error_text(ec)));
  }
  return {};
}

Result<std::vector<std::string>> clear_token_store(const std::filesystem::path& dir,
                                                   const std::vector<std::string>& owners,
                                                   const DraftRetirementJournal& journal) {
  if (write_token_store(dir, std::nullopt, owners)) return std::vector<std::string>();

  // The owners could not be kept in the file: journal each one, or purge its
  // drafts now, before the session goes.
  const std::string pending(kMailDraftRetirementPending);
  std::vector<std::string> purged;
  for (const auto& owner : owners) {
    const Status journalled = journal.retire_owner ? journal.retire_owner(dir, owner) : fail(pending);
    if (journalled) continue;
    TRY_VOID(journal.purge_owner_drafts ? journal.purge_owner_drafts(dir, owner) : fail(pending));
    purged.push_back(owner);
  }
  TRY_VOID(remove_token_store_file(token_store_path(dir)));
  return purged;
}

Status remove_token_store_file(const std::filesystem::path& file) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    return fail(prefixed("Token store clear failed: ", os_error_text(errno)));
  }
  return {};
}

std::optional<TokenSessionIdentity> token_session_identity(const TokenStoreRecord& record) {
  if (!record.user_id) return std::nullopt;
  return TokenSessionIdentity{*record.user_id, text::sha256_hex(record.refresh_token)};
}

bool owner_list_contains(const std::vector<std::string>& owners, std::string_view id) {
  return std::any_of(owners.begin(), owners.end(), [&](const std::string& o) { return o == id; });
}

// The records of this area, compiled here once for every file that reads or
// writes them.
TOVEMAR_RECORD_DEFINE(TokenStoreRecord)
TOVEMAR_RECORD_DEFINE(RetiredDraftOwner)
TOVEMAR_RECORD_DEFINE(RetiredDraftOwners)

}  // namespace tovemar::session
