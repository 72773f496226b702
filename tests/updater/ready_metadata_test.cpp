// The staged package's "ready.json": its exact bytes, the read-back checks
// and the pruning around the kept installer.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "state/runtime_state.h"
#include "support/temp_dir.h"
#include "features/updater/ready_metadata.h"
#include "features/updater/update_cache.h"

namespace tovemar::updater {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Exercises how the record of a staged installer is written, read back and used beside the cache's
// pruning. The fixture lets a cache operation create the directory, and the tests then call the
// metadata functions on it directly. Writing and reading are checked as a pair, and hand-written
// texts show which records the reader turns down. The last tests cover linked files, unsafe names
// and the files that pruning spares.
ReadyMetadata sample() {
  ReadyMetadata m;
  m.version = "1.2.3";
  m.size_bytes = 123456;
  m.signature = "dW50cnVzdGVkIGNvbW1lbnQ=";
  m.file_name = "Tovemar_1.2.3_x64-setup.exe";
  m.downloaded_at = "2026-03-01T10:20:30.5+00:00";
  return m;
}

class UpdaterReady : public ::testing::Test {
 protected:
  void SetUp() override {
    // The guard is local, so the operation it stands for ends with SetUp; what remains for the
    // tests is the prepared directory with its lock and marker files.
    auto guard = begin_update_cache_operation(status_, tmp_.path(), state::UpdaterOperation::Checking);
    ASSERT_TRUE(guard);
    dir_ = guard->directory();
  }
  TempDir tmp_;
  state::UpdaterStatusHolder status_ = state::updater_status_new();
  fs::path dir_;
};

TEST(UpdaterReadyTime, DownloadedAtUsesTheFewestExactFractionDigits) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{year{2026} / 3 / 1} + hours{10} + minutes{20} + seconds{30};
  EXPECT_EQ(format_downloaded_at(base), "2026-03-01T10:20:30+00:00");
  // The fraction grows in steps of three digits, to the shortest of 0, 3, 6 or 9 that loses
  // nothing: 1500 microseconds are 0.0015 seconds and need six digits, ".001500".
  EXPECT_EQ(format_downloaded_at(base + milliseconds{500}), "2026-03-01T10:20:30.500+00:00");
  EXPECT_EQ(format_downloaded_at(base + microseconds{1500}), "2026-03-01T10:20:30.001500+00:00");
  EXPECT_EQ(format_downloaded_at(base + nanoseconds{7}), "2026-03-01T10:20:30.000000007+00:00");
}

TEST_F(UpdaterReady, WrittenBytesAreExactAndReadBack) {
  ASSERT_TRUE(write_ready_metadata(dir_, sample()));
  // The schema version, target and installer format are not set by sample(); the writer adds them.
  // The text ends at the brace without a newline, and the time keeps its single fraction digit
  // because it is written as given.
  EXPECT_EQ(read_file(dir_ / "ready.json"),
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"version\": \"1.2.3\",\n"
            "  \"sizeBytes\": 123456,\n"
            "  \"signature\": \"dW50cnVzdGVkIGNvbW1lbnQ=\",\n"
            "  \"target\": \"windows-x86_64-nsis\",\n"
            "  \"installerFormat\": \"pe\",\n"
            "  \"fileName\": \"Tovemar_1.2.3_x64-setup.exe\",\n"
            "  \"downloadedAt\": \"2026-03-01T10:20:30.5+00:00\"\n"
            "}");
  // A leftover temporary name would mean that the new text was not moved into place.
  EXPECT_FALSE(fs::exists(dir_ / "ready.json.tmp"));
  EXPECT_EQ(read_ready_metadata(dir_), sample());

  // Written again, the file is replaced whole.
  auto next = sample();
  next.size_bytes = 7;
  ASSERT_TRUE(write_ready_metadata(dir_, next));
  EXPECT_EQ(read_ready_metadata(dir_), next);
}

