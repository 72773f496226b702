// What a start-up finds in the data folder that a crash, or someone else,
// left there: half-made job and recording folders and reservations go unless
// a running job holds them, a link below the data folder is never followed
// by the sweep of temporary files, and a FIFO or an oversized file where the
// start-up reads a file of its own is refused without holding the host up.
// Each row plants its state in a fresh data folder, starts tovemar-headless
// over it and asks it something.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/headless.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace tovemar::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HeadlessProcess;

constexpr const char* kJob = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kOther = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// Exactly the shape of an atomic write's temporary file.
constexpr const char* kLookAlike = ".notes.txt.16fd2706-8baf-433b-82eb-8c7fada847da.tmp";

// One row's folders: the data folder under the row's HOME, a user's folder
// outside it, and the locks the row holds while the host starts (a job of a
// running instance).
struct Scene {
  testing::TempDir home;
  testing::TempDir user;
  fs::path data = home.path() / ".local/share/cloud.oderin.tovemar";
  std::vector<files::UniqueFd> held;

  fs::path at(const std::string& relative) const { return data / relative; }
  void file(const fs::path& path, const std::string& bytes = "x") const {
    fs::create_directories(path.parent_path());
    testing::write_file(path, bytes);
  }
  void folder(const fs::path& path) const { fs::create_directories(path); }
  // A lease file held as a running job holds it.
  void hold(const fs::path& path) {
    fs::create_directories(path.parent_path());
    files::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid()) << path;
    ASSERT_EQ(::flock(fd.get(), LOCK_EX), 0);
    held.push_back(std::move(fd));
  }
  // A root held as a start or a job holds it while it makes its folder
  // there (a shared lock of the root folder itself).
  void hold_root(const fs::path& root) {
    fs::create_directories(root);
    files::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid()) << root;
    ASSERT_EQ(::flock(fd.get(), LOCK_SH), 0);
    held.push_back(std::move(fd));
  }
  void fifo(const fs::path& path) const {
    fs::create_directories(path.parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  }
  // 6 GiB that take no room on the disk.
  void sparse(const fs::path& path) const {
    fs::create_directories(path.parent_path());
    files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid()) << path;
    ASSERT_EQ(::ftruncate(fd.get(), off_t{6} << 30), 0);
  }
  // Files and folders in the user's folder shaped like the application's
  // own leftovers.
  void user_files(const std::string& beneath = "") const {
    const fs::path root = user.path() / beneath;
    file(root / kLookAlike, "the user's");
    file(root / kJob / kLookAlike, "the user's");
    file(root / kOther / ".replacement-lease", "the user's");
    folder(root / "empty");
    file(root / (std::string(kOther) + ".ocr-job"), "the user's");
  }
  // A folder of the data folder made a link to the user's folder.
  void link_to_user(const std::string& relative) const {
    fs::create_directories(at(relative).parent_path());
    fs::create_directory_symlink(user.path(), at(relative));
  }
  // Everything the user's folder held is still there, as it was.
  void user_folder_untouched(const std::string& beneath = "") const {
    const fs::path root = user.path() / beneath;
    for (const auto& f : {root / kLookAlike, root / kJob / kLookAlike, root / kOther / ".replacement-lease",
                          root / (std::string(kOther) + ".ocr-job")}) {
      EXPECT_TRUE(fs::exists(f)) << f;
      if (fs::exists(f)) {
        EXPECT_EQ(testing::read_file(f), "the user's") << f;
      }
    }
    EXPECT_TRUE(fs::is_directory(root / "empty"));
  }
};

bool gone(const fs::path& path) {
  std::error_code ec;
  return !fs::exists(fs::symlink_status(path, ec));
}

// What the host answers once it has started; an answer that does not come
// in time ends the host and fails the row.
struct Answers {
  json tokens;
  json local_ai;
};
std::optional<Answers> ask(HeadlessProcess& host) {
  try {
    host.send_line(R"({"id":1,"cmd":"auth_load_tokens","args":{}})");
    host.send_line(R"({"id":2,"cmd":"local_ai_state_get","args":{}})");
    Answers out;
    out.tokens = host.wait_answer(1, std::chrono::seconds(30));
    out.local_ai = host.wait_answer(2, std::chrono::seconds(30));
    return out;
  } catch (const std::runtime_error&) {
    host.kill_hard();
    return std::nullopt;
  }
}

