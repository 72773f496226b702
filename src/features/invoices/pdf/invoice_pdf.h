// Saving an invoice PDF that the interface made: the suggested name cleaned,
// the save dialog started in the Downloads folder and owned by the main
// window, and the bytes written whole to the chosen file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/traits.h"
#include "platform/app.h"
#include "platform/runtime.h"
#include "util/result.h"

namespace tovemar::state {
struct AppRuntimeState;
}

namespace tovemar::invoices {

struct InvoicePdfSaveFileInput {
  std::string filename;
  std::vector<std::uint8_t> bytes;
};
TOVEMAR_RECORD(InvoicePdfSaveFileInput, field("filename", &InvoicePdfSaveFileInput::filename),
               field("bytes", &InvoicePdfSaveFileInput::bytes))
TOVEMAR_RECORD_DECLARE(InvoicePdfSaveFileInput)

struct InvoicePdfSaveResult {
  std::string path;
};
TOVEMAR_RECORD(InvoicePdfSaveResult, field("path", &InvoicePdfSaveResult::path))
TOVEMAR_RECORD_DECLARE(InvoicePdfSaveResult)

inline constexpr std::string_view kInvoicePdfDefaultName = "tovemar-invoice-download";
inline constexpr std::string_view kInvoicePdfWriteFailed = "Invoice PDF write failed: ";
inline constexpr std::string_view kInvoicePdfWorkerFailed = "Invoice PDF save worker failed: ";

// The file name offered in the dialog: ASCII letters, digits, "-", "." and
// "_" kept, each inner white-space character made "-", everything else
// dropped, "-._" stripped from both ends, at most 120 characters, the
// default name when nothing is left, and ".pdf" added unless it ends so.
std::string clean_invoice_pdf_file_name(std::string_view filename);

// The folder the dialog starts in: the user's Downloads folder, else the
// current directory, else ".".
std::filesystem::path invoice_pdf_start_folder();

// The chosen path with the extension "pdf" (any letter case kept when it is
// one already).
std::filesystem::path with_pdf_extension(const std::filesystem::path& chosen);

// Shows the save dialog and writes the bytes: the written path, none when
// the user cancelled, or the dialog's or the write's error text. The bytes
// go to a temporary file beside the target and are renamed onto it, so a
// failed write leaves a file already there whole; when the extension had to
// be fixed, a file at the fixed path (which the dialog never asked about) is
// never replaced.
Result<std::optional<std::string>> save_invoice_pdf(platform::App& app, const InvoicePdfSaveFileInput& input,
                                                    std::int64_t owner);

// The command: takes the dialog flag ("picker_busy" when another dialog is
// open), finds the owner window (the flag is cleared again when that fails)
// and hands the save to the blocking pool, which clears the flag as it ends.
Result<platform::BlockingJob<Result<std::optional<InvoicePdfSaveResult>>>> invoice_pdf_save_file(
    platform::AppHandle app, std::shared_ptr<state::AppRuntimeState> runtime, InvoicePdfSaveFileInput input);

}  // namespace tovemar::invoices
