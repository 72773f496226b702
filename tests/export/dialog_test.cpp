// The dialog runner and the folder commands with stand-in programs: how the
// dialog program's exit, output and standard error read, the owner lookup,
// the one-dialog flag, and the folder opener. One smoke test runs the real
// dialog program on a virtual display.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "state/runtime_state.h"
#include "export/standins.h"
#include "features/export/export_commands.h"
#include "platform/app.h"
#include "platform/child_process.h"
#include "platform/native_dialog.h"
#include "support/temp_dir.h"

namespace tovemar::exports {
namespace {

namespace fs = std::filesystem;
using platform::DialogMode;
using tovemar::testing::ScopedEnv;
using tovemar::testing::TempDir;

// The accepted lines show the shapes that count as diagnostics: a domain, a hyphen, a level and a
// colon, as in "Gdk-DEBUG: x", optionally after a "(name:pid): " prefix. The form starting with
// "** (" passes with the bare level WARNING and no domain.
TEST(ExportDialogLines, ToolkitDiagnosticsAreToldFromOtherText) {
  for (const std::string line : {
           "Gtk-Message: 12:00:00.001: GtkDialog mapped without a transient parent. This is discouraged.",
           "(zenity:4242): Gtk-WARNING **: 12:00:00.000: cannot open display:",
           "(zenity:7291): dconf-WARNING **: 17:42:30.512: failed to commit changes to dconf",
           "** (zenity:12): WARNING **: 12:00:00.000: Error retrieving accessibility bus address",
           "(zenity:12): GLib-GIO-CRITICAL **: 12:00:00.000: g_dbus_proxy_new_sync: assertion failed",
           "Gdk-DEBUG: x",
       }) {
    EXPECT_TRUE(platform::is_toolkit_diagnostic_line(line)) << line;
  }
  // Near misses, mostly with one part of the shape broken: no colon after the level, a prefix
  // without a pid, a prefix without its own colon, an empty domain, a space for the hyphen, a
  // slash in the domain. The rest is ordinary program text, which must not pass as toolkit noise.
  for (const std::string line : {
           "zenity: this went wrong", "Warning: something", "Gtk-WARNING without a colon", "(zenity): Gtk-WARNING **: x",
           "(zenity:12) Gtk-WARNING **: x", "-WARNING: x", "Gtk WARNING: x", "/home/user/Gtk-WARNING: x",
           "This option is not available. Please see --help for all possible usages.",
       }) {
    EXPECT_FALSE(platform::is_toolkit_diagnostic_line(line)) << line;
  }
}

class ExportDialog : public ::testing::Test {
 protected:
  Result<std::optional<std::string>> run_folder_dialog() {
    return platform::native_dialog(platform::folder_dialog_command(), 7, DialogMode::Folder);
  }
  TempDir dir;
  testing::DialogStandIn standin{dir / "bin"};
  ScopedEnv path{"PATH", standin.path_env()};
};

TEST_F(ExportDialog, ReadsTheDialogProgramsOutcome) {
  struct Case {
    std::string mode;
    std::string output;
    // Three outcomes are kept apart: a path, an empty optional for a cancel, and an error.
    Result<std::optional<std::string>> expected;
  };
  using Chosen = std::optional<std::string>;
  // Printed text is trimmed at both ends only: "  /tmp/with spaces \n\n" gives "/tmp/with spaces",
  // and " \n" trims to nothing and reads as a cancel. A printed path is not enough by itself:
  // "/srv/export\n" is a choice under gtk but a failure under stderr, exit3 and cancel-printing.
  // Bytes that are not UTF-8 get an error of their own.
  const std::vector<Case> cases = {
      {"path", "/home/åsa/Exports – 2024\n", Chosen("/home/åsa/Exports – 2024")},
      {"path", "  /tmp/with spaces \n\n", Chosen("/tmp/with spaces")},
      {"path", "", Chosen()},
      {"path", " \n", Chosen()},
      {"cancel", "", Chosen()},
      {"gtk", "/srv/export\n", Chosen("/srv/export")},
      {"gtk-cancel", "", Chosen()},
      {"stderr", "/srv/export\n", fail(std::string(platform::kDialogFailed))},
      {"exit3", "/srv/export\n", fail(std::string(platform::kDialogFailed))},
      {"exit3", "", fail(std::string(platform::kDialogFailed))},
      {"cancel-printing", "/srv/export\n", fail(std::string(platform::kDialogFailed))},
      {"path", "/srv/\xff\xfe\n", fail(std::string(platform::kDialogInvalidUtf8))},
  };
  for (const auto& c : cases) {
    standin.set(c.mode, c.output);
    EXPECT_EQ(run_folder_dialog(), c.expected) << c.mode << " " << c.output;
  }
  // Arguments are recorded one to a line. This looks at the run of the last case, which is enough
  // because every case runs the same command.
  EXPECT_EQ(standin.last_args(), "--file-selection\n--directory\n--title=Choose export destination\n");
}

TEST_F(ExportDialog, AMissingDialogProgramIsALaunchFailure) {
  fs::create_directory(dir / "empty");
  // Shadows the fixture's PATH with an empty folder, so no dialog program can be found. The result
  // must be an error carrying the system's text, not an empty optional, which would read as the
  // user cancelling.
  ScopedEnv nothing("PATH", (dir / "empty").string());
  EXPECT_EQ(run_folder_dialog(), fail(std::string(platform::kDialogLaunchFailed) +
                                      "No such file or directory (os error 2)"));
}

TEST_F(ExportDialog, TheSaveModeProposesTheFileByArgumentAndEnvironment) {
  standin.set("path", "/home/u/Invoices/INV-7 (final).pdf\n");
  // The proposed name holds spaces, double quotes and $(x), which a shell would alter. The checks
  // below expect it unchanged in both the argument and the environment.
  const auto chosen = platform::native_dialog(
      platform::save_dialog_command("/home/u/Invoices", "INV-7 \"final\" $(x).pdf"), 7, DialogMode::Save);
  // The answer is the path the program printed, INV-7 (final).pdf, and not the name that was
  // proposed.
  EXPECT_EQ(chosen, Result<std::optional<std::string>>(std::optional<std::string>("/home/u/Invoices/INV-7 (final).pdf")));
  EXPECT_EQ(standin.last_args(),
            "--file-selection\n--save\n--confirm-overwrite\n--title=Save invoice PDF\n"
            "--file-filter=PDF files (*.pdf) | *.pdf\n--filename=/home/u/Invoices/INV-7 \"final\" $(x).pdf\n");
  // The folder and the name travel separately here, while --filename joins them with a slash.
  EXPECT_EQ(standin.last_env(platform::kInvoicePdfDirectoryEnv), "/home/u/Invoices");
  EXPECT_EQ(standin.last_env(platform::kInvoicePdfFilenameEnv), "INV-7 \"final\" $(x).pdf");
}

// ---------------------------------------------------------------------------
// The folder chooser's own steps: the flag and the owner.

class ExportChooser : public ExportDialog {
 protected:
  void TearDown() override { app->runtime().shutdown(); }
  platform::AppHandle app = std::make_shared<platform::App>(std::make_shared<platform::RecordingEventSink>(),
                                                            platform::Folders{}, platform::App::Options{1, 2});
  // One state object serves all calls of a test, so a flag left set by one call would be seen by
  // the next.
  std::shared_ptr<state::AppRuntimeState> runtime = std::make_shared<state::AppRuntimeState>();
};

TEST_F(ExportChooser, WithoutTheMainWindowTheOwnerFailsAndTheFlagIsClear) {
  // The second round proves the flag was released: had the first refusal left it set, this call
  // would report a busy picker instead of the missing owner.
  for (int i = 0; i < 2; ++i) {
    auto job = export_choose_directory(app, runtime);
    ASSERT_FALSE(job);
    EXPECT_EQ(job.error(), platform::kDialogOwnerUnavailable);
    EXPECT_FALSE(runtime->native_dialog_busy.load());
  }
  ASSERT_TRUE(app->windows().create(platform::WindowConfig{.label = "main"}));
  // The window exists this time, but asking for its handle fails. The reason is appended to the
  // owner error, and no job is handed out.
  app->windows().fail_next("main", "native_handle", "the window is gone");
  auto job = export_choose_directory(app, runtime);
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error(), "Export dialog owner failed: the window is gone");
  EXPECT_FALSE(runtime->native_dialog_busy.load());
}

TEST_F(ExportChooser, TheFlagRefusesASecondDialogAndClearsHoweverTheFirstEnds) {
  ASSERT_TRUE(app->windows().create(platform::WindowConfig{.label = "main"}));
  standin.set("hold", "/srv/chosen\n");
  auto first = export_choose_directory(app, runtime);
  ASSERT_TRUE(first);
  // run_and_wait blocks until the dialog ends, so it needs a thread of its own while this one
  // tries for a second dialog.
  auto first_done = std::async(std::launch::async, [&] { return app->runtime().run_and_wait(std::move(*first)); });
  while (!standin.started()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto second = export_choose_directory(app, runtime);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kPickerBusy);
  // Must come before first_done.get(), which would otherwise wait for a dialog that is still held
  // open.
  standin.release();
  EXPECT_EQ(first_done.get(), Result<std::optional<std::string>>(std::optional<std::string>("/srv/chosen")));
  EXPECT_FALSE(runtime->native_dialog_busy.load());

  // A failed dialog, a job that ends abnormally and a job never run all
  // leave the flag clear.
  standin.set("exit3");
  auto failed = export_choose_directory(app, runtime);
  ASSERT_TRUE(failed);
  EXPECT_EQ(app->runtime().run_and_wait(std::move(*failed)), fail(std::string(platform::kDialogFailed)));
  EXPECT_FALSE(runtime->native_dialog_busy.load());

  auto dropped = export_choose_directory(app, runtime);
  ASSERT_TRUE(dropped);
  // The flag is taken when the job is made, not when it runs.
  EXPECT_TRUE(runtime->native_dialog_busy.load());
  // Assigning an error over the result destroys the job without running it, and that alone must
  // clear the flag.
  dropped = fail(std::string("dropped"));
  EXPECT_FALSE(runtime->native_dialog_busy.load());

  auto panicking = export_choose_directory(app, runtime);
  ASSERT_TRUE(panicking);
  // The failure handler is called directly with a made-up join error, so this checks the message
  // it builds without making a job fail.
  auto on_failure = panicking->on_failure;
  EXPECT_EQ(on_failure(platform::JoinError{"task panicked: boom"}),
            fail(std::string("Export folder picker worker failed: task panicked: boom")));
}

// ---------------------------------------------------------------------------
// The opener.

TEST_F(ExportDialog, AMissingOpenerIsAnOpenFailure) {
  fs::create_directory(dir / "empty");
  ScopedEnv nothing("PATH", (dir / "empty").string());
  // The folder to open does exist, so "No such file" can only refer to the opener program.
  EXPECT_EQ(export_open_folder(dir.path().string()),
            fail(std::string(kOpenFolderFailed) + "No such file or directory (os error 2)"));
}

// ---------------------------------------------------------------------------
// The real dialog program on a virtual display, closed with Escape.

// A virtual display for the life of the object; none when the X server or
// the tools are missing or no display number could be taken.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    for (int attempt = 0; attempt < 5 && !display_; ++attempt) {
      // Numbers fall in 200 to 799 and depend on the pid, so test processes running side by side
      // tend to differ. With pid 1000 the first try is 200 + 7000 % 600 = 600, the next 631.
      const int number = 200 + static_cast<int>((::getpid() * 7 + attempt * 31) % 600);
      auto server = platform::ChildProcess::spawn(platform::ChildCommand{
          .program = "Xvfb", .args = {":" + std::to_string(number), "-nolisten", "tcp", "-screen", "0", "800x600x24"}});
      // A failed spawn means the server could not be started at all, so another number would not
      // help.
      if (!server) return;
      const auto socket = fs::path("/tmp/.X11-unix") / ("X" + std::to_string(number));
      // Waits up to about five seconds, 100 rounds of 50 ms, for the server's socket to appear.
      for (int i = 0; i < 100 && !display_; ++i) {
        if (auto ended = server->try_wait(); !ended || *ended) break;  // the number was taken
        if (fs::exists(socket)) display_ = ":" + std::to_string(number);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      // Keeps server_ and display_ in step: both are set or neither is.
      if (display_) server_.emplace(std::move(*server));
    }
  }
  const std::optional<std::string>& display() const { return display_; }

 private:
  std::optional<platform::ChildProcess> server_;
  std::optional<std::string> display_;
};

