// The invoice commands: a workspace's invoices (list, create, patch, delete,
// reopen; every change committed with its outbox row) and the signed-in
// user's private invoices (list, create; never synchronised).
#pragma once

#include <string>
#include <vector>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "features/invoices/records/invoice_records.h"
#include "json/ok_result.h"
#include "json/written.h"
#include "util/result.h"

namespace tovemar::invoices {

Result<std::vector<WorkspaceInvoiceRecord>> workspace_invoices_list(state::AppRuntimeState& runtime,
                                                                    db::DatabaseState& db_state,
                                                                    const std::string& workspace_id);
// The same list as the command answers it: the array's JSON text, each row
// written as it is read, byte for byte the text of the records above; a
// value the writer refuses gives "JSON error: <why>", as answering the
// records would.
Result<json::Written> workspace_invoices_list_answer(state::AppRuntimeState& runtime, db::DatabaseState& db_state,
                                                     const std::string& workspace_id);
Result<WorkspaceInvoiceRecord> workspace_invoice_create(state::AppRuntimeState& runtime, db::DatabaseState& db_state,
                                                        WorkspaceInvoiceCreateInput input);
Result<WorkspaceInvoiceRecord> workspace_invoice_patch(state::AppRuntimeState& runtime, db::DatabaseState& db_state,
                                                       const std::string& invoice_id,
                                                       WorkspaceInvoicePatchInput input);
Result<OkResult> workspace_invoice_delete(state::AppRuntimeState& runtime, db::DatabaseState& db_state,
                                                const std::string& invoice_id);
Result<WorkspaceInvoiceRecord> workspace_invoice_reopen(state::AppRuntimeState& runtime, db::DatabaseState& db_state,
                                                        const std::string& invoice_id);

// The bodies after the guard, on the second connection.
Result<WorkspaceInvoiceRecord> create_workspace_invoice(db::Connection& conn, db::DatabaseState& db_state,
                                                        WorkspaceInvoiceCreateInput input);
Result<WorkspaceInvoiceRecord> apply_workspace_invoice_patch(db::Connection& conn, db::DatabaseState& db_state,
                                                             const std::string& invoice_id,
                                                             WorkspaceInvoicePatchInput input);

Result<std::vector<LocalPrivateInvoiceRecord>> local_private_invoices_list(state::AppRuntimeState& runtime,
                                                                           db::DatabaseState& db_state,
                                                                           const std::string& user_id);
Result<LocalPrivateInvoiceRecord> local_private_invoice_create(state::AppRuntimeState& runtime,
                                                               db::DatabaseState& db_state,
                                                               const std::string& user_id,
                                                               const std::string& workspace_id,
                                                               WorkspaceInvoiceCreateInput input);

}  // namespace tovemar::invoices
