// Bootstrap clearing.
#include "workspace_access/bootstrap_clear.h"

#include <array>

#include <fmt/format.h>

namespace tovemar::workspace_access {

namespace {

// Empties the tables belonging to one workspace by running a fixed list of DELETE statements in
// order on the caller's connection. Each step names a store, its statement and the way its
// placeholders are filled; the loop looks the store up in the manifest, then prepares, binds and
// runs the statement. The first failure ends the run and is returned. No transaction is opened
// here, so deletes already done are undone only if the caller has one open and rolls it back.
enum class Binding { Workspace, WorkspaceUser, LocalWorkspace };

struct ClearStep {
  StoreId store;
  std::string_view sql;
  // Must agree with the placeholder order in sql, which differs between steps: ?1 is the workspace
  // for Workspace and WorkspaceUser, but the user for LocalWorkspace.
  Binding binding;
};

// Link and child rows before the rows they point to.
const std::array<ClearStep, 25> kClearSteps = {{
    {40, "DELETE FROM task_note_links WHERE user_id = ?1 AND (task_id IN (SELECT id FROM tasks WHERE user_id = ?1 "
         "AND workspace_id = ?2) OR note_id IN (SELECT id FROM notes WHERE user_id = ?1 AND workspace_id = ?2))",
     Binding::LocalWorkspace},
    {41, "DELETE FROM extracted_tasks WHERE user_id = ?1 AND (task_id IN (SELECT id FROM tasks WHERE user_id = ?1 "
         "AND workspace_id = ?2) OR note_id IN (SELECT id FROM notes WHERE user_id = ?1 AND workspace_id = ?2))",
     Binding::LocalWorkspace},
    {0, "DELETE FROM tasks WHERE workspace_id = ?1", Binding::Workspace},
    {29, "DELETE FROM personal_work_item_focus_ranks WHERE workspace_id = ?1 AND user_id = ?2",
     Binding::WorkspaceUser},
    {1, "DELETE FROM notes WHERE workspace_id = ?1", Binding::Workspace},
    {3, "DELETE FROM note_sections WHERE workspace_id = ?1", Binding::Workspace},
    {4, "DELETE FROM templates WHERE workspace_id = ?1", Binding::Workspace},
    {2, "DELETE FROM tags WHERE workspace_id = ?1", Binding::Workspace},
    {20, "DELETE FROM workspace_invoices WHERE workspace_id = ?1", Binding::Workspace},
    {26, "DELETE FROM workspace_booking_answers WHERE workspace_id = ?1", Binding::Workspace},
    {25, "DELETE FROM workspace_confirmed_bookings WHERE workspace_id = ?1", Binding::Workspace},
    {24, "DELETE FROM workspace_booking_availability_slots WHERE workspace_id = ?1", Binding::Workspace},
    {23, "DELETE FROM workspace_booking_links WHERE workspace_id = ?1", Binding::Workspace},
    {22, "DELETE FROM workspace_booking_questions WHERE workspace_id = ?1", Binding::Workspace},
    {21, "DELETE FROM workspace_booking_settings WHERE workspace_id = ?1", Binding::Workspace},
    {17, "DELETE FROM clarification_answers WHERE workspace_id = ?1", Binding::Workspace},
    {16, "DELETE FROM clarification_questions WHERE workspace_id = ?1", Binding::Workspace},
    {15, "DELETE FROM match_criterion_scores WHERE workspace_id = ?1", Binding::Workspace},
    {14, "DELETE FROM match_evaluations WHERE workspace_id = ?1", Binding::Workspace},
    {13, "DELETE FROM candidate_records WHERE workspace_id = ?1", Binding::Workspace},
    {19, "DELETE FROM intake_submissions WHERE workspace_id = ?1", Binding::Workspace},
    {18, "DELETE FROM intake_form_templates WHERE workspace_id = ?1", Binding::Workspace},
    {12, "DELETE FROM job_postings WHERE workspace_id = ?1", Binding::Workspace},
    {11, "DELETE FROM hiring_workflow_steps WHERE workspace_id = ?1", Binding::Workspace},
    {10, "DELETE FROM hiring_sessions WHERE workspace_id = ?1", Binding::Workspace},
}};

}  // namespace

Status clear_workspace_tables_for_bootstrap(db::Connection& conn, std::string_view workspace_id,
                                            std::string_view user_id, Manifest manifest) {
  // Order matters beyond the references between tables: the first two statements find their rows
  // through subqueries on tasks and notes, and would miss them once those rows were gone.
  for (const auto& step : kClearSteps) {
    const auto& entry = manifest_entry(step.store, manifest);
    // Checked as each step comes up, not for the whole list beforehand, so a refusal at a later
    // step follows deletes that have already run.
    if (entry.bootstrap_policy == 4) return fail(std::string(kBootstrapPolicyInvalid));
    if (step.sql.empty()) return fail(std::string(kBootstrapHandlerInvalid));
    // Used only in the error message.
    const std::string_view table = entry.is_table() ? entry.table_name : std::string_view("store");
    auto stmt = conn.prepare(step.sql);
    // ran carries the first error through the prepare, bind and run stages; each later stage is
    // skipped once it holds one, so stmt is not touched after a failed prepare.
    db::DbStatus ran = stmt ? db::DbStatus{} : std::unexpected(stmt.error());
    if (ran) {
      switch (step.binding) {
        case Binding::Workspace: ran = stmt->bind_all(workspace_id); break;
        case Binding::WorkspaceUser: ran = stmt->bind_all(workspace_id, user_id); break;
        // The user is the fixed text "local", not user_id. ?1 occurs several times in these
        // statements but is bound once.
        case Binding::LocalWorkspace: ran = stmt->bind_all(std::string_view("local"), workspace_id); break;
      }
    }
    if (ran) ran = stmt->run();
    if (!ran) return fail(fmt::format("DB bootstrap {} clear failed: {}", table, ran.error().message));
  }
  // A workspace without rows also ends here, since a DELETE that matches nothing succeeds.
  return {};
}

}  // namespace tovemar::workspace_access
