// Hosts of one home with the user "abc" signed in on its own database, and
// the server workspace most host tests make active: the start every
// signed-in host test shares, so each shows only what it adds.
#pragma once

#include <filesystem>
#include <map>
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
// The extra_sql of activate_server_workspace for a workspace whose first
// download is done, so sync runs go straight to pushing and pulling.
inline const std::string kServerWorkspaceBootstrapped =
    std::string("INSERT INTO sync_state(workspace_id, bootstrap_status) VALUES ('") + kServerWorkspace +
    "', 'completed')";
// The access token of the session open_session stores, for tests that send
// it to a loopback backend themselves.
inline constexpr const char* kSessionAccessToken = "ACCESS-SECRET-1";

// What a test adds to a host's environment: a loopback backend's address, a
// resource folder, stand-ins on the PATH.
using HostEnv = std::map<std::string, std::string>;

// Waits for the start-up of a host the test made itself (the first answer,
// up to three minutes) and signs "abc" in; a failed step is fatal.
void sign_in_abc(HeadlessProcess& host);

class SignedInHome {
 public:
  // The host's data folder in the home, and the database of "abc" in it.
  std::filesystem::path data_dir() const;
  std::filesystem::path user_db() const;
  // A started host (TZ pinned to UTC, then `env`) that has answered its
  // first call, nobody signed in and the device-local database active. The
  // first answer waits for the host's start-up, which a loaded machine can
  // stretch well past the per-call time-out; a failed start is fatal, so
  // ASSERT_NO_FATAL_FAILURE around the call stops the test there.
  std::unique_ptr<HeadlessProcess> launch(const HostEnv& env = {}) const;
  // A launched host that has "abc" signed in on its own database.
  std::unique_ptr<HeadlessProcess> start(const HostEnv& env = {}) const;
  // kServerWorkspace accessible to "abc" (with the rows of extra_sql, written
  // in the same step), active with sync on, and, with `with_session`, a
  // saved session.
  void activate_server_workspace(HeadlessProcess& host, const std::string& extra_sql = "",
                                 bool with_session = true) const;
  // The saved tokens of "abc" (device "dev-1") the sync run signs with.
  static void save_session(HeadlessProcess& host);
  // The session of "abc" the interface opens at sign-in (kSessionAccessToken,
  // refresh token "R1"), which backend calls carry; a refusal is fatal.
  static void open_session(HeadlessProcess& host);
  // A sign-in as the interface makes it: open_session, then the database of
  // "abc" chosen; a failed step is fatal.
  static void sign_in_with_session(HeadlessProcess& host);

  TempDir home;
};

}  // namespace tovemar::testing
