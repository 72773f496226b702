// The export commands through tovemar-headless: the bundle's argument
// reading, the folder chooser with a stand-in dialog program, the folder
// opener, and a host killed in the middle of a bundle.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "export/standins.h"
#include "platform/child_process.h"
#include "support/answers.h"
#include "support/headless.h"
#include "support/temp_dir.h"

namespace tovemar::exports {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tovemar::testing::HeadlessProcess;
using tovemar::testing::read_file;
using tovemar::testing::TempDir;

class ExportHeadless : public ::testing::Test {
 protected:
  json answer(const std::string& cmd, const json& args = json::object()) { return host.call(cmd, args); }
  std::string error(const std::string& cmd, const json& args = json::object()) {
    return tovemar::testing::error(host, cmd, args);
  }
  json result(const std::string& cmd, const json& args = json::object()) {
    const auto a = host.call(cmd, args);
    EXPECT_EQ(a["ok"], true) << cmd << " " << args.dump() << " -> " << a.dump();
    return a.value("result", json());
  }
  // Polls for the opener's record of its arguments.
  std::string opened() {
    // At most 400 waits of 10 ms, about four seconds. The opener script renames its finished
    // record into place, so once the file exists it is complete.
    for (int i = 0; i < 400 && !fs::exists(standin.dir() / "opened"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto text = fs::exists(standin.dir() / "opened") ? read_file(standin.dir() / "opened") : std::string("<none>");
    // The record is removed so that the next call waits for a new one and cannot read this one
    // again; removing a file that is not there does no harm.
    fs::remove(standin.dir() / "opened");
    return text;
  }

  TempDir home;
  TempDir work;
  testing::DialogStandIn standin{work / "bin"};
  HeadlessProcess host{home.path().string(), {{"PATH", standin.path_env()}}};
};

TEST_F(ExportHeadless, WritesABundleReadByKeyOrByPosition) {
  const auto dest = work / "out";
  fs::create_directory(dest);
  // The spaces round the destination must be trimmed, since the expected path has none. The first
  // file carries a field the command does not know, and the second gives bytes beside a null
  // contents, which counts as absent.
  const auto by_key = result("export_write_bundle",
                             {{"input",
                               {{"destinationPath", " " + dest.string() + " "},
                                {"tempFolderName", ".tmp-1"},
                                {"finalFolderName", "Export A"},
                                {"files",
                                 {{{"relativePath", "a.md"}, {"contents", "A"}, {"extra", 1}},
                                  {{"relativePath", "b.bin"}, {"bytes", {1, 2, 255}}, {"contents", nullptr}}}}}}});
  // The extra parentheses are for the macro: commas inside braces would otherwise split the
  // argument.
  EXPECT_EQ(by_key, (json{{"finalPath", (dest / "Export A").string()}}));
  EXPECT_EQ(read_file(dest / "Export A" / "a.md"), "A");
  EXPECT_EQ(read_file(dest / "Export A" / "b.bin"), std::string("\x01\x02\xff"));

  // The same input as arrays: destination, temporary name, final name and files, with each file as
  // path, contents and bytes. Writing x/y.txt also needs the folder x made on the way.
  const auto by_position =
      result("export_write_bundle", {{"input", {dest.string(), "t", "Export B", {{"x/y.txt", "Y", nullptr}}}}});
  EXPECT_EQ(by_position, (json{{"finalPath", (dest / "Export B").string()}}));
  EXPECT_EQ(read_file(dest / "Export B" / "x" / "y.txt"), "Y");

  const std::string prefix = "invalid args `input` for command `export_write_bundle`: ";
  // A byte holds 0 to 255: the bundle above was accepted with 255, and 256 is the first value
  // refused.
  EXPECT_EQ(error("export_write_bundle",
                  {{"input", {dest.string(), "t", "C", {{{"relativePath", "a"}, {"bytes", {0, 256}}}}}}}),
            prefix + "invalid value: integer `256`, expected u8");
  EXPECT_EQ(error("export_write_bundle", {{"input", {{"destinationPath", dest.string()}, {"tempFolderName", "t"},
                                                     {"finalFolderName", "C"}}}}),
            prefix + "missing field `files`");
  EXPECT_EQ(error("export_write_bundle", {{"input", {dest.string(), "t", "C"}}}),
            prefix + "invalid length 3, expected struct ExportWriteBundleInput with 4 elements");
  EXPECT_EQ(error("export_write_bundle"), prefix + "command export_write_bundle missing required key input");
  // Export A is still there from the first call, so even a bundle without files is refused.
  EXPECT_EQ(error("export_write_bundle", {{"input", {dest.string(), "t", "Export A", json::array()}}}),
            "Export folder already exists.");
  // None of the refused requests left its final folder, and the temporary name t, which the
  // successful positional export used as well, is gone too.
  EXPECT_FALSE(fs::exists(dest / "C"));
  EXPECT_FALSE(fs::exists(dest / "t"));
}

TEST_F(ExportHeadless, TheFolderChooserAnswersThePathNullOrTheFailure) {
  standin.set("path", "/home/åsa/Exports\n");
  EXPECT_EQ(result("export_choose_directory"), "/home/åsa/Exports");
  standin.set("cancel");
  EXPECT_EQ(result("export_choose_directory"), json());
  // Toolkit warnings on standard error do not spoil a choice, but the other line that "stderr"
  // mode writes does, although that run also prints a path and exits with 0.
  standin.set("gtk", "/srv/x\n");
  EXPECT_EQ(result("export_choose_directory"), "/srv/x");
  standin.set("stderr", "/srv/x\n");
  EXPECT_EQ(error("export_choose_directory"), "Export dialog failed.");
  // 0xC3 opens a two-byte sequence and 0x28 is no continuation byte, so the output is not UTF-8.
  standin.set("path", "\xc3\x28\n");
  EXPECT_EQ(error("export_choose_directory"), "Export dialog returned invalid UTF-8.");

  // While one dialog is open a second is refused at once; afterwards a new
  // one opens again.
  standin.set("hold", "/srv/held\n");
  // Sent without waiting for the reply, because the held dialog answers only after release()
  // below.
  host.send_line(R"({"id":"first","cmd":"export_choose_directory","args":{}})");
  // Up to five seconds, 500 waits of 10 ms. The second request tests the refusal only if the first
  // dialog is known to be up.
  for (int i = 0; i < 500 && !standin.started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(standin.started());
  EXPECT_EQ(error("export_choose_directory"), "picker_busy");
  standin.release();
  const auto first = host.wait_answer("first");
  EXPECT_EQ(first["result"], "/srv/held") << first.dump();
  standin.set("exit3");
  EXPECT_EQ(error("export_choose_directory"), "Export dialog failed.");

  // The owner window's handle cannot be had: the owner's failure, and the
  // next call is not refused as busy.
  host.platform("fail_next", {{"label", "main"}, {"op", "native_handle"}, {"error", "no handle"}});
  EXPECT_EQ(error("export_choose_directory"), "Export dialog owner failed: no handle");
  standin.set("cancel");
  EXPECT_EQ(result("export_choose_directory"), json());
}

TEST_F(ExportHeadless, OpensAnExistingFolderByItsCanonicalPath) {
  // A name with a space would fall apart if it passed through a shell unquoted, and -rf would look
  // like an option if handed over without its folder.
  fs::create_directories(work / "with space" / "-rf");
  fs::create_directories(work / "other");
  fs::create_directory_symlink(work / "with space", work / "link");
  // Symbolic links and dot-dot parts are resolved here, so both routes below, through link and
  // through other/.., must end at this one path.
  const auto canonical = fs::canonical(work / "with space" / "-rf").string();

  EXPECT_EQ(result("export_open_folder", {{"path", "  " + (work / "link" / "-rf").string() + " \n"}}),
            (json{{"ok", true}}));
  // The opener records its argument count first, so the 1 shows that the path arrived whole in
  // spite of its space.
  EXPECT_EQ(opened(), "1\n" + canonical + "\n");
  EXPECT_EQ(result("export_open_folder", {{"path", (work / "other" / ".." / "with space" / "-rf").string()}}),
            (json{{"ok", true}}));
  EXPECT_EQ(opened(), "1\n" + canonical + "\n");

  tovemar::testing::write_file(work / "file.txt", "x");
  for (const auto& path : std::vector<std::string>{(work / "file.txt").string(), (work / "missing").string(), std::string(""),
                                 std::string("   ")}) {
    EXPECT_EQ(error("export_open_folder", {{"path", path}}), "Export folder not found.") << path;
  }
  EXPECT_EQ(error("export_open_folder", {{"path", 3}}),
            "invalid args `path` for command `export_open_folder`: invalid type: integer `3`, expected a string");
  // opened() removed the earlier records, so a file here would come from one of the refused calls.
  EXPECT_FALSE(fs::exists(standin.dir() / "opened"));
}

// The lines the host wrote on standard error that start with `prefix`,
// waiting up to five seconds for the first.
std::vector<std::string> diagnostics(const fs::path& err, const std::string& prefix, bool wait = true) {
  std::vector<std::string> found;
  // Without wait the file is read just once, which is enough after the host has exited.
  for (int i = 0; i < (wait ? 250 : 1); ++i) {
    found.clear();
    std::istringstream lines(fs::exists(err) ? read_file(err) : std::string());
    std::string line;
    while (std::getline(lines, line)) {
      if (line.starts_with(prefix)) found.push_back(line);
    }
    if (!found.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return found;
}

// Reads the state letter from the process's stat file. An ended process has no such file, so the
// text stays empty and the answer is false; one that has ended but is not yet reaped shows Z and
// counts as not running.
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or a closing one, so the
  // search starts from the end. In "812 (sleep) S 1" the last parenthesis is at index 10 and the
  // state letter S at 12.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// The user's file manager, started by the real xdg-open on a desktop it
// does not recognise (so it runs the handler in the foreground, as its own
// child), stays open when the application quits: it is the user's program,
// not one of the application's children.
TEST(ExportOpener, TheUsersFileManagerOutlivesTheApplication) {
  TempDir home;
  TempDir work;
  const auto data = work / "data";
  const auto config = work / "config";
  const auto folder = work / "folder";
  const auto pid_file = work / "handler.pid";
  fs::create_directories(data / "applications");
  fs::create_directories(config);
  fs::create_directories(folder);
  const auto handler = work / "files.sh";
  // The handler writes its process id under another name and moves it into place, so the test
  // cannot read half a number. exec keeps that id for the sleep, which makes it the id to look for
  // later.
  tovemar::testing::write_file(handler, "#!/bin/sh\necho $$ > '" + pid_file.string() + ".part'\nmv '" +
                                            pid_file.string() + ".part' '" + pid_file.string() +
                                            "'\nexec sleep 30\n");
  fs::permissions(handler, fs::perms::owner_all);
  tovemar::testing::write_file(data / "applications" / "files.desktop",
                               "[Desktop Entry]\nType=Application\nName=Files\nExec=" + handler.string() +
                                   " %f\nMimeType=inode/directory;\n");
  // The data and config folders point into the temporary directory, which keeps the handler's
  // registration out of the real user's settings.
  const std::map<std::string, std::string> env = {{"XDG_DATA_HOME", data.string()},
                                                  {"XDG_CONFIG_HOME", config.string()},
                                                  {"XDG_CURRENT_DESKTOP", ""},
                                                  {"DESKTOP_SESSION", ""},
                                                  {"DISPLAY", ":97"}};
  // Makes the script the default for folders. This has to happen before the host opens one, and
  // with the same environment, or xdg-open would look elsewhere.
  platform::ChildCommand set_default{.program = "xdg-mime", .args = {"default", "files.desktop", "inode/directory"},
                                     .env_set = {env.begin(), env.end()}};
  set_default.env_set.emplace_back("HOME", home.path().string());
  auto defaulted = platform::run_child(set_default, {.timeout = std::chrono::seconds(20)});
  ASSERT_TRUE(defaulted && defaulted->exit.success()) << "xdg-mime default";

  HeadlessProcess host(home.path().string(), env);
  EXPECT_EQ(host.call("export_open_folder", {{"path", folder.string()}}).value("result", json()),
            (json{{"ok", true}}));
  for (int i = 0; i < 500 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(pid_file)) << "the handler was started";
  const pid_t pid = std::stoi(read_file(pid_file));
  host.close_input();
  EXPECT_EQ(host.wait_exit(), 0);
  // Gives a signal sent to the children as the host quits time to take effect before the handler
  // is looked up.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(running(pid)) << "the file manager is still open a second after the host ended";
  ::kill(pid, SIGKILL);
}

// xdg-open that starts but cannot show the folder (nothing is set up to open
// it, no display), or that is not there at all: the answer is the one it
// always was, and one line on standard error tells the user why.
TEST(ExportOpener, AFailedOpenerSaysWhyOnStandardError) {
  TempDir home;
  TempDir work;
  const auto bin = work / "bin";
  fs::create_directories(bin);
  tovemar::testing::write_file(bin / "xdg-open", "#!/bin/sh\nexit 3\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const auto empty = work / "empty";
  fs::create_directories(empty);
  const char* path = std::getenv("PATH");
  // The first case finds the script that exits with 3 ahead of a real xdg-open; the second has
  // only an empty folder on its PATH, so the program cannot be found.
  struct Case {
    std::string path_env;
    json answer;
    std::string line;
  } const cases[] = {
      {bin.string() + ":" + (path ? path : "/usr/bin:/bin"), {{"ok", true}, {"result", {{"ok", true}}}},
       "[tovemar] the folder could not be opened: xdg-open found no program to open it with (exit code 3); no "
       "display is set (DISPLAY and WAYLAND_DISPLAY are empty)"},
      {empty.string(), {{"ok", false}, {"error", "Open export folder failed: No such file or directory (os error 2)"}},
       "[tovemar] the folder could not be opened: xdg-open could not be started: No such file or directory (os "
       "error 2)"},
  };
  for (const auto& c : cases) {
    const auto err = work / "stderr";
    HeadlessProcess host(home.path().string(), {{"PATH", c.path_env}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, {},
                         err.string());
    auto answer = host.call("export_open_folder", {{"path", work.path().string()}});
    answer.erase("id");
    EXPECT_EQ(answer, c.answer) << c.path_env;
    // This read waits: the first case answers ok although the script fails, so the answer does not
    // depend on the exit code and the line may come later.
    EXPECT_EQ(diagnostics(err, "[tovemar] the folder"), std::vector<std::string>{c.line}) << c.path_env;
    host.close_input();
    EXPECT_EQ(host.wait_exit(), 0);
    // Once the host has ended a single read will do, and the shorter prefix would also catch a
    // second line of another kind.
    EXPECT_EQ(diagnostics(err, "[tovemar]", false), std::vector<std::string>{c.line}) << "one line, nothing else";
  }
}

// A folder chooser that cannot be shown (no display for the real dialog
// program, the program missing) or that fails answers as it always did; one
// line on standard error tells the user why. A chosen folder or a cancel
// writes nothing.
TEST(ExportDialogDiagnostics, AChooserThatCannotShowSaysWhy) {
  TempDir home;
  TempDir work;
  testing::DialogStandIn standin{work / "bin"};
  const auto empty = work / "empty";
  fs::create_directories(empty);
  const char* path = std::getenv("PATH");
  const std::string real_path = path ? path : "/usr/bin:/bin";
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    const char* standin_mode;  // none: the real dialog program, or none at all
    json answer;
    std::vector<std::string> lines;
  };
  const std::string prefix = "[tovemar] the folder chooser ";
  // A display that cannot be opened answers null just as a cancel does, so only the diagnostic
  // line tells the two apart; a missing program is an error.
  const std::vector<Case> cases = {
      {"no display",
       {{"PATH", real_path}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}},
       nullptr,
       {{"ok", true}, {"result", nullptr}},
       {prefix + "could not be shown: zenity could not open a display (no display is set: DISPLAY and "
                 "WAYLAND_DISPLAY are empty)"}},
      {"a display nobody serves",
       {{"PATH", real_path}, {"DISPLAY", ":97"}, {"WAYLAND_DISPLAY", ""}},
       nullptr,
       {{"ok", true}, {"result", nullptr}},
       {prefix + "could not be shown: zenity could not open a display (DISPLAY is \":97\")"}},
      {"no dialog program",
       {{"PATH", empty.string()}},
       nullptr,
       {{"ok", false}, {"error", "Export dialog launch failed: No such file or directory (os error 2)"}},
       {prefix + "could not be shown: zenity could not be started: No such file or directory (os error 2)"}},
      {"a line on standard error",
       {{"PATH", standin.path_env()}},
       "stderr",
       {{"ok", false}, {"error", "Export dialog failed."}},
       {prefix + "failed: zenity wrote on standard error: zenity: this went wrong"}},
      {"an exit code",
       {{"PATH", standin.path_env()}},
       "exit3",
       {{"ok", false}, {"error", "Export dialog failed."}},
       {prefix + "failed: zenity ended with exit code 3"}},
      {"cancelled", {{"PATH", standin.path_env()}}, "gtk-cancel", {{"ok", true}, {"result", nullptr}}, {}},
      {"chosen", {{"PATH", standin.path_env()}}, "path", {{"ok", true}, {"result", "/srv/x"}}, {}},
  };
  for (const auto& c : cases) {
    const bool real_program = !c.standin_mode && c.env.at("PATH") == real_path;
    if (real_program && !fs::exists("/usr/bin/zenity")) continue;  // the dialog program is not installed here
    if (c.standin_mode) standin.set(c.standin_mode, "/srv/x\n");
    const auto err = work / "stderr";
    HeadlessProcess host(home.path().string(), c.env, {}, err.string());
    auto answer = host.call("export_choose_directory");
    answer.erase("id");
    EXPECT_EQ(answer, c.answer) << c.name;
    host.close_input();
    EXPECT_EQ(host.wait_exit(), 0) << c.name;
    // The cancelled case runs in gtk-cancel mode, so this also checks that toolkit warnings are
    // not passed on as a diagnostic.
    EXPECT_EQ(diagnostics(err, "[tovemar]", false), c.lines) << c.name;
  }
}

// A host killed while writing a large bundle leaves no final folder or a
// complete one; the next export with the same temporary name clears the
// left-over and succeeds.
TEST(ExportCrash, AKilledWriterLeavesNoFolderOrACompleteOne) {
  TempDir home;
  TempDir dest;
  // 120 files of 256 KiB come to 30 MiB, which gives the kill below time to land in the middle of
  // the writing.
  constexpr int kFiles = 120;
  const std::string body(256 * 1024, 'x');
  json files = json::array();
  for (int i = 0; i < kFiles; ++i) files.push_back({{"relativePath", "f/" + std::to_string(i)}, {"contents", body}});
  const json request = {{"id", "big"},
                        {"cmd", "export_write_bundle"},
                        {"args", {{"input", {dest.path().string(), "bundle.part", "bundle", files}}}}};
  {
    HeadlessProcess host(home.path().string());
    host.call("export_open_folder", {{"path", ""}});  // the host is up
    host.send_line(request.dump());
    // Waits in steps of 1 ms for the first folder in the temporary bundle, the sign that writing
    // has begun. The kill may still come after the last file, which is why both outcomes are
    // accepted below.
    for (int i = 0; i < 2000 && !fs::exists(dest / "bundle.part" / "f"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    host.kill_hard();
  }
  // A final folder that exists must be whole: 120 files, each of the full size. It is then
  // removed, because an existing folder of that name would make the second export be refused.
  if (fs::exists(dest / "bundle")) {
    int count = 0;
    for (const auto& e : fs::directory_iterator(dest / "bundle" / "f")) {
      EXPECT_EQ(fs::file_size(e.path()), body.size());
      ++count;
    }
    EXPECT_EQ(count, kFiles);
    fs::remove_all(dest / "bundle");
  }
  // Leave a left-over behind in any case, as a kill earlier would have.
  tovemar::testing::write_file(dest / "bundle.part" / "f" / "0", "half");

  HeadlessProcess host(home.path().string());
  const auto done = host.call("export_write_bundle",
                              {{"input", {dest.path().string(), "bundle.part", "bundle",
                                          {{{"relativePath", "only.txt"}, {"contents", "done"}}}}}});
  EXPECT_EQ(done["ok"], true) << done.dump();
  EXPECT_FALSE(fs::exists(dest / "bundle.part"));
  EXPECT_EQ(read_file(dest / "bundle" / "only.txt"), "done");
}

}  // namespace
}  // namespace tovemar::exports
