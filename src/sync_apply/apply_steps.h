// The family steps that apply one pulled change to its entity's table, and
// their installation into the pull dispatch. Each runs inside the sync
// cycle's write transaction, compares no versions and fails only on a
// database error ("<context>: <database text>").
#pragma once

#include <string_view>

#include "db/sqlite.h"
#include "json/value.h"
#include "util/result.h"

namespace tovemar::sync_apply {

// Connection, workspace id, entity id, lower-cased op, data (an object, or
// any other value whose member lookups find nothing).
Status apply_pulled_tag_change(db::Connection& conn, std::string_view workspace_id, std::string_view entity_id,
                               std::string_view op, const json::Value& data);
Status apply_pulled_template_change(db::Connection& conn, std::string_view workspace_id, std::string_view entity_id,
                                    std::string_view op, const json::Value& data);
Status apply_pulled_note_section_change(db::Connection& conn, std::string_view workspace_id,
                                        std::string_view entity_id, std::string_view op, const json::Value& data);
Status apply_pulled_focus_rank_change(db::Connection& conn, std::string_view workspace_id, std::string_view user_id,
                                      std::string_view entity_id, std::string_view op, const json::Value& data);
Status apply_pulled_task_note_link_change(db::Connection& conn, std::string_view workspace_id,
                                          std::string_view entity_id, std::string_view op, const json::Value& data);
Status apply_pulled_note_change(db::Connection& conn, std::string_view workspace_id, std::string_view entity_id,
                                std::string_view op, const json::Value& data);
Status apply_pulled_task_change(db::Connection& conn, std::string_view workspace_id, std::string_view entity_id,
                                std::string_view op, const json::Value& data);

// The six booking entity types ("booking_settings", "booking_question",
// "booking_link", "booking_availability_slot", "confirmed_booking",
// "booking_answer"): an op "delete" marks the row of the run's workspace
// deleted at the `deletedAt` of `data` (else now), or removes an answer;
// every other op, and any op of the settings, runs the type's applier with
// `set`.
Status apply_pulled_booking_change(db::Connection& conn, std::string_view workspace_id, std::string_view entity_type,
                                   std::string_view entity_id, std::string_view op, const json::Value& data);

// The eight hiring entity types ("hiring_session", "hiring_workflow_step",
// "job_posting", "intake_form_template", "candidate_record",
// "intake_submission", "match_evaluation", "clarification_answer"): an op
// "delete" removes the row of the run's workspace with its cascade; every
// other op rewrites the whole row from `set`.
Status apply_pulled_hiring_change(db::Connection& conn, std::string_view workspace_id, std::string_view entity_type,
                                  std::string_view entity_id, std::string_view op, const json::Value& data);

// A pulled workspace invoice: a placeholder for a new id (none for a
// deletion), then each known member of `set` stored as sent.
Status apply_pulled_invoice_change(db::Connection& conn, std::string_view workspace_id, std::string_view entity_id,
                                   std::string_view op, const json::Value& data);

// Installs the steps above into the pull dispatch.
void install_sync_apply_steps();

}  // namespace tovemar::sync_apply
