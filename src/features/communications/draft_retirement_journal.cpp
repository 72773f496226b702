// The draft retirement journal: records, their files, and the owner purge.
#include "features/communications/draft_retirement_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "features/communications/drafts_store.h"
#include "db/connection.h"
#include "db/database_files.h"
#include "json/json.h"
#include "util/ids.h"
#include "util/files.h"
#include "util/text.h"
#include "workspace_access/scope_user_id.h"

namespace tovemar::communications {

namespace {

constexpr std::string_view kTempSuffix = ".tmp";

// A record's bytes; none when there is no record. The records are the
// journal's own files: a link, a FIFO or an oversized file at a record's
// name is unreadable.
tovemar::Expected<std::optional<std::string>, files::ReadRefusal> read_record_file(const std::filesystem::path& path) {
  return files::read_regular_file(path, files::kOwnFileReadLimit, files::Links::Refuse);
}

constexpr std::string_view kDraftsTableExists =
    R"sql(SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='communications_email_drafts'))sql";
// Every pending send of the file, whichever account it belongs to: the file
// is the owner's, and the sends were queued in the owner's session.
constexpr std::string_view kDeletePendingSends = R"sql(DELETE FROM settings WHERE key LIKE ?1)sql";

std::unexpected<std::string> pending() { return fail(std::string(kMailDraftRetirementPending)); }

// Writes the text to a fresh temporary file in the directory, flushes it to
// the disk and renames it over `target`. The temporary file never outlives a
// failure; `target` is replaced whole or not at all.
bool replace_file(const std::filesystem::path& dir, const std::filesystem::path& target, std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return false;

  const std::filesystem::path tmp = dir / (ids::new_uuid_v4() + std::string(kTempSuffix));
  // The records name users and digests of their tokens: for the user alone.
  files::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return false;
  const bool written = !files::write_all(fd.get(), text) && ::fsync(fd.get()) == 0;
  if (!fd.close() || !written || ::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  // Makes the rename itself durable: a record must not vanish in a crash
  // while the purge it asks for has not run. A failure here loses nothing
  // that was written.
  files::sync_directory(dir);
  return true;
}

std::string refresh_digest(std::string_view refresh_token) { return text::sha256_hex(refresh_token); }

}  // namespace

// ---------------------------------------------------------------------------
// Records

const std::string& retirement_owner(const Retirement& record) {
  return std::visit(
      [](const auto& r) -> const std::string& {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, OnReplacement>) {
          return r.previous_owner;
        } else {
          return r.owner;
        }
      },
      record);
}

std::optional<Retirement> parse_retirement(std::string_view text) {
  auto parsed = json::parse_located(text);
  if (!parsed) return std::nullopt;
  const nlohmann::json& v = parsed->get();
  if (v.is_string()) return OwnerWide{v.get<std::string>()};
  if (auto r = json::from_value<OnReplacement>(v)) return std::move(*r);
  if (auto r = json::from_value<ForSession>(v)) return std::move(*r);
  if (auto r = json::from_value<ForSessions>(v)) return std::move(*r);
  return std::nullopt;
}

Result<std::string> retirement_text(const Retirement& record) {
  return std::visit(
      [](const auto& r) -> Result<std::string> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, OwnerWide>) {
          return json::to_text(r.owner);
        } else {
          return json::to_text(r);
        }
      },
      record);
}

// ---------------------------------------------------------------------------
// Record files

std::filesystem::path draft_retirement_dir(const std::filesystem::path& app_data_dir) {
  return app_data_dir / kDraftRetirementDirName;
}

Result<std::filesystem::path> draft_retirement_record_path(const std::filesystem::path& app_data_dir,
                                                           std::string_view owner) {
  const std::string name = TRY(db::user_database_file_name(owner));
  return draft_retirement_dir(app_data_dir) / (name + std::string(kDraftRetirementRecordSuffix));
}

Result<std::optional<Retirement>> read_draft_retirement_record(const std::filesystem::path& app_data_dir,
                                                               std::string_view owner) {
  const auto path = TRY(draft_retirement_record_path(app_data_dir, owner));
  auto bytes = read_record_file(path);
  if (!bytes) return pending();
  if (!*bytes) return std::optional<Retirement>();
  auto record = parse_retirement(**bytes);
  // A record must name exactly the owner asked for. One that does not (moved
  // here from another owner's name, or another spelling of this id) decides
  // nothing, so the owner waits rather than act on someone else's record.
  if (!record || retirement_owner(*record) != owner) return pending();
  return std::optional<Retirement>(std::move(*record));
}

Status write_draft_retirement_record(const std::filesystem::path& app_data_dir, const Retirement& record) {
  const std::string& owner = retirement_owner(record);
  const auto path = TRY(draft_retirement_record_path(app_data_dir, owner));
  const auto existing = TRY(read_draft_retirement_record(app_data_dir, owner));
  if (existing && std::holds_alternative<OwnerWide>(*existing)) return {};
  auto text = retirement_text(record);
  if (!text || !replace_file(draft_retirement_dir(app_data_dir), path, *text)) return pending();
  return {};
}

// ---------------------------------------------------------------------------
// Sign-out and the session checks

