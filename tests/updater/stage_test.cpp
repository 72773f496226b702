// Check and stage against a loopback feed and download server: what is
// staged, what is left alone, and every refusal of the download's checks.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "state/runtime_state.h"
#include "json/json.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"
#include "update_fixtures.h"
#include "features/updater/check_and_stage.h"
#include "features/updater/ready_metadata.h"
#include "features/updater/update_cache.h"
#include "features/updater/updater_state.h"

namespace tovemar::updater {
namespace {

namespace fs = std::filesystem;
using fixtures::installer_bytes;
using fixtures::SigningKey;
using testing::LoopbackServer;
using testing::ScopedEnv;
using testing::TempDir;

// Runs the whole check, download and staging path against a local server. The fixture serves a
// feed and an installer, points the updater at them through environment variables and signs each
// offer with its own key unless a test supplies a signature. Tests change the offer, call the
// check and compare the returned snapshot or error, the stored status, the download count and the
// names in the cache directory. The last test calls the installer inspection and the download step
// directly, for inputs that a check would not pass on.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// A feed at /feed.json offering `version` for download at /installer, both
// changeable between calls.
class UpdaterStage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(key_.ok()) << "minisign could not make a key";
    // The handlers run on the server's threads, so the mutex keeps a request from reading a feed
    // or installer that offer() is just replacing.
    server_.server().Get("/feed.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.set_content(feed_, "application/json");
    });
    server_.server().Get("/installer", [this](const httplib::Request&, httplib::Response& res) {
      // Counts requests, including those answered with an error status, so an unchanged count
      // proves that the download was not even tried.
      ++downloads_;
      std::lock_guard lock(mutex_);
      res.status = download_status_;
      res.set_content(installer_, "application/octet-stream");
    });
    server_.start();
    // The variables can be set only now, because their values depend on the running server and the
    // generated key.
    endpoint_.emplace("TOVEMAR_UPDATER_ENDPOINT", server_.origin() + "/feed.json");
    pubkey_.emplace("TOVEMAR_UPDATER_PUBKEY", key_.public_key_setting());
  }
  void offer(const std::string& version, const std::string& installer, std::optional<std::string> signature = {}) {
    // Without an explicit signature the installer gets a valid one, so a refusal in such a case
    // has to come from some other check.
    const std::string sig = signature ? *signature : key_.sign(installer);
    // The Linux entry leads to a host name that cannot resolve; picking the wrong platform would
    // therefore fail visibly.
    nlohmann::json feed = {{"version", version},
                           {"platforms",
                            {{"windows-x86_64", {{"url", server_.origin() + "/installer"}, {"signature", sig}}},
                             {"linux-x86_64", {{"url", "http://elsewhere.invalid/x"}, {"signature", "x"}}}}}};
    std::lock_guard lock(mutex_);
    feed_ = feed.dump();
    installer_ = installer;
  }
  // The default running version is older than the releases offered for staging, and the tests for
  // "nothing newer" use versions at or below it.
  std::expected<state::UpdaterStatusSnapshot, state::UpdaterCommandError> check(std::string_view running = "0.3.18") {
    return check_and_stage(status_, tmp_.path(), running);
  }
  fs::path updates() const { return tmp_.path() / "updates"; }

  SigningKey key_;
  LoopbackServer server_;
  std::mutex mutex_;
  std::string feed_ = "{}";
  std::string installer_;
  int download_status_ = 200;
  std::atomic<int> downloads_{0};
  std::optional<ScopedEnv> endpoint_, pubkey_;
  TempDir tmp_;
  state::UpdaterStatusHolder status_ = state::updater_status_new();
};

// The marker starts six bytes before the 65,536 boundary, so even the ordinary good installer
// makes the search join two chunks.
const std::string kGood = installer_bytes(70'000, 65'530);
// A cache without a package still holds its lock and marker files.
const std::set<std::string> kEmptyCache{".lock", ".tovemar-updater-cache"};

