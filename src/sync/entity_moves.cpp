// The statements of move_entity_to_workspace, one per entity type.
#include "sync/entity_moves.h"

#include <array>

namespace tovemar::sync {

namespace {

// Writes a new server version to a stored row, and where the statement allows it a new workspace,
// through a fixed UPDATE picked by entity type. Two constant tables hold the statements: those of
// kMoves assign workspace_id, those of kDeleteStamps require it to match already.
// move_entity_to_workspace searches the first, and the Key of the entry decides which values are
// bound after the workspace and the version. stamp_entity_after_delete tries the second and hands
// types it does not list to the move. Neither function begins or commits a transaction.
enum class Key { Id, LocalOwnerAndId, Workspace };

// key and sql must agree, because key picks the bind list and sql numbers its parameters to suit
// it. With Key::Id, ?3 is the row id; with Key::LocalOwnerAndId, ?3 is the owner and ?4 the id;
// with Key::Workspace nothing follows ?2. The length of kMoves must equal its number of entries,
// since a spare slot would be an empty entry that matches an empty entity type.
struct Move {
  std::string_view entity_type;
  // Statements that also set version use ?2 twice; it is bound once and fills both places.
  std::string_view sql;
  Key key;
};

// Table names come only from this table.
constexpr std::array<Move, 20> kMoves = {{
    {"task", "UPDATE tasks SET workspace_id = ?1, server_version = ?2, version = ?2 WHERE user_id = ?3 AND id = ?4",
     Key::LocalOwnerAndId},
    {"note", "UPDATE notes SET workspace_id = ?1, server_version = ?2, version = ?2 WHERE user_id = ?3 AND id = ?4",
     Key::LocalOwnerAndId},
    {"template",
     "UPDATE templates SET workspace_id = ?1, server_version = ?2, version = ?2 WHERE user_id = ?3 AND id = ?4",
     Key::LocalOwnerAndId},
    {"tag", "UPDATE tags SET workspace_id = ?1, server_version = ?2 WHERE id = ?3", Key::Id},
    {"note_section", "UPDATE note_sections SET workspace_id = ?1, server_version = ?2 WHERE id = ?3", Key::Id},
    {"invoice", "UPDATE workspace_invoices SET workspace_id = ?1, server_version = ?2, version = ?2 WHERE id = ?3",
     Key::Id},
    {"booking_settings",
     "UPDATE workspace_booking_settings SET workspace_id = ?1, server_version = ?2 WHERE workspace_id = ?1",
     Key::Workspace},
    {"booking_question", "UPDATE workspace_booking_questions SET workspace_id = ?1, server_version = ?2 WHERE id = ?3",
     Key::Id},
    {"booking_link", "UPDATE workspace_booking_links SET workspace_id = ?1, server_version = ?2 WHERE id = ?3",
     Key::Id},
    {"booking_availability_slot",
     "UPDATE workspace_booking_availability_slots SET workspace_id = ?1, server_version = ?2 WHERE id = ?3", Key::Id},
    {"confirmed_booking",
     "UPDATE workspace_confirmed_bookings SET workspace_id = ?1, server_version = ?2 WHERE id = ?3", Key::Id},
    {"booking_answer", "UPDATE workspace_booking_answers SET workspace_id = ?1, server_version = ?2 WHERE id = ?3",
     Key::Id},
    {"hiring_session",
     "UPDATE hiring_sessions SET workspace_id = ?1, server_version = ?2, version = ?2 WHERE id = ?3", Key::Id},
    {"hiring_workflow_step",
     "UPDATE hiring_workflow_steps SET workspace_id = ?1, server_version = ?2, version = ?2 WHERE id = ?3", Key::Id},
    {"job_posting", "UPDATE job_postings SET workspace_id = ?1, server_version = ?2 WHERE id = ?3", Key::Id},
    {"intake_form_template",
     "UPDATE intake_form_templates SET workspace_id = ?1, server_version = ?2, version = ?2 WHERE id = ?3", Key::Id},
    {"intake_submission",
     "UPDATE intake_submissions SET workspace_id = ?1, server_version = ?2, version = ?2 WHERE id = ?3", Key::Id},
    {"candidate_record",
     "UPDATE candidate_records SET workspace_id = ?1, server_version = ?2, version = ?2 WHERE id = ?3", Key::Id},
    {"match_evaluation", "UPDATE match_evaluations SET workspace_id = ?1, server_version = ?2 WHERE id = ?3",
     Key::Id},
    {"clarification_answer",
     "UPDATE clarification_answers SET workspace_id = ?1, server_version = ?2, version = ?2 WHERE id = ?3",
     Key::Id},
}};

// The stamps after a delete that stays in the run's workspace (?1 the
// workspace, ?2 the version, ?3 the id).
struct DeleteStamp {
  std::string_view entity_type;
  std::string_view sql;
};
// Each type here is in kMoves too, but for a delete this entry wins, so the row is stamped without
// being moved. As with kMoves, the array length must follow the number of entries.
constexpr std::array<DeleteStamp, 13> kDeleteStamps = {{
    {"booking_question",
     "UPDATE workspace_booking_questions SET server_version = ?2 WHERE workspace_id = ?1 AND id = ?3"},
    {"booking_link", "UPDATE workspace_booking_links SET server_version = ?2 WHERE workspace_id = ?1 AND id = ?3"},
    {"booking_availability_slot",
     "UPDATE workspace_booking_availability_slots SET server_version = ?2 WHERE workspace_id = ?1 AND id = ?3"},
    {"confirmed_booking",
     "UPDATE workspace_confirmed_bookings SET server_version = ?2 WHERE workspace_id = ?1 AND id = ?3"},
    {"booking_answer", "UPDATE workspace_booking_answers SET server_version = ?2 WHERE workspace_id = ?1 AND id = ?3"},
    // Hiring deletes remove the run's rows; one of another workspace stays
    // where it is, untouched.
    {"hiring_session",
     "UPDATE hiring_sessions SET server_version = ?2, version = ?2 WHERE workspace_id = ?1 AND id = ?3"},
    {"hiring_workflow_step",
     "UPDATE hiring_workflow_steps SET server_version = ?2, version = ?2 WHERE workspace_id = ?1 AND id = ?3"},
    {"job_posting", "UPDATE job_postings SET server_version = ?2 WHERE workspace_id = ?1 AND id = ?3"},
    {"intake_form_template",
     "UPDATE intake_form_templates SET server_version = ?2, version = ?2 WHERE workspace_id = ?1 AND id = ?3"},
    {"intake_submission",
     "UPDATE intake_submissions SET server_version = ?2, version = ?2 WHERE workspace_id = ?1 AND id = ?3"},
    {"candidate_record",
     "UPDATE candidate_records SET server_version = ?2, version = ?2 WHERE workspace_id = ?1 AND id = ?3"},
    {"match_evaluation", "UPDATE match_evaluations SET server_version = ?2 WHERE workspace_id = ?1 AND id = ?3"},
    {"clarification_answer",
     "UPDATE clarification_answers SET server_version = ?2, version = ?2 WHERE workspace_id = ?1 AND id = ?3"},
}};

}  // namespace

Status stamp_entity_after_delete(db::Connection& conn, std::string_view workspace_id, std::string_view entity_type,
                                 std::string_view entity_id, std::int64_t server_version) {
  for (const auto& stamp : kDeleteStamps) {
    if (stamp.entity_type != entity_type) continue;
    // The lambda gives TRY a DbStatus to return into, so a failed prepare, bind or run ends in the
    // one message below.
    auto run = [&]() -> db::DbStatus {
      auto stmt = TRY(conn.prepare_cached(stamp.sql));
      TRY_VOID(stmt->bind_all(workspace_id, server_version, entity_id));
      return stmt->run();
    };
    if (auto done = run(); !done) return fail("DB server version update failed: " + done.error().message);
    // An id that exists only in another workspace matches no row and still counts as success.
    // Returning here keeps the move from running, which would pull that row over.
    return {};
  }
  // Types such as task, tag and booking_settings arrive here, and so does an unknown type, which
  // the move accepts without running a statement.
  return move_entity_to_workspace(conn, workspace_id, entity_type, entity_id, server_version);
}

Status move_entity_to_workspace(db::Connection& conn, std::string_view workspace_id, std::string_view entity_type,
                                std::string_view entity_id, std::int64_t server_version) {
  const Move* move = nullptr;
  for (const auto& m : kMoves) {
    // The types in the table are unique, so searching on after a match changes nothing.
    if (m.entity_type == entity_type) move = &m;
  }
  if (!move) return {};
  auto run = [&]() -> db::DbStatus {
    // Once per acknowledged or pulled row: prepared once per connection.
    auto stmt = TRY(conn.prepare_cached(move->sql));
    switch (move->key) {
      case Key::Id: TRY_VOID(stmt->bind_all(workspace_id, server_version, entity_id)); break;
      // The owner must be the literal "local": a task, note or template stored under another
      // user_id keeps its workspace and version.
      case Key::LocalOwnerAndId: TRY_VOID(stmt->bind_all(workspace_id, server_version, "local", entity_id)); break;
      // Settings are found by workspace, so entity_id goes unused. The row matched already has
      // workspace_id equal to ?1, so in effect the statement refreshes server_version and brings
      // no settings over from another workspace.
      case Key::Workspace: TRY_VOID(stmt->bind_all(workspace_id, server_version)); break;
    }
    return stmt->run();
  };
  if (auto done = run(); !done) return fail("DB server version update failed: " + done.error().message);
  return {};
}

}  // namespace tovemar::sync
