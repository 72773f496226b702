// The clean-up journal's pass reaches each queued folder from the data
// folder without following a link: a link put at the transcription folder,
// a root, the queued name or a folder inside, before the pass or between its
// check and its removal, never leads it to a folder outside, and a row goes
// only once the folder it queued is gone.
#include "features/transcription/store/cleanup_journal.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"

namespace tovemar::transcription {
namespace {

namespace fs = std::filesystem;

void put_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Every regular file beneath `top`, links not followed, with its content.
std::map<std::string, std::string> files_beneath(const fs::path& top) {
  std::map<std::string, std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink() || !it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    found[it->path().lexically_relative(top).string()] = {std::istreambuf_iterator<char>(in), {}};
  }
  return found;
}

// The text with each placeholder replaced by its value.
std::string filled_in(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [placeholder, value] : values) {
    if (const auto at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), value);
  }
  return text;
}

class TranscriptionCleanupJournal : public testing::PreparedDatabaseTest {
 protected:
  void TearDown() override { install_cleanup_removal_hook_for_testing({}); }

  std::string journal() {
    return testing::query_value(conn_, "SELECT group_concat(kind || ':' || locator) FROM "
                                       "transcription_replacement_cleanup")
        .value_or("");
  }

  testing::TempDir outside_;
};

TEST_F(TranscriptionCleanupJournal, APassFollowsNoLinkAndForgetsOnlyTheFolderItRemoved) {
  enum class When { Before, AtRemoval };
  struct Case {
    const char* what;
    When when;
    // What is moved aside and replaced, beneath the data folder; {root} is
    // the kind's root folder, {name} the queued name. Empty: nothing.
    std::string at;
    // Replaced by a link to the planted folder, or by an empty folder.
    bool link;
    bool row_kept;
    std::string said;
  };
  const std::string unverified =
      "[tovemar] Transcription cleanup could not verify directory: ai.transcription.error.invalidRecordingDirName\n";
  const std::string retried = "[tovemar] Transcription directory cleanup will be retried: ";
  const Case cases[] = {
      {"nothing changed", When::AtRemoval, "", true, false, ""},
      {"transcription folder", When::AtRemoval, "transcription", true, false, ""},
      {"root", When::AtRemoval, "transcription/{root}", true, false, ""},
      {"queued name", When::AtRemoval, "transcription/{root}/{name}", true, true, retried + "Not a directory\n"},
      {"folder inside", When::AtRemoval, "transcription/{root}/{name}/sub", true, false, ""},
      {"queued name, for another folder", When::AtRemoval, "transcription/{root}/{name}", false, true,
       retried + "the directory was moved away from its name\n"},
      {"transcription folder", When::Before, "transcription", true, true, unverified},
      {"root", When::Before, "transcription/{root}", true, true, unverified},
      {"queued name", When::Before, "transcription/{root}/{name}", true, true, unverified},
  };
  int round = 0;
  for (const std::string kind : {"recording", "job"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(kind + ", " + c.what + (c.when == When::Before ? ", before the pass" : ", at the removal"));
      ++round;
      const fs::path data = dir_ / ("data-" + std::to_string(round));
      const std::string root = kind == "job" ? "jobs" : "recordings";
      const std::string name = "queued-" + std::to_string(round);
      const fs::path folder = data / "transcription" / root / name;
      put_file(folder / "capture.wav", "audio of " + name);
      put_file(folder / "sub" / "part.wav", "part of " + name);
      if (kind == "job") put_file(folder / std::string(kReplacementLeaseFile), "");
      // Wherever a followed link would lead the pass, a folder of the queued
      // name, holding audio, is waiting.
      const fs::path planted = outside_ / ("planted-" + std::to_string(round));
      for (const fs::path& under : {fs::path(), fs::path(name), fs::path(root) / name}) {
        put_file(planted / under / "capture.wav", "planted");
        put_file(planted / under / "sub" / "part.wav", "planted");
      }
      const auto planted_before = files_beneath(planted);
      testing::exec_sql(conn_, "DELETE FROM transcription_replacement_cleanup");
      testing::exec_sql(conn_, "INSERT INTO transcription_replacement_cleanup VALUES ('" + kind + "', '" + name +
                                   "', 'default')");

      const auto swap = [&] {
        const fs::path path = data / filled_in(c.at, {{"{root}", root}, {"{name}", name}});
        fs::rename(path, path.string() + ".aside");
        if (c.link) {
          fs::create_directory_symlink(planted, path);
        } else {
          fs::create_directory(path);
        }
      };
      int checked = 0;
      install_cleanup_removal_hook_for_testing([&](std::string_view k, std::string_view locator) {
        ++checked;
        EXPECT_EQ(k, kind);
        EXPECT_EQ(locator, name);
        if (c.when == When::AtRemoval && !c.at.empty()) swap();
      });
      if (c.when == When::Before) swap();
      const auto data_before = files_beneath(data);

      ::testing::internal::CaptureStderr();
      const Status passed = run_transcription_replacement_cleanup(conn_, data);
      const std::string said = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(passed) << passed.error();
      EXPECT_EQ(checked, c.when == When::AtRemoval ? 1 : 0);
      EXPECT_EQ(said, c.said);
      EXPECT_EQ(files_beneath(planted), planted_before) << "the planted folder outside was changed";
      const std::string left = journal();
      EXPECT_EQ(left, c.row_kept ? kind + ":" + name : "");
      // A row that went took its folder's audio along, wherever the swap
      // moved the folder: nothing is left that no row names.
      if (left.empty()) {
        EXPECT_EQ(files_beneath(data), (std::map<std::string, std::string>{}));
      }
      // A link there before the pass stops it before anything is removed.
      if (c.when == When::Before) {
        EXPECT_EQ(files_beneath(data), data_before);
      }
    }
  }
}

}  // namespace
}  // namespace tovemar::transcription