struct Row {
  const char* name;
  std::function<void(Scene&)> plant;
  std::function<void(const Scene&, const Answers&)> check;
};

void tokens_unreadable(const Answers& a) {
  EXPECT_EQ(a.tokens["ok"], false) << a.tokens;
  EXPECT_TRUE(a.tokens["error"].get<std::string>().starts_with("Token store read failed: ")) << a.tokens;
}
void local_ai_defaults(const Answers& a) {
  ASSERT_EQ(a.local_ai["ok"], true) << a.local_ai;
  EXPECT_EQ(a.local_ai["result"]["providerMode"], "cloud");
}

const Row kRows[] = {
    // Half-made job and recording folders and reservations.
    {"a job folder holding only its lease",
     [](Scene& s) { s.file(s.at("transcription/jobs/") / kJob / ".replacement-lease", ""); },
     [](const Scene& s, const Answers&) { EXPECT_TRUE(gone(s.at("transcription/jobs/") / kJob)); }},
    {"an empty job folder", [](Scene& s) { s.folder(s.at("transcription/jobs/") / kJob); },
     [](const Scene& s, const Answers&) { EXPECT_TRUE(gone(s.at("transcription/jobs/") / kJob)); }},
    {"a job folder whose lease a running job holds",
     [](Scene& s) { s.hold(s.at("transcription/jobs/") / kJob / ".replacement-lease"); },
     [](const Scene& s, const Answers&) {
       EXPECT_TRUE(fs::exists(s.at("transcription/jobs/") / kJob / ".replacement-lease"));
     }},
    {"an upload's recording folder holding only its lease",
     [](Scene& s) { s.file(s.at("transcription/recordings/") / kJob / ".replacement-lease", ""); },
     [](const Scene& s, const Answers&) { EXPECT_TRUE(gone(s.at("transcription/recordings/") / kJob)); }},
    {"an upload's recording folder whose lease a running job holds",
     [](Scene& s) { s.hold(s.at("transcription/recordings/") / kJob / ".replacement-lease"); },
     [](const Scene& s, const Answers&) {
       EXPECT_TRUE(fs::exists(s.at("transcription/recordings/") / kJob / ".replacement-lease"));
     }},
    {"a recording's start cut short after its folder and lock",
     [](Scene& s) {
       s.file(s.at("transcription/recordings/") / kJob / "capture.lock",
              json{{"sessionId", kJob}, {"startedAt", 1}, {"workspaceId", "local"}}.dump());
     },
     [](const Scene& s, const Answers&) { EXPECT_TRUE(gone(s.at("transcription/recordings/") / kJob)); }},
    {"an empty recording folder", [](Scene& s) { s.folder(s.at("transcription/recordings/") / kJob); },
     [](const Scene& s, const Answers&) { EXPECT_TRUE(gone(s.at("transcription/recordings/") / kJob)); }},
    {"an empty recording folder whose start is under way",
     [](Scene& s) {
       s.folder(s.at("transcription/recordings/") / kJob);
       s.hold_root(s.at("transcription/recordings"));
     },
     [](const Scene& s, const Answers&) {
       EXPECT_TRUE(fs::is_directory(s.at("transcription/recordings/") / kJob));
     }},
    {"an empty job folder whose job is being made",
     [](Scene& s) {
       s.folder(s.at("transcription/jobs/") / kJob);
       s.hold_root(s.at("transcription/jobs"));
     },
     [](const Scene& s, const Answers&) { EXPECT_TRUE(fs::is_directory(s.at("transcription/jobs/") / kJob)); }},
    {"a recording folder with audio and no row (another file's, say)",
     [](Scene& s) { s.file(s.at("transcription/recordings/") / kJob / "capture.wav", "RIFF"); },
     [](const Scene& s, const Answers&) {
       EXPECT_EQ(testing::read_file(s.at("transcription/recordings/") / kJob / "capture.wav"), "RIFF");
     }},
    {"an OCR reservation without its folder",
     [](Scene& s) { s.file(s.at("ocr/jobs/") / (std::string(kJob) + ".ocr-job"), ""); },
     [](const Scene& s, const Answers&) {
       EXPECT_TRUE(gone(s.at("ocr/jobs/") / (std::string(kJob) + ".ocr-job")));
     }},
    {"an OCR reservation a running job holds, its folder not made yet",
     [](Scene& s) { s.hold(s.at("ocr/jobs/") / (std::string(kJob) + ".ocr-job")); },
     [](const Scene& s, const Answers&) {
       EXPECT_TRUE(fs::exists(s.at("ocr/jobs/") / (std::string(kJob) + ".ocr-job")));
     }},
    {"a temporary file left in a real job folder",
     [](Scene& s) {
       s.file(s.at("transcription/jobs/") / kJob / kLookAlike);
       s.file(s.at("ocr/jobs/") / kJob / kLookAlike);
       s.hold(s.at("ocr/jobs/") / (std::string(kJob) + ".ocr-job"));
     },
     [](const Scene& s, const Answers&) {
       EXPECT_TRUE(gone(s.at("transcription/jobs/") / kJob));
       EXPECT_TRUE(gone(s.at("ocr/jobs/") / kJob / kLookAlike));
       EXPECT_TRUE(fs::is_directory(s.at("ocr/jobs/") / kJob));
     }},
    // Folders of the data folder that are links to a user's folder.
    {"transcription/jobs is a link",
     [](Scene& s) {
       s.user_files();
       s.link_to_user("transcription/jobs");
     },
     [](const Scene& s, const Answers&) { s.user_folder_untouched(); }},
    {"ocr/jobs is a link",
     [](Scene& s) {
       s.user_files();
       s.link_to_user("ocr/jobs");
     },
     [](const Scene& s, const Answers&) { s.user_folder_untouched(); }},
    {"ocr is a link",
     [](Scene& s) {
       s.user_files("jobs");
       s.link_to_user("ocr");
     },
     [](const Scene& s, const Answers&) { s.user_folder_untouched("jobs"); }},
    {"transcription is a link",
     [](Scene& s) {
       s.user_files("jobs");
       s.user_files("recordings");
       s.link_to_user("transcription");
     },
     [](const Scene& s, const Answers&) {
       s.user_folder_untouched("jobs");
       s.user_folder_untouched("recordings");
     }},
    // Files the start-up reads: a FIFO and an oversized file at each.
    {"local-ai/state.json is a FIFO", [](Scene& s) { s.fifo(s.at("local-ai/state.json")); },
     [](const Scene&, const Answers& a) { local_ai_defaults(a); }},
    {"local-ai/state.json is 6 GiB", [](Scene& s) { s.sparse(s.at("local-ai/state.json")); },
     [](const Scene&, const Answers& a) { local_ai_defaults(a); }},
    {"auth.json.enc is a FIFO", [](Scene& s) { s.fifo(s.at("auth.json.enc")); },
     [](const Scene&, const Answers& a) { tokens_unreadable(a); }},
    {"auth.json.enc is 6 GiB", [](Scene& s) { s.sparse(s.at("auth.json.enc")); },
     [](const Scene&, const Answers& a) { tokens_unreadable(a); }},
    {"a draft retirement record is a FIFO",
     [](Scene& s) { s.fifo(s.at("communications-draft-retirements/tovemar-user-0.sqlite3.json")); },
     [](const Scene&, const Answers& a) { EXPECT_EQ(a.tokens["ok"], true) << a.tokens; }},
    {"a draft retirement record is 6 GiB",
     [](Scene& s) { s.sparse(s.at("communications-draft-retirements/tovemar-user-0.sqlite3.json")); },
     [](const Scene&, const Answers& a) { EXPECT_EQ(a.tokens["ok"], true) << a.tokens; }},
};

TEST(AppStartupLeftovers, RemovedKeptOrRefusedAndTheHostAnswers) {
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    Scene scene;
    row.plant(scene);
    HeadlessProcess host(scene.home.path().string());
    const auto answers = ask(host);
    ASSERT_TRUE(answers.has_value()) << "the host never answered";
    row.check(scene, *answers);
    host.close_input();
    EXPECT_EQ(host.wait_exit(), 0);
  }
}

}  // namespace
}  // namespace tovemar::app