TEST_F(UpdaterStage, StagesANewerReleaseWithItsReadyFile) {
  offer("1.4.0", kGood);
  const auto staged = check();
  ASSERT_TRUE(staged) << staged.error().message;
  // Compared as text, so the order of the keys and the explicit null for lastError are part of the
  // expectation.
  EXPECT_EQ(json::to_text(*staged).value(),
            R"({"phase":"idle","readyPackage":{"version":"1.4.0","sizeBytes":70000,"installerFormat":"pe"},"lastError":null,"installable":true})");
  EXPECT_EQ(names_in(updates()),
            (std::set<std::string>{".lock", ".tovemar-updater-cache", "Tovemar_1.4.0_x64-setup.exe", "ready.json"}));
  EXPECT_EQ(testing::read_file(updates() / "Tovemar_1.4.0_x64-setup.exe"), kGood);
  const std::string ready = testing::read_file(updates() / "ready.json");
  // Only the signature and the time vary between runs. The fraction may be absent or have 3, 6 or
  // 9 digits, and since the whole text must match, nothing may follow the closing brace.
  const std::regex shape(
      "\\{\n  \"schemaVersion\": 1,\n  \"version\": \"1\\.4\\.0\",\n  \"sizeBytes\": 70000,\n  \"signature\": \"[A-Za-z0-9+/=]+\",\n"
      "  \"target\": \"windows-x86_64-nsis\",\n  \"installerFormat\": \"pe\",\n  \"fileName\": \"Tovemar_1\\.4\\.0_x64-setup\\.exe\",\n"
      "  \"downloadedAt\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{3}|\\.\\d{6}|\\.\\d{9})?\\+00:00\"\n\\}");
  EXPECT_TRUE(std::regex_match(ready, shape)) << ready;
  const auto seen = server_.seen();
  // One request for the feed and one for the installer, in that order, which is why index 1 below
  // is the download.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header("Accept"), "application/octet-stream");
  EXPECT_EQ(seen[1].header("User-Agent"), std::nullopt);
}

// What a second check does with the staged 1.4.0 for each offer.
TEST_F(UpdaterStage, OffersBesideAStagedPackage) {
  offer("1.4.0", kGood);
  ASSERT_TRUE(check());
  struct Case {
    std::string offered;
    std::string phase;
    std::optional<std::string> error_kind;
    std::string ready_version;
  };
  // The offer is measured against the staged package too: 1.3.9 is newer than the running 0.3.18
  // but older than 1.4.0, and build metadata does not make 1.4.0 newer than itself. An unreadable
  // version is an error here, whereas with nothing staged the same text leaves the status idle.
  const std::vector<Case> cases = {
      {"1.4.0", "idle", std::nullopt, "1.4.0"},
      {"1.3.9", "idle", std::nullopt, "1.4.0"},
      {"1.4.0+build.7", "idle", std::nullopt, "1.4.0"},
      {"release-next", "error", "checkFailed", "1.4.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    offer(c.offered, kGood);
    const int before = downloads_;
    const auto s = check();
    // A failed check beside a staged package still returns a snapshot; the failure shows in its
    // phase and last error, not as a rejected call.
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->phase, c.phase);
    ASSERT_TRUE(s->ready_package);
    EXPECT_EQ(s->ready_package->version, c.ready_version);
    EXPECT_EQ(s->last_error ? std::optional(s->last_error->kind) : std::nullopt, c.error_kind);
    EXPECT_FALSE(s->last_error && s->last_error->detail);
    EXPECT_EQ(downloads_, before) << "nothing downloaded";
  }
  // A newer one replaces the staged package whole.
  offer("1.5.0-rc.1", kGood);
  const auto newer = check();
  ASSERT_TRUE(newer) << newer.error().message;
  EXPECT_EQ(newer->ready_package->version, "1.5.0-rc.1");
  EXPECT_EQ(names_in(updates()), (std::set<std::string>{".lock", ".tovemar-updater-cache",
                                                       "Tovemar_1.5.0-rc.1_x64-setup.exe", "ready.json"}));
}

