// Saving an invoice PDF in process, with a stand-in dialog program on PATH
// that records its arguments and environment: the cleaned name, the start
// folder, the bytes written whole, cancel, the extension fix and its refusal
// to replace a file nobody confirmed, a failed write that leaves the old file,
// and the one-dialog flag around the command.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <future>
#include <thread>

#include "state/runtime_state.h"
#include "export/standins.h"
#include "features/export/export_commands.h"
#include "features/invoices/pdf/invoice_pdf.h"
#include "platform/app.h"
#include "platform/native_dialog.h"
#include "support/temp_dir.h"

namespace tovemar::invoices {
namespace {

namespace fs = std::filesystem;
using tovemar::testing::read_file;
using tovemar::testing::ScopedEnv;
using tovemar::testing::TempDir;
using tovemar::testing::write_file;
using Saved = Result<std::optional<std::string>>;

TEST(InvoicesPdfName, CleansTheSuggestedName) {
  const std::string letters130(130, 'x');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "tovemar-invoice-download.pdf"},
      {" \t\u00a0\u3000 ", "tovemar-invoice-download.pdf"},
      {"_-_", "tovemar-invoice-download.pdf"},
      {"Invoice 7/3 \u2013 Client AB.pdf", "Invoice-73--Client-AB.pdf"},
      {"\u00c5rsrapport mars", "rsrapport-mars.pdf"},
      {"Q1,  report", "Q1--report.pdf"},
      {"invoice.PDF", "invoice.PDF"},
      {"...pdf", "pdf.pdf"},
      {"a.pdf.", "a.pdf"},
      {letters130, std::string(120, 'x') + ".pdf"},
      // Inner white space of every kind is a dash each; ends are trimmed.
      {" a\u00a0b\tc\u2003d ", "a-b-c-d.pdf"},
      // The cut comes after the strip, so the name may end in a dot again.
      {std::string(119, 'y') + ".z", std::string(119, 'y') + "..pdf"},
      {"../../etc/passwd", "etcpasswd.pdf"},
      {"x.pdfx", "x.pdfx.pdf"},
      {"INV_7.Pdf", "INV_7.Pdf"},
  };
  for (const auto& [given, offered] : cases) EXPECT_EQ(clean_invoice_pdf_file_name(given), offered) << given;
}

TEST(InvoicesPdfName, FixesTheChosenExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/d/report.pdf", "/d/report.pdf"}, {"/d/report.PDF", "/d/report.PDF"}, {"/d/report.pDf", "/d/report.pDf"},
      {"/d/report", "/d/report.pdf"},     {"/d/report.txt", "/d/report.pdf"}, {"/d/report.", "/d/report.pdf"},
      {"/d/report.pdff", "/d/report.pdf"}, {"/d/.pdf", "/d/.pdf.pdf"},        {"/d.x/report", "/d.x/report.pdf"},
      {"/d/a.tar.gz", "/d/a.tar.pdf"},
  };
  for (const auto& [chosen, written] : cases) EXPECT_EQ(with_pdf_extension(chosen).string(), written) << chosen;
}

