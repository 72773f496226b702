// The start-up check: a staged package that is whole, newer and verified is
// published; anything else is cleaned out, and every outcome is in the status.
#include <gtest/gtest.h>
#include <sodium.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>

#include "state/runtime_state.h"
#include "support/temp_dir.h"
#include "features/updater/ready_metadata.h"
#include "features/updater/staged_update.h"
#include "features/updater/update_cache.h"
#include "features/updater/updater_state.h"

namespace tovemar::updater {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// A key pair and a signature made by the minisign program.
constexpr std::string_view kPublicKey =
    "untrusted comment: minisign public key 48185EC8D995FDEC\n"
    "RWTs/ZXZyF4YSOlMpoYjC5oTIFOTBjZwbh02eN7KHEAhNopOn5CmD50e\n";
// Sixteen bytes, and the text that kSignature was made over: changing one byte here breaks the
// tests that expect the package to verify.
constexpr std::string_view kInstaller = "catalogue bytes\n";
constexpr std::string_view kSignature =
    "untrusted comment: signature from minisign secret key\n"
    "RUTs/ZXZyF4YSFCEjgzIqvtIQNZMC3aBtRlK1s1vwu8jNyGlHBKkPA6nmsz4e+QKLZfpwhOh3rUAplx+48DhnbFX2TO6ObIlUwg=\n"
    "trusted comment: fixture\n"
    "RYrScPKzw31As1S9F6uugYO1QnPzLqi9WYPXCpK0cU9v8eHyGsOyqYRv6pLhQsEIsk+3hJAkIHNfhWd9n1viCg==\n";

// libsodium's encoded length counts the closing NUL, which the final resize drops. For the 16
// bytes of kInstaller it gives 25, and 24 characters are returned.
std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A set, so the order in which the folder is listed does not matter. Dot files are included, and a
// missing folder throws.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// What a cleaned cache still holds. Comparing the full set also catches a leftover that a test did
// not think of.
const std::set<std::string> kEmptyCache{".lock", ".tovemar-updater-cache"};

// Each test gets its own temporary folder, public key setting and status holder. A test calls
// stage() or make_cache() to set up the cache on disk, changes files if its case needs that, then
// calls run() and judges both the returned snapshot and the names left in updates().
class UpdaterStartup : public ::testing::Test {
 public:
  fs::path updates() const { return tmp_.path() / "updates"; }
  // Goes through the updater's own entry point, so the folder carries the marks of a real cache.
  // The result is tested and not kept, so whatever it owns is gone before the start-up check runs.
  void make_cache() {
    ASSERT_TRUE(begin_update_cache_operation(status_, tmp_.path(), state::UpdaterOperation::Checking));
  }
  // Writes an installer and metadata that agree: the size is taken from the bytes and the file
  // name from the version. A case that needs them to disagree must change the file after this
  // call. The default signature fits kInstaller only.
  void stage(const std::string& version, std::string_view bytes, std::string_view signature = kSignature) {
    make_cache();
    ReadyMetadata m;
    m.version = version;
    m.size_bytes = bytes.size();
    m.signature = base64(signature);
    m.file_name = "Tovemar_" + version + "_x64-setup.exe";
    m.downloaded_at = "2026-03-01T10:20:30+00:00";
    write_file(updates() / m.file_name, std::string(bytes));
    // canonical() throws for a path that does not exist, so make_cache() has to come first.
    ASSERT_TRUE(write_ready_metadata(fs::canonical(updates()), m));
  }
  state::UpdaterStatusSnapshot run() {
    // The running version that staged versions are measured against: 9.0.0 is newer, 0.3.18 is
    // equal and 0.3.17 is older.
    run_updater_startup(status_, tmp_.path(), "0.3.18");
    // Whatever the outcome, the check must leave the operation slot free. The guard is a temporary
    // that ends with this statement, before the snapshot is taken.
    EXPECT_FALSE(status_->lock().value()->operation);
    return snapshot_updater_status(*status_);
  }