// A missing "which" also counts as not found, so the smoke test is skipped rather than failed.
bool on_path(const char* program) {
  auto found = platform::run_child(platform::ChildCommand{.program = "which", .args = {program}}, {});
  return found && found->exit.success();
}

TEST(ExportDialogSmoke, TheRealDialogClosedWithEscapeIsACancel) {
  if (!on_path("zenity") || !on_path("xdotool") || !on_path("Xvfb")) GTEST_SKIP() << "zenity, xdotool or Xvfb missing";
  VirtualDisplay x;
  if (!x.display()) GTEST_SKIP() << "no virtual display could be started";
  auto command = platform::folder_dialog_command();
  // Set for the dialog's command only; the test process keeps its own DISPLAY.
  command.env_set.emplace_back("DISPLAY", *x.display());
  auto dialog = std::async(std::launch::async, [&] { return platform::native_dialog(command, 1, DialogMode::Folder); });
  // Never leave the dialog behind, however the test ends: end every child,
  // then allow them again.
  struct CloseLeftOver {
    // Declared after the future, so it is destroyed first. The destructor of a future from
    // std::async blocks until the task ends, so an early return from a failed ASSERT would
    // otherwise hang on an open dialog.
    std::future<Result<std::optional<std::string>>>& dialog;
    ~CloseLeftOver() {
      // After get() the future is no longer valid, so the normal end of the test returns here and
      // ends no children.
      if (!dialog.valid() || dialog.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
      platform::terminate_all_children();
      dialog.wait();
      platform::allow_children_again();
    }
  } close_left_over{dialog};

  // Find the dialog's window, give it the focus and press Escape; the
  // window may take a moment to take keys, so press again until it ends.
  const std::vector<std::pair<std::string, std::string>> env = {{"DISPLAY", *x.display()}};
  // With --sync the search waits for a matching window, so the timeout is what bounds it. The name
  // must match the title in the folder dialog's command.
  auto window = platform::run_child(
      platform::ChildCommand{.program = "xdotool",
                             .args = {"search", "--sync", "--name", "Choose export destination"},
                             .env_set = env,
                             .stdout_mode = platform::ChildStream::Pipe},
      {.timeout = std::chrono::seconds(20)});
  ASSERT_TRUE(window && window->exit.success());
  // The search may print several window ids, one to a line; the first is used. Without a newline,
  // find gives npos and the whole text is kept.
  std::string id = window->stdout_text.substr(0, window->stdout_text.find('\n'));
  // The condition itself does the waiting: 250 ms before each press, so at least ten seconds over
  // 40 rounds if the dialog stays open.
  for (int i = 0; i < 40 && dialog.wait_for(std::chrono::milliseconds(250)) != std::future_status::ready; ++i) {
    // The window may not take the focus or the key on a given round; the
    // loop tries again until the dialog has closed.
    (void)platform::run_child(
        platform::ChildCommand{.program = "xdotool", .args = {"windowfocus", "--sync", id}, .env_set = env},
        {.timeout = std::chrono::seconds(5)});
    (void)platform::run_child(platform::ChildCommand{.program = "xdotool", .args = {"key", "Escape"}, .env_set = env},
                              {.timeout = std::chrono::seconds(5)});
  }
  ASSERT_EQ(dialog.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the dialog did not close";
  EXPECT_EQ(dialog.get(), Result<std::optional<std::string>>(std::optional<std::string>()));
}

}  // namespace
}  // namespace tovemar::exports