class InvoicesPdfSave : public ::testing::Test {
 protected:
  InvoicesPdfSave() {
    fs::create_directories(home / "Downloads");
    fs::create_directories(out);
  }
  Saved save(const std::string& filename, const std::string& bytes) {
    InvoicePdfSaveFileInput input{filename, std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
    return save_invoice_pdf(*app, input, 7);
  }
  static Saved chosen(const fs::path& p) { return std::optional<std::string>(p.string()); }

  TempDir home;
  TempDir work;
  fs::path out = work / "out";
  exports::testing::DialogStandIn standin{work / "bin"};
  ScopedEnv path{"PATH", standin.path_env()};
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv xdg{"XDG_DOWNLOAD_DIR", std::nullopt};
  platform::AppHandle app = std::make_shared<platform::App>(std::make_shared<platform::RecordingEventSink>(),
                                                            platform::Folders{}, platform::App::Options{1, 2});
  void TearDown() override { app->runtime().shutdown(); }
};

TEST_F(InvoicesPdfSave, ProposesTheCleanedNameInDownloadsAndWritesTheBytes) {
  const std::string pdf("%PDF-1.7\n\x00\x01\xff\r\n%%EOF", 17);
  standin.set("path", (out / "Invoice 7.pdf").string() + "\n");
  EXPECT_EQ(save("  Invoice 7/3 \u2013 Client AB.pdf ", pdf), chosen(out / "Invoice 7.pdf"));
  EXPECT_EQ(read_file(out / "Invoice 7.pdf"), pdf);
  const auto downloads = (home / "Downloads").string();
  EXPECT_EQ(standin.last_args(), "--file-selection\n--save\n--confirm-overwrite\n--title=Save invoice PDF\n"
                                 "--file-filter=PDF files (*.pdf) | *.pdf\n--filename=" +
                                     downloads + "/Invoice-73--Client-AB.pdf\n");
  EXPECT_EQ(standin.last_env(platform::kInvoicePdfDirectoryEnv), downloads);
  EXPECT_EQ(standin.last_env(platform::kInvoicePdfFilenameEnv), "Invoice-73--Client-AB.pdf");

  // The user's folder setting names another Downloads folder.
  fs::create_directories(home / "Hämtningar");
  write_file(home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Hämtningar\"\n");
  standin.set("cancel");
  EXPECT_EQ(save("a", "x"), Saved(std::optional<std::string>()));
  EXPECT_EQ(standin.last_env(platform::kInvoicePdfDirectoryEnv), (home / "Hämtningar").string());

  // No Downloads folder at all: the current directory.
  fs::remove(home / ".config" / "user-dirs.dirs");
  fs::remove(home / "Hämtningar");
  fs::remove(home / "Downloads");
  EXPECT_EQ(save("a", "x"), Saved(std::optional<std::string>()));
  EXPECT_EQ(standin.last_env(platform::kInvoicePdfDirectoryEnv), fs::current_path().string());
  EXPECT_EQ(standin.last_env(platform::kInvoicePdfFilenameEnv), "a.pdf");
  EXPECT_FALSE(fs::exists(out / "a.pdf"));
}

TEST_F(InvoicesPdfSave, TheDialogsOutcomesPassThrough) {
  struct Case {
    std::string mode;
    std::string output;
    Saved expected;
  };
  const std::vector<Case> cases = {
      {"cancel", "", Saved(std::optional<std::string>())},
      {"path", " \n", Saved(std::optional<std::string>())},
      {"exit3", (out / "x.pdf").string() + "\n", fail(std::string(platform::kDialogFailed))},
      {"stderr", (out / "x.pdf").string() + "\n", fail(std::string(platform::kDialogFailed))},
      {"path", (out / "\xff.pdf").string() + "\n", fail(std::string(platform::kDialogInvalidUtf8))},
  };
  for (const auto& c : cases) {
    standin.set(c.mode, c.output);
    EXPECT_EQ(save("x", "bytes"), c.expected) << c.mode << " " << c.output;
  }
  fs::create_directory(work / "empty");
  ScopedEnv nothing("PATH", (work / "empty").string());
  EXPECT_EQ(save("x", "bytes"),
            fail(std::string(platform::kDialogLaunchFailed) + "No such file or directory (os error 2)"));
  EXPECT_TRUE(fs::is_empty(out));
}

TEST_F(InvoicesPdfSave, TheExtensionFixNeverReplacesAFileNobodyConfirmed) {
  // The confirmed path is replaced: the dialog asked first.
  write_file(out / "report.PDF", "old");
  standin.set("path", (out / "report.PDF").string() + "\n");
  EXPECT_EQ(save("r", "new"), chosen(out / "report.PDF"));
  EXPECT_EQ(read_file(out / "report.PDF"), "new");

  // Another extension, or none, is written as .pdf beside it.
  standin.set("path", (out / "report.txt").string() + "\n");
  EXPECT_EQ(save("r", "from txt"), chosen(out / "report.pdf"));
  EXPECT_EQ(read_file(out / "report.pdf"), "from txt");
  EXPECT_FALSE(fs::exists(out / "report.txt"));

  // The fixed path holds a file the dialog never asked about: refused, and
  // both files stay as they were.
  write_file(out / "notes.txt", "my notes");
  write_file(out / "notes.pdf", "my pdf");
  standin.set("path", (out / "notes.txt").string() + "\n");
  EXPECT_EQ(save("r", "other"), fail(std::string("Invoice PDF write failed: File exists")));
  EXPECT_EQ(read_file(out / "notes.txt"), "my notes");
  EXPECT_EQ(read_file(out / "notes.pdf"), "my pdf");
  standin.set("path", (out / "notes").string() + "\n");
  EXPECT_EQ(save("r", "other"), fail(std::string("Invoice PDF write failed: File exists")));
  EXPECT_EQ(read_file(out / "notes.pdf"), "my pdf");

  // A folder that does not exist, and a folder chosen as the file.
  standin.set("path", (out / "missing" / "a.pdf").string() + "\n");
  EXPECT_EQ(save("r", "x"), fail(std::string("Invoice PDF write failed: No such file or directory")));
  standin.set("path", out.string() + "/\n");
  EXPECT_EQ(save("r", "x"), fail(std::string("Invoice PDF write failed: Is a directory")));

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"notes.pdf", "notes.txt", "report.PDF", "report.pdf"}));
}

