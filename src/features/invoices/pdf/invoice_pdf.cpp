// The invoice PDF save: name cleaning, the start folder, the dialog in save
// mode and the whole-or-nothing write.
#include "features/invoices/pdf/invoice_pdf.h"

#include <system_error>

#include "state/runtime_state.h"
#include "features/export/export_commands.h"
#include "platform/native_dialog.h"
#include "util/files.h"
#include "util/text.h"

namespace tovemar::invoices {

TOVEMAR_RECORD_DEFINE(InvoicePdfSaveFileInput)
TOVEMAR_RECORD_DEFINE(InvoicePdfSaveResult)

namespace {

constexpr std::size_t kMaxBaseNameChars = 120;
// Mode of a new PDF before the umask: an ordinary document of the user's.
constexpr unsigned kPdfFileMode = 0644;

bool is_edge_char(char c) { return c == '-' || c == '.' || c == '_'; }

bool is_ascii_alnum(char32_t cp) {
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
}

}  // namespace

std::string clean_invoice_pdf_file_name(std::string_view filename) {
  const auto trimmed = text::trim(filename);
  std::string name;
  for (std::size_t at = 0; at < trimmed.size();) {
    const auto d = text::decode_utf8(trimmed, at);
    at += d.len;
    if (is_ascii_alnum(d.cp) || (d.cp < 0x80 && is_edge_char(static_cast<char>(d.cp)))) {
      name += static_cast<char>(d.cp);
    } else if (text::is_white_space(d.cp)) {
      name += '-';
    }
  }
  std::size_t first = 0;
  while (first < name.size() && is_edge_char(name[first])) ++first;
  std::size_t last = name.size();
  while (last > first && is_edge_char(name[last - 1])) --last;
  // Only ASCII is left, so characters are bytes.
  name = name.substr(first, std::min(last - first, kMaxBaseNameChars));
  if (name.empty()) name = kInvoicePdfDefaultName;
  if (name.size() < 4 || !text::ascii_lower(name).ends_with(".pdf")) name += ".pdf";
  return name;
}

std::filesystem::path invoice_pdf_start_folder() {
  if (auto downloads = files::user_folder("DOWNLOAD", "Downloads", true)) return *downloads;
  std::error_code ec;
  auto current = std::filesystem::current_path(ec);
  if (!ec && !current.empty()) return current;
  return ".";
}

std::filesystem::path with_pdf_extension(const std::filesystem::path& chosen) {
  // A name that begins with its only dot (".pdf") has no extension.
  const auto ext = chosen.extension().string();
  if (ext.size() == 4 && text::ascii_lower(ext) == ".pdf") return chosen;
  auto fixed = chosen;
  fixed.replace_extension(".pdf");
  return fixed;
}

Result<std::optional<std::string>> save_invoice_pdf(platform::App& app, const InvoicePdfSaveFileInput& input,
                                                    std::int64_t owner) {
  (void)app;  // the folders come from the user's own settings, not the app's
  const auto name = clean_invoice_pdf_file_name(input.filename);
  const auto folder = invoice_pdf_start_folder();
  auto chosen = TRY(platform::native_dialog(platform::save_dialog_command(folder.string(), name), owner,
                                            platform::DialogMode::Save));
  if (!chosen) return std::optional<std::string>();
  auto confirmed = files::path_from_text(*chosen);
  if (!confirmed) return fail(std::string(kInvoicePdfWriteFailed) + confirmed.error().message());
  // A path that names a folder ("/home/u/") has no file to write.
  if (!confirmed->has_filename()) {
    return fail(std::string(kInvoicePdfWriteFailed) + std::make_error_code(std::errc::is_a_directory).message());
  }
  const auto target = with_pdf_extension(*confirmed);
  // The dialog asked before replacing the confirmed path only.
  const auto existing = target == *confirmed ? files::Existing::Replace : files::Existing::Refuse;
  const std::string_view bytes(reinterpret_cast<const char*>(input.bytes.data()), input.bytes.size());
  if (const auto ec = files::write_file_atomically(target, bytes, kPdfFileMode, existing)) {
    return fail(std::string(kInvoicePdfWriteFailed) + ec.message());
  }
  return std::optional<std::string>(text::lossy_utf8(target.string()));
}

Result<platform::BlockingJob<Result<std::optional<InvoicePdfSaveResult>>>> invoice_pdf_save_file(
    platform::AppHandle app, std::shared_ptr<state::AppRuntimeState> runtime, InvoicePdfSaveFileInput input) {
  using Outcome = Result<std::optional<InvoicePdfSaveResult>>;
  auto busy = exports::DialogBusyToken::take(std::move(runtime));
  if (!busy) return fail(std::string(exports::kPickerBusy));
  auto owner = platform::main_window_dialog_owner(*app);
  if (!owner) {
    busy->release();
    return fail(std::move(owner.error()));
  }
  // The job clears the flag as it ends, before its answer goes out; a job
  // that never runs clears it when it is dropped.
  return platform::BlockingJob<Outcome>{
      [busy, app = std::move(app), owner = *owner, input = std::move(input)]() -> Outcome {
        struct Release {
          exports::DialogBusyToken& token;
          ~Release() { token.release(); }
        } release{*busy};
        auto saved = TRY(save_invoice_pdf(*app, input, owner));
        if (!saved) return std::optional<InvoicePdfSaveResult>();
        return std::optional<InvoicePdfSaveResult>(InvoicePdfSaveResult{std::move(*saved)});
      },
      [](const platform::JoinError& e) -> Outcome {
        return fail(std::string(kInvoicePdfWorkerFailed) + e.description);
      }};
}

}  // namespace tovemar::invoices
