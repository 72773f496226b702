// Hosts of one home with the user "abc" signed in on its own database, and
// the server workspace most host tests make active: the start every
// signed-in host test shares, so each shows only what it adds.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/headless.h"
#include "support/temp_dir.h"

namespace tovemar::testing {

// The database file of the user "abc" (named after the hash of the id).
inline constexpr const char* kAbcFile =
    "tovemar-user-ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.sqlite3";
// The server workspace the signed-in tests make accessible and active.
inline constexpr const char* kServerWorkspace = "0b7f5c2e-1d2a-4f3e-9a8b-7c6d5e4f3a2b";

// Waits for the start-up of a host the test made itself (the first answer,
// up to three minutes) and signs "abc" in; a failed step is fatal.
void sign_in_abc(HeadlessProcess& host);

class SignedInHome {
 public:
  // The home's database of "abc".
  std::filesystem::path user_db() const;
  // A started host (TZ pinned to UTC) that has answered its first call and
  // has "abc" signed in. The first answer waits for the host's start-up,
  // which a loaded machine can stretch well past the per-call time-out.
  std::unique_ptr<HeadlessProcess> start() const;
  // kServerWorkspace accessible to "abc" (with the rows of extra_sql, written
  // in the same step), active with sync on, and a saved session.
  void activate_server_workspace(HeadlessProcess& host, const std::string& extra_sql = "") const;

  TempDir home;
};

}  // namespace tovemar::testing