TEST_F(UpdaterReady, FilesThatFailACheckReadAsNothing) {
  // No installer lies in the directory and "x" is no time, yet this text reads, so the reader
  // checks neither the file's presence nor the form of downloadedAt.
  const std::string good = R"({"schemaVersion":1,"version":"1.2.3","sizeBytes":5,"signature":"c2ln",)"
                           R"("target":"windows-x86_64-nsis","installerFormat":"pe",)"
                           R"("fileName":"Tovemar_1.2.3_x64-setup.exe","downloadedAt":"x"})";
  struct Case {
    std::string text;
    bool reads;
  };
  // Replaces the first match only. The searched text must occur in the good record, or replace()
  // throws for a position past the end.
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // Trailing whitespace, unknown keys and the array form with values in field order are accepted.
  // Changing the version in the file name alone fails because the name must match the version
  // field. 4294967296 is one more than 32 unsigned bits can hold, and a repeated key is refused
  // even though both values are valid.
  const Case cases[] = {
      {good, true},
      {good + " \n\t\r\n", true},
      {with("\"downloadedAt\":\"x\"", "\"downloadedAt\":\"x\",\"extra\":[1]"), true},
      {R"([1,"1.2.3",5,"c2ln","windows-x86_64-nsis","pe","Tovemar_1.2.3_x64-setup.exe","x"])", true},
      {good + "x", false},
      {with("\"schemaVersion\":1", "\"schemaVersion\":2"), false},
      {with("\"installerFormat\":\"pe\"", "\"installerFormat\":\"elf\""), false},
      {with("windows-x86_64-nsis", "windows-x86_64-msi"), false},
      {with("\"signature\":\"c2ln\"", "\"signature\":\" \\t\""), false},
      {with("Tovemar_1.2.3_x64", "Tovemar_1.2.4_x64"), false},
      {with("\"version\":\"1.2.3\"", "\"version\":\"../1.2.3\""), false},
      {with(",\"downloadedAt\":\"x\"", ""), false},
      {with("\"sizeBytes\":5", "\"sizeBytes\":-5"), false},
      {with("\"schemaVersion\":1", "\"schemaVersion\":4294967296"), false},
      {with("\"sizeBytes\":5", "\"sizeBytes\":5,\"sizeBytes\":6"), false},
      {with("\"sizeBytes\":5", "\"sizeBytes\":\"5\""), false},
      {"", false},
  };
  for (const auto& c : cases) {
    write_file(dir_ / "ready.json", c.text);
    EXPECT_EQ(read_ready_metadata(dir_).has_value(), c.reads) << c.text;
  }
  fs::remove(dir_ / "ready.json");
  EXPECT_FALSE(read_ready_metadata(dir_));
  write_file(tmp_.path() / "elsewhere.json", good);
  // The link leads to a record that would be accepted as a plain file, so the refusal can only
  // come from the link itself. The old file had to go first, since a link cannot be created over
  // an existing name.
  fs::create_symlink(tmp_.path() / "elsewhere.json", dir_ / "ready.json");
  EXPECT_FALSE(read_ready_metadata(dir_));
}

TEST_F(UpdaterReady, ALinkedReadyFileIsNeverReplacedAndUnsafeNamesAreRefused) {
  write_file(tmp_.path() / "elsewhere.json", "keep");
  fs::create_symlink(tmp_.path() / "elsewhere.json", dir_ / "ready.json");
  auto written = write_ready_metadata(dir_, sample());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, "cacheUnavailable");
  EXPECT_EQ(written.error().message, "Refusing to replace a reparse point.");
  EXPECT_EQ(read_file(tmp_.path() / "elsewhere.json"), "keep");

  auto unsafe = sample();
  unsafe.file_name = "../Tovemar_1.2.3_x64-setup.exe";
  // Clears whatever the refused write above may have left, so that the later check speaks for the
  // second write alone. Removing a missing file is no error.
  fs::remove(dir_ / "ready.json.tmp");
  auto refused = write_ready_metadata(dir_, unsafe);
  ASSERT_FALSE(refused);
  // The link is still in place here, so this message also shows that the name is checked before
  // the target file.
  EXPECT_EQ(refused.error().message, "Refusing an unsafe updater basename.");
  EXPECT_FALSE(fs::exists(dir_ / "ready.json.tmp"));

  auto pruned = prune_update_cache(dir_, "a/b");
  ASSERT_FALSE(pruned);
  EXPECT_EQ(pruned.error().message, "Refusing an unsafe updater basename.");
}

TEST_F(UpdaterReady, PruningKeepsTheReadyFileAndTheKeptInstaller) {
  for (const char* name : {"Tovemar_1.9.0_x64-setup.exe", "Tovemar_2.0.0_x64-setup.exe", "download.part",
                           "ready.json.tmp", "ready.json"}) {
    write_file(dir_ / name, "x");
  }
  // Pruning goes by names: "ready.json" holds just "x" here and is still kept. The older
  // installer, the partial download and the temporary record go.
  ASSERT_TRUE(prune_update_cache(dir_, "Tovemar_2.0.0_x64-setup.exe"));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{".lock", ".tovemar-updater-cache", "Tovemar_2.0.0_x64-setup.exe",
                                          "ready.json"}));
}

}  // namespace
}  // namespace tovemar::updater
