// Entries of the invoice commands. Each binds the runtime and database states
// and the command's arguments, and calls the operation of the same name; the
// PDF save runs its dialog and write on the blocking pool.
#include "features/invoices/records/invoice_commands.h"
#include "features/invoices/pdf/invoice_pdf.h"
#include "ipc/entries.h"

namespace tovemar::ipc {

void register_invoice_entries(Dispatcher& d) {
  using namespace tovemar::invoices;
  const State<state::AppRuntimeState> rt("runtime");
  const State<db::DatabaseState> db("dbState");
  const Arg<std::string> invoice("invoiceId");

  d.sync("workspace_invoices_list", workspace_invoices_list_answer, rt, db, Arg<std::string>("workspaceId"));
  d.sync("workspace_invoice_create", workspace_invoice_create, rt, db, Arg<WorkspaceInvoiceCreateInput>("input"));
  d.sync("workspace_invoice_patch", workspace_invoice_patch, rt, db, invoice,
         Arg<WorkspaceInvoicePatchInput>("input"));
  d.sync("workspace_invoice_delete", workspace_invoice_delete, rt, db, invoice);
  d.sync("workspace_invoice_reopen", workspace_invoice_reopen, rt, db, invoice);
  d.sync("local_private_invoices_list", local_private_invoices_list, rt, db, Arg<std::string>("userId"));
  d.sync("local_private_invoice_create", local_private_invoice_create, rt, db, Arg<std::string>("userId"),
         Arg<std::string>("workspaceId"), Arg<WorkspaceInvoiceCreateInput>("input"));
  d.async("invoice_pdf_save_file", invoice_pdf_save_file, AppArg("app"), SharedState<state::AppRuntimeState>("runtime"),
          Arg<InvoicePdfSaveFileInput>("input"));
}

}  // namespace tovemar::ipc
