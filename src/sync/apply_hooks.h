// The two seams through which neighbouring areas take part in a sync run
// without sync depending on them:
//
// - the family steps of pulled changes (tasks, notes, tags, invoices, ...),
//   installed by the area that applies pulled changes. A change whose entity
//   type has no installed step is only placed in the run's workspace and
//   stamped (move_entity_to_workspace), which is also what happens after
//   every family step (after a "delete", stamp_entity_after_delete);
// - the settlement of sync-recovery resolution attempts on acknowledgement,
//   installed by sync recovery. Until it is installed no attempt exists, so
//   every acknowledgement settles with code 0 and late ones record nothing.
//
// Installing happens at start-up, before any command runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "json/value.h"
#include "util/result.h"

namespace tovemar::sync {

struct SyncChangeResponseV1;

// The outcome of one acknowledgement or local rejection, as the recovery
// records understand it.
enum class AckOutcome : std::uint8_t {
  Applied,
  Duplicate,
  Invalid,
  TemplateVersionConflict,
  InvoiceTransitionRejected,
  Rejected,
  Conflict,
  DeterministicTerminal,
  Unknown,
};
std::string_view ack_outcome_text(AckOutcome outcome);

// Connection, workspace id, entity id, lower-cased op, data (null already
// replaced by {}).
using PulledChangeStep = std::function<Status(db::Connection&, std::string_view, std::string_view,
                                              std::string_view, const json::Value&)>;
// The focus-rank step also receives the user id (after the workspace id).
using PulledUserChangeStep = std::function<Status(db::Connection&, std::string_view, std::string_view,
                                                  std::string_view, std::string_view, const json::Value&)>;

struct PulledChangeSteps {
  std::map<std::string, PulledChangeStep, std::less<>> by_entity_type;
  std::map<std::string, PulledUserChangeStep, std::less<>> by_entity_type_with_user;
};
void install_pulled_change_steps(PulledChangeSteps steps);

struct RecoverySettlement {
  // Connection, workspace, mutation id, outcome, now: a code 0..5.
  std::function<Result<int>(db::Connection&, std::string_view, std::string_view, AckOutcome, std::int64_t)> settle;
  std::function<Status(db::Connection&, std::string_view, std::string_view, AckOutcome, std::int64_t)>
      record_late_ack;
};
void install_recovery_settlement(RecoverySettlement settlement);

Result<int> settle_recovery_attempt_on_ack(db::Connection& conn, std::string_view workspace_id,
                                           std::string_view mutation_id, AckOutcome outcome, std::int64_t now_ms);
Status record_recovery_late_ack(db::Connection& conn, std::string_view workspace_id, std::string_view mutation_id,
                                AckOutcome outcome, std::int64_t now_ms);

// One pulled change inside the caller's transaction: entity type and op
// lower-cased (ASCII letters only), the family step when one is installed,
// then the move into the workspace with the change id as server version.
Status apply_pulled_change(db::Connection& conn, std::string_view workspace_id, std::string_view user_id,
                           const SyncChangeResponseV1& change);

}  // namespace tovemar::sync
