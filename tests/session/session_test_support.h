// Fixtures of the session tests: a temporary HOME with a prepared
// device-local database and the states built on it, and a draft-retirement
// journal kept in memory whose failures the test chooses.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "session/token_store.h"
#include "support/temp_dir.h"

namespace tovemar::testing {

// Makes every write of the token store fail, whatever name its temporary
// file gets: a folder stands where the writers' lock file goes. Reading is
// not affected.
inline void block_token_store_writes(const std::filesystem::path& dir) {
  std::filesystem::path lock = session::token_store_path(dir);
  lock += session::kTokenStoreLockSuffix;
  std::filesystem::remove(lock);
  std::filesystem::create_directories(lock);
}
inline void unblock_token_store_writes(const std::filesystem::path& dir) {
  std::filesystem::path lock = session::token_store_path(dir);
  lock += session::kTokenStoreLockSuffix;
  std::filesystem::remove(lock);
}

// The mail subsystem's journal in memory: whole-owner records and refresh
// digests per owner, purges recorded by owner.
class FakeJournal {
 public:
  bool read_fails = false;   // is_refresh_token_retired
  bool write_fails = false;  // retire_owner, retire_refresh_token
  bool purge_fails = false;  // every purge, also inside complete_retirement
  std::set<std::string> purge_refused;  // owners whose drafts cannot be purged

  std::set<std::string> whole_owners;                        // owners of owner-only records
  std::map<std::string, std::set<std::string>> digests;      // owner -> retired refresh digests
  std::vector<std::string> purged;                           // owners whose drafts were purged
  std::vector<std::string> completed;                        // owners whose retirement was completed

  session::DraftRetirementJournal journal();
};

// Installs the journal for the life of the object; the empty one afterwards.
class ScopedJournal {
 public:
  explicit ScopedJournal(session::DraftRetirementJournal journal);
  ~ScopedJournal();
  ScopedJournal(const ScopedJournal&) = delete;
  ScopedJournal& operator=(const ScopedJournal&) = delete;
};

// A temporary HOME, its application data folder holding a prepared
// device-local database, and the two states as the start-up builds them.
class SessionFixture : public ::testing::Test {
 protected:
  SessionFixture();
  ~SessionFixture() override;

  // A prepared copy at the user's database path, so that selecting it does
  // not build the schema from nothing.
  void prepare_user_file(const std::string& user_id);

  // The token store document, decrypted; "" when there is no file.
  std::string document() const;
  // Writes a document in the file as the application would.
  void put_document(const std::string& json) const;
  // Stores a session record (no owners).
  void store(const session::TokenStoreRecord& record) const;

  TempHome home;
  std::filesystem::path dir;
  std::unique_ptr<db::DatabaseState> state;
  state::AppRuntimeState runtime;
};

// A record with the given user, tokens and times 1/2.
session::TokenStoreRecord stored_record(std::optional<std::string> user, std::string access = "ACCESS-1",
                                        std::string refresh = "REFRESH-1");

}  // namespace tovemar::testing
