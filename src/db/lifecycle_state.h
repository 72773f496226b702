// The state behind the database-file lifecycle lock of DatabaseState: which
// account the active database is bound to, how often each database file was
// deleted, purged or moved aside, the database selection epoch, and the mail
// scope kept beside them. Scope tokens are snapshots of these counters, so a
// token captured before a switch, deletion or quarantine no longer matches.
//
// Every member is read and written only while the lifecycle lock is held,
// which is why the mail scope of workspace access is declared here with the
// rest rather than in its own area.
// Nothing here is persisted: a new process starts with selection epoch 1.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "util/files.h"

namespace tovemar::db {

// One folder mirror chain of the mail feature in progress.
struct MailMirrorPageSession {
  std::optional<std::int64_t> account_revision;
  std::string chain;
  std::optional<std::string> cursor;
  std::set<std::string> seen_message_ids;
};

// The accounts that the latest mail-status answer reported usable.
struct MailStatusSnapshot {
  std::string owner_id;
  std::string backend_origin;
  std::map<std::string, std::int64_t> account_revisions;
  std::uint64_t auth_session_generation = 0;
};

struct DatabaseFileLifecycle {
  static constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

  // None while the device-local database is active. Written only together
  // with the active path, by select_active_database.
  std::optional<std::string> bound_account_user_id;
  // Deletions, purges and quarantines per database file, keyed by path
  // components ("a//b" and "a/b" are one key). Absent counts as 0.
  std::map<std::filesystem::path, std::uint64_t, files::PathLess> file_generations;
  // Switches of the active database or account, user-file deletions and
  // running quarantines. At kMax no further change is allowed.
  std::uint64_t selection_epoch = 1;

  // Mail scope: the epoch of mail fences and the page sessions it empties.
  std::uint64_t mail_epoch = 0;
  std::map<std::string, MailMirrorPageSession> mail_page_sessions;
  std::optional<MailStatusSnapshot> mail_status;
  std::uint64_t mail_status_request_counter = 0;
  // Accounts unbound from the mail scope by the drafts' detach.
  std::uint64_t draft_detach_count = 0;

  // The interface locale chosen while running ("en" or "sv").
  std::optional<std::string> runtime_ui_locale;

  std::uint64_t file_generation(const std::filesystem::path& path) const {
    const auto it = file_generations.find(path);
    return it == file_generations.end() ? 0 : it->second;
  }

  // Absent becomes 1; the largest value stays.
  void bump_file_generation(const std::filesystem::path& path) {
    auto& generation = file_generations[path];
    if (generation != kMax) ++generation;
  }
};

}  // namespace tovemar::db