  TempDir tmp_;
  ScopedEnv key_{"TOVEMAR_UPDATER_PUBKEY", base64(kPublicKey)};
  // Tests with several cases replace this holder for each case, so no phase or error carries over.
  state::UpdaterStatusHolder status_ = state::updater_status_new();
};

TEST_F(UpdaterStartup, FirstStartMakesTheCacheAndEndsIdle) {
  const auto s = run();
  EXPECT_EQ(s.phase, "idle");
  EXPECT_FALSE(s.ready_package);
  EXPECT_FALSE(s.last_error);
  EXPECT_EQ(names_in(updates()), kEmptyCache);
}

// The older installer and the partial download must go while the package and its metadata stay.
// The bytes are plain text, so this also shows that the check does not ask for a PE header.
TEST_F(UpdaterStartup, AVerifiedNewerPackageIsPublishedAndTheCachePrunedAroundIt) {
  stage("9.0.0", kInstaller);
  write_file(updates() / "Tovemar_8.0.0_x64-setup.exe", "older");
  write_file(updates() / "download.part", "partial");
  const auto s = run();
  EXPECT_EQ(s.phase, "idle");
  ASSERT_TRUE(s.ready_package);
  EXPECT_EQ(s.ready_package->version, "9.0.0");
  EXPECT_EQ(s.ready_package->size_bytes, kInstaller.size());
  EXPECT_EQ(s.ready_package->installer_format, "pe");
  EXPECT_TRUE(s.installable);
  EXPECT_EQ(names_in(updates()), (std::set<std::string>{".lock", ".tovemar-updater-cache", "ready.json",
                                                        "Tovemar_9.0.0_x64-setup.exe"}));
}

// A package that is merely out of date or incomplete is no error: the phase rests at idle and
// last_error stays empty, unlike a failed signature.
TEST_F(UpdaterStartup, StalePackagesAreCleanedToIdle) {
  struct Case {
    std::string name;
    std::function<void(UpdaterStartup&)> prepare;
  };
  const Case cases[] = {
      {"not newer", [](UpdaterStartup& t) { t.stage("0.3.18", kInstaller); }},
      {"older", [](UpdaterStartup& t) { t.stage("0.3.17", kInstaller); }},
      {"other size",
       [](UpdaterStartup& t) {
         t.stage("9.0.0", kInstaller);
         // The metadata still says 16 bytes while the file now has 24.
         write_file(t.updates() / "Tovemar_9.0.0_x64-setup.exe", "catalogue bytes, longer\n");
       }},
      {"installer missing",
       [](UpdaterStartup& t) {
         t.stage("9.0.0", kInstaller);
         fs::remove(t.updates() / "Tovemar_9.0.0_x64-setup.exe");
       }},
      {"partial download only",
       [](UpdaterStartup& t) {
         t.make_cache();
         write_file(t.updates() / "download.part", "partial");
         write_file(t.updates() / "ready.json.tmp", "{");
       }},
  };
  for (const auto& c : cases) {
    // Removes the previous case's cache; on the first pass there is none, which remove_all
    // accepts.
    fs::remove_all(updates());
    status_ = state::updater_status_new();
    c.prepare(*this);
    const auto s = run();
    EXPECT_EQ(s.phase, "idle") << c.name;
    EXPECT_FALSE(s.ready_package) << c.name;
    EXPECT_FALSE(s.last_error) << c.name;
    EXPECT_EQ(names_in(updates()), kEmptyCache) << c.name;
  }
}

TEST_F(UpdaterStartup, AnInstallerThatDoesNotVerifyIsCleanedAndRecordedAsSignature) {
  std::string other_key_id(kSignature);
  // The fifth character starts the second Base64 group, bytes 3 to 5 of the decoded line. minisign
  // keeps the key id in bytes 2 to 9, so the line stays valid Base64 but names another key.
  other_key_id[other_key_id.find("RUTs") + 4] = 't';
  struct Case {
    std::string name;
    std::string bytes;
    std::string signature;
  };
  // The altered text is also 16 bytes long, so the size agrees and only the signature can reject
  // it. stage() encodes "garbage" too, so that case fails on the signature's form and not on its
  // Base64.
  const Case cases[] = {
      {"altered byte, same size", "catalogue bytez\n", std::string(kSignature)},
      {"foreign key", std::string(kInstaller), other_key_id},
      {"not a signature", std::string(kInstaller), "garbage"},
  };
  for (const auto& c : cases) {
    fs::remove_all(updates());
    status_ = state::updater_status_new();
    stage("9.0.0", c.bytes, c.signature);
    const auto s = run();
    EXPECT_EQ(s.phase, "error") << c.name;
    EXPECT_FALSE(s.ready_package) << c.name;
    ASSERT_TRUE(s.last_error) << c.name;
    EXPECT_EQ(s.last_error->kind, "signature");
    EXPECT_FALSE(s.last_error->transient);
    EXPECT_FALSE(s.last_error->detail);
    EXPECT_EQ(names_in(updates()), kEmptyCache) << c.name;
  }
}

// The same package is published when alone, so the one unknown file is what gets the cache
// refused. Nothing may then be deleted, not even the updater's own files.
TEST_F(UpdaterStartup, ARefusedCacheIsLeftAsFoundWithTheKindInTheStatus) {
  stage("9.0.0", kInstaller);
  write_file(updates() / "notes.txt", "mine");
  const auto before = names_in(updates());
  const auto s = run();
  EXPECT_EQ(s.phase, "error");
  ASSERT_TRUE(s.last_error);
  EXPECT_EQ(s.last_error->kind, "cacheUnavailable");
  EXPECT_EQ(names_in(updates()), before);
}

TEST_F(UpdaterStartup, SignatureErrorsAreWorded) {
  stage("9.0.0", kInstaller);
  const fs::path installer = updates() / "Tovemar_9.0.0_x64-setup.exe";
  files::UniqueFd fd(::open(installer.c_str(), O_RDONLY | O_CLOEXEC));
  // Shows that the file, key and signature fit together, so each failure below comes from the one
  // value its case changes.
  EXPECT_TRUE(verify_update_signature(fd.get(), base64(kSignature)));
  struct Case {
    std::optional<std::string> key;
    std::string signature;
    std::string message;
  };
  // Only the start of each message is compared, as the rest carries the cause. A nullopt key keeps
  // the fixture's valid one, so the fault lies in the signature.
  const Case cases[] = {
      {"", base64(kSignature), "Updater public key is invalid: "},
      {"***", base64(kSignature), "Updater public key is not base64: "},
      {base64("\xff\xfe"), base64(kSignature), "Updater public key is not UTF-8: "},
      {std::nullopt, "not base64!", "Update signature is not base64: "},
      {std::nullopt, base64("untrusted comment: x\n"), "Update signature is invalid: "},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so that later cases without a key of their own see the
    // fixture's key again.
    std::optional<ScopedEnv> key;
    if (c.key) key.emplace("TOVEMAR_UPDATER_PUBKEY", *c.key);
    auto verified = verify_update_signature(fd.get(), c.signature);
    ASSERT_FALSE(verified) << c.message;
    EXPECT_EQ(verified.error().kind, "signature");
    EXPECT_TRUE(verified.error().message.starts_with(c.message)) << verified.error().message;
  }
}

}  // namespace
}  // namespace tovemar::updater