TEST_F(UpdaterStage, NothingNewerLeavesTheCacheEmptyAndIdle) {
  // An unreadable version, the running version itself and an older one.
  for (const std::string version : {"release-next", "0.3.18", "0.3.17"}) {
    SCOPED_TRACE(version);
    offer(version, kGood);
    const auto s = check();
    ASSERT_TRUE(s);
    EXPECT_EQ(json::to_text(*s).value(), R"({"phase":"idle","readyPackage":null,"lastError":null,"installable":false})");
  }
  // No entry for this platform: nothing is offered.
  {
    std::lock_guard lock(mutex_);
    // Written directly because offer() always adds a Windows entry. The version is high enough
    // that only the missing platform can hold it back.
    feed_ = R"({"version":"9.0.0","platforms":{"linux-x86_64":{"url":"http://x.invalid/","signature":"x"}}})";
  }
  ASSERT_TRUE(check());
  // The count covers all the checks in this test, since it is not reset between them.
  EXPECT_EQ(downloads_, 0);
  EXPECT_EQ(names_in(updates()), kEmptyCache);
}

TEST_F(UpdaterStage, AFailedCheckIsOfflineAndKeepsTheStagedPackageInstallable) {
  offer("1.4.0", kGood);
  ASSERT_TRUE(check());
  // The first address refuses the connection, the second is answered by the server with a missing
  // page; both count as being offline. The query in the first gives the redaction of the detail
  // something to hide.
  for (const std::string& endpoint :
       {"http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/feed.json?key=secret",
        server_.origin() + "/missing.json"}) {
    SCOPED_TRACE(endpoint);
    ScopedEnv moved("TOVEMAR_UPDATER_ENDPOINT", endpoint);
    const auto s = check();
    ASSERT_TRUE(s) << "an offline check answers the snapshot";
    EXPECT_EQ(s->phase, "error");
    ASSERT_TRUE(s->last_error);
    EXPECT_EQ(s->last_error->kind, "offline");
    EXPECT_TRUE(s->last_error->transient);
    ASSERT_TRUE(s->last_error->detail);
    EXPECT_EQ(s->last_error->detail->find("secret"), std::string::npos) << *s->last_error->detail;
    // The phase alone does not decide this: the package staged earlier can still be installed
    // while the last check reads "error".
    EXPECT_TRUE(s->installable);
    EXPECT_EQ(s->ready_package->version, "1.4.0");
  }
  // An endpoint that is no web address cannot make a checker: rejected.
  ScopedEnv broken("TOVEMAR_UPDATER_ENDPOINT", "file:///etc/passwd");
  const auto refused = check();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, "checkFailed");
  EXPECT_TRUE(refused.error().message.starts_with("Could not build updater: ")) << refused.error().message;
  // The call returned an error instead of a snapshot, so the status is read separately to show
  // that the failure was recorded there as well, this time with a detail.
  const auto after = snapshot_updater_status(*status_);
  EXPECT_EQ(after.phase, "error");
  EXPECT_TRUE(after.last_error->detail);
}