Status begin_draft_retirement(const std::filesystem::path& app_data_dir, std::string_view owner,
                              std::string_view refresh_token) {
  const std::string normalized = TRY(workspace_access::normalize_scope_user_id(owner));
  const auto existing = TRY(read_draft_retirement_record(app_data_dir, normalized));
  std::vector<std::string> digests;
  if (existing) {
    if (std::holds_alternative<OwnerWide>(*existing)) return {};
    if (const auto* one = std::get_if<ForSession>(&*existing)) digests.push_back(one->refresh_sha256);
    if (const auto* many = std::get_if<ForSessions>(&*existing)) digests = many->refresh_sha256s;
    // An OnReplacement record starts an empty list and is replaced.
  }
  const std::string digest = refresh_digest(refresh_token);
  if (std::find(digests.begin(), digests.end(), digest) != digests.end()) return {};
  digests.push_back(digest);
  return write_draft_retirement_record(app_data_dir, ForSessions{normalized, std::move(digests)});
}

Result<bool> is_refresh_token_retired(const std::filesystem::path& app_data_dir, std::string_view owner,
                                      std::string_view refresh_token) {
  const auto record = TRY(read_draft_retirement_record(app_data_dir, owner));
  if (!record) return false;
  if (std::holds_alternative<OwnerWide>(*record)) return true;
  if (std::holds_alternative<OnReplacement>(*record)) return false;
  const std::string digest = refresh_digest(refresh_token);
  if (const auto* one = std::get_if<ForSession>(&*record)) return one->refresh_sha256 == digest;
  const auto& list = std::get<ForSessions>(*record).refresh_sha256s;
  return std::find(list.begin(), list.end(), digest) != list.end();
}

// ---------------------------------------------------------------------------
// Completion and the purge

Result<bool> complete_draft_retirement(const std::filesystem::path& app_data_dir, std::string_view owner,
                                       const std::optional<std::string>& protected_owner) {
  const auto record = TRY(read_draft_retirement_record(app_data_dir, owner));
  if (!record) return false;
  // Only whole-owner retirements end; session records keep refusing their
  // tokens.
  if (std::holds_alternative<ForSession>(*record) || std::holds_alternative<ForSessions>(*record)) return false;
  // The signed-in user's drafts are in use.
  if (protected_owner && *protected_owner == owner) return false;
  TRY_VOID(purge_owner_communications_drafts(app_data_dir, owner));
  // The purge has committed: should the removal fail, it simply runs again.
  const auto path = TRY(draft_retirement_record_path(app_data_dir, owner));
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return pending();
  return true;
}

Result<bool> communications_drafts_table_exists(db::Connection& conn) {
  auto stmt = conn.prepare(kDraftsTableExists);
  if (!stmt) return pending();
  auto row = stmt->step();
  if (!row || !*row) return pending();
  auto exists = stmt->get_i64(0);
  if (!exists) return pending();
  return *exists != 0;
}

Status purge_owner_communications_drafts(const std::filesystem::path& app_data_dir, std::string_view owner) {
  const std::filesystem::path path = app_data_dir / TRY(db::user_database_file_name(owner));
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  if (ec) return pending();
  // No file, no drafts: opening would create one.
  if (!exists) return {};

  auto conn = db::open_database_connection(path);
  if (!conn) return pending();
  if (!conn->exec("PRAGMA secure_delete = ON")) return pending();
  // Immediate: the table is looked for before the deletes, and concurrent
  // writers of the file wait for each other under the busy time-out.
  auto tx = db::Transaction::begin(*conn, "BEGIN IMMEDIATE");
  if (!tx) return pending();
  // Dropping the transaction on any failure below rolls the purge back.
  if (TRY(communications_drafts_table_exists(*conn))) TRY_VOID(delete_drafts_by_owner(*conn, owner));
  {
    // The prefix holds neither "%" nor "_", so it matches itself.
    auto stmt = conn->prepare(kDeletePendingSends);
    if (!stmt || !stmt->bind(1, std::string(kPendingSendKeyPrefix) + "%") || !stmt->run()) return pending();
  }
  if (!tx->commit()) return pending();
  return {};
}

void resume_draft_retirements_on_startup(const std::filesystem::path& app_data_dir,
                                         const std::optional<std::string>& protected_owner) {
  const std::filesystem::path dir = draft_retirement_dir(app_data_dir);
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    const std::filesystem::path& entry = it->path();
    if (entry.extension() != kDraftRetirementRecordSuffix) continue;
    auto bytes = read_record_file(entry);
    if (!bytes || !*bytes) continue;
    const auto record = parse_retirement(**bytes);
    if (!record) continue;
    const std::string& owner = retirement_owner(*record);
    // Only a record under its own owner's name speaks for that owner.
    const auto expected = draft_retirement_record_path(app_data_dir, owner);
    if (!expected || *expected != entry) continue;
    // A purge that fails keeps its record, which the next start tries again.
    (void)complete_draft_retirement(app_data_dir, owner, protected_owner);
  }
}

// The records of this area, compiled here once for every file that reads or
// writes them.
TOVEMAR_RECORD_DEFINE(OnReplacement)
TOVEMAR_RECORD_DEFINE(ForSession)
TOVEMAR_RECORD_DEFINE(ForSessions)

}  // namespace tovemar::communications