// A write that fails half-way (the file size limit stands in for a full
// disk; permissions would not stop root) leaves the old file whole and no
// temporary file behind.
TEST_F(InvoicesPdfSave, AFailedWriteLeavesTheOldFileWhole) {
  write_file(out / "invoice.pdf", "old content");
  standin.set("path", (out / "invoice.pdf").string() + "\n");
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // The dialog program inherits the limit: room for what it writes, none
  // for the document.
  small.rlim_cur = 256 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto saved = save("invoice", std::string(1024 * 1024, 'p'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(saved, fail(std::string("Invoice PDF write failed: File too large"))) << (saved ? "saved" : saved.error());
  EXPECT_EQ(read_file(out / "invoice.pdf"), "old content");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(out)) ++entries;
  EXPECT_EQ(entries, 1);
}

// The command around the save: the flag refuses a second dialog (the folder
// chooser's too) and is clear again however the save ends.
TEST_F(InvoicesPdfSave, TheCommandHoldsTheOneDialogFlag) {
  auto runtime = std::make_shared<state::AppRuntimeState>();
  const auto input = [] { return InvoicePdfSaveFileInput{"Inv 1", {'%', 'P'}}; };
  auto no_owner = invoice_pdf_save_file(app, runtime, input());
  ASSERT_FALSE(no_owner);
  EXPECT_EQ(no_owner.error(), platform::kDialogOwnerUnavailable);
  EXPECT_FALSE(runtime->native_dialog_busy.load());

  ASSERT_TRUE(app->windows().create(platform::WindowConfig{.label = "main"}));
  app->windows().fail_next("main", "native_handle", "the window is gone");
  auto owner_failed = invoice_pdf_save_file(app, runtime, input());
  ASSERT_FALSE(owner_failed);
  EXPECT_EQ(owner_failed.error(), "Export dialog owner failed: the window is gone");
  EXPECT_FALSE(runtime->native_dialog_busy.load());

  standin.set("hold", (out / "Inv-1.pdf").string() + "\n");
  auto first = invoice_pdf_save_file(app, runtime, input());
  ASSERT_TRUE(first);
  auto first_done = std::async(std::launch::async, [&] { return app->runtime().run_and_wait(std::move(*first)); });
  while (!standin.started()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto second = invoice_pdf_save_file(app, runtime, input());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "picker_busy");
  auto folder = exports::export_choose_directory(app, runtime);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "picker_busy");
  standin.release();
  const auto done = first_done.get();
  ASSERT_TRUE(done && *done) << (done ? "null" : done.error());
  EXPECT_EQ((*done)->path, (out / "Inv-1.pdf").string());
  EXPECT_EQ(read_file(out / "Inv-1.pdf"), "%P");
  EXPECT_FALSE(runtime->native_dialog_busy.load());

  for (const auto& mode : {"cancel", "exit3"}) {
    standin.set(mode);
    auto job = invoice_pdf_save_file(app, runtime, input());
    ASSERT_TRUE(job);
    const auto ended = app->runtime().run_and_wait(std::move(*job));
    if (std::string(mode) == "cancel") {
      ASSERT_TRUE(ended) << ended.error();
      EXPECT_FALSE(ended->has_value());
    } else {
      ASSERT_FALSE(ended);
      EXPECT_EQ(ended.error(), platform::kDialogFailed);
    }
    EXPECT_FALSE(runtime->native_dialog_busy.load()) << mode;
  }

  auto dropped = invoice_pdf_save_file(app, runtime, input());
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(runtime->native_dialog_busy.load());
  auto on_failure = dropped->on_failure;
  dropped = fail(std::string("dropped"));
  EXPECT_FALSE(runtime->native_dialog_busy.load());
  const auto panicked = on_failure(platform::JoinError{"task panicked: boom"});
  ASSERT_FALSE(panicked);
  EXPECT_EQ(panicked.error(), "Invoice PDF save worker failed: task panicked: boom");
}

}  // namespace
}  // namespace tovemar::invoices