// Every download refusal: the rejection, phase "error" with no package, and
// no "download.part" left behind.
TEST_F(UpdaterStage, DownloadRefusals) {
  SigningKey other;
  ASSERT_TRUE(other.ok());
  std::string altered = kGood;
  // Flips a single bit. The signature made from this copy is well formed and from the right key,
  // but the server sends the unaltered bytes, so only the content check can fail.
  altered[1000] ^= 1;
  struct Case {
    std::string name;
    std::string installer;
    std::optional<std::string> signature;
    int status;
    std::string kind;
    std::string message_start;
  };
  // The rows with an empty signature are signed properly by offer(), so the short file, the
  // missing "MZ", the missing marker and the bad PE offset get past the signature and fail on the
  // file's form. In the last row the offset 5000 lies beyond the 1000 bytes of the file.
  const std::vector<Case> cases = {
      {"404", kGood, std::nullopt, 404, "downloadFailed", "Update download failed with status 404 Not Found"},
      {"altered byte", kGood, key_.sign(altered), 200, "signature", "Update signature verification failed: "},
      {"foreign key", kGood, other.sign(kGood), 200, "signature", "Update signature verification failed: "},
      {"bad base64", kGood, "not base64!", 200, "signature", "Update signature is not base64: "},
      {"short", "MZ", std::nullopt, 200, "downloadFailed", "Downloaded package is not an NSIS executable."},
      {"no MZ", "XX" + kGood.substr(2), std::nullopt, 200, "downloadFailed",
       "Downloaded package is not an NSIS executable."},
      {"no marker", installer_bytes(70'000, std::string::npos), std::nullopt, 200, "downloadFailed",
       "Downloaded package is not an NSIS executable."},
      {"PE offset past end", installer_bytes(1000, 500, 5000), std::nullopt, 200, "downloadFailed",
       "Downloaded package is not a PE executable: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same version can be offered each time because a refusal stages nothing, so 2.0.0 stays
    // newer than what is there.
    offer("2.0.0", c.installer, c.signature);
    download_status_ = c.status;
    const auto s = check();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, c.kind);
    EXPECT_TRUE(s.error().message.starts_with(c.message_start)) << s.error().message;
    if (c.name == "404") {
      // The other messages end in a variable reason and are compared by their start; this one is
      // fixed and must match in full.
      EXPECT_EQ(s.error().message, c.message_start);
    }
    const auto after = snapshot_updater_status(*status_);
    EXPECT_EQ(after.phase, "error");
    // Nothing was staged before these downloads, so no earlier package can appear here.
    EXPECT_FALSE(after.ready_package);
    EXPECT_EQ(after.last_error->kind, c.kind);
    EXPECT_FALSE(after.last_error->detail);
    EXPECT_EQ(names_in(updates()), kEmptyCache);
  }
}

TEST_F(UpdaterStage, InspectionFindsTheMarkerAnywhereAndAnUnsafeNameIsRefused) {
  const fs::path file = tmp_.path() / "installer";
  struct Case {
    std::size_t size;
    std::size_t marker_at;
    bool nsis;
  };
  // Across the first chunk boundary, at the very end, in a later chunk.
  for (const auto& c : std::vector<Case>{{70'000, 65'536 - 11, true}, {65'536 + 22, 65'536 - 1, true},
                                         {200'000, 199'977, true}, {200'000, 140'000, true},
                                         {200'000, std::string::npos, false}}) {
    SCOPED_TRACE(c.marker_at);
    testing::write_file(file, installer_bytes(c.size, c.marker_at));
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const auto inspected = inspect_installer(fd);
    ::close(fd);
    // A file without the marker is a successful inspection with the answer false, so having a
    // result and its value are checked apart.
    ASSERT_TRUE(inspected);
    EXPECT_EQ(*inspected, c.nsis);
  }

  // No semantic version holds a slash, so the check never offers one; the
  // download itself still refuses to name a file by it.
  auto guard = begin_update_cache_operation(status_, tmp_.path(), state::UpdaterOperation::Checking);
  ASSERT_TRUE(guard);
  // Serves the installer for the calls below; the feed's version plays no part because no check is
  // run.
  offer("unused", kGood);
  for (const std::string version : {"2.0.0/..", "2.0.0\\x", "C:2.0.0", "2..0"}) {
    SCOPED_TRACE(version);
    // The address and the signature are both good, which leaves the version as the sole cause of
    // the refusal. "2..0" has no separator and fails for its double dot.
    const auto staged = updater_download_package(guard->directory(), guard->lock(),
                                                 {version, server_.origin() + "/installer", key_.sign(kGood)});
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().message, "Downloaded package name is unsafe.");
    // The refusal must leave no partial download behind either.
    EXPECT_EQ(names_in(guard->directory()), kEmptyCache);
  }
}

}  // namespace
}  // namespace tovemar::updater
