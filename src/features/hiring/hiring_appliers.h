// Pulled hiring changes and the cascade deletes that keep the hiring tables
// consistent (they carry no foreign keys). Every operation runs on the sync
// run's connection inside its open write transaction, never begins or ends
// one, and answers an error text made of a context naming the record and the
// step followed by the database's own text. `op` arrives lower-cased; only
// "delete" deletes, every other op sets the whole row from the data's `set`
// object (anything but an object counts as empty), a missing or unreadable
// member writing its column's default. None of them writes `server_version`:
// the sync run stamps the row afterwards.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "db/connection.h"
#include "util/result.h"

namespace tovemar::hiring {

// The three appliers with a cascade or children of their own.
Status apply_hiring_session_change(db::Connection& conn, std::string_view workspace_id, std::string_view session_id,
                                   std::string_view op, const nlohmann::json& data);
Status apply_match_evaluation_change(db::Connection& conn, std::string_view workspace_id,
                                     std::string_view evaluation_id, std::string_view op,
                                     const nlohmann::json& data);
// A new template's placeholder holds its own id as token, so that a stored
// template with an empty token cannot make the placeholder vanish.
// "DB intake form template ensure failed: placeholder row not stored" when
// the row is still missing after it.
Status apply_intake_form_template_change(db::Connection& conn, std::string_view workspace_id,
                                         std::string_view template_id, std::string_view op,
                                         const nlohmann::json& data);

// The five kinds written whole from `set`: a delete removes a posting or a
// candidate with their cascades, and the other three rows alone.
Status apply_job_posting_change(db::Connection& conn, std::string_view workspace_id, std::string_view id,
                                std::string_view op, const nlohmann::json& data);
Status apply_candidate_record_change(db::Connection& conn, std::string_view workspace_id, std::string_view id,
                                     std::string_view op, const nlohmann::json& data);
Status apply_intake_submission_change(db::Connection& conn, std::string_view workspace_id, std::string_view id,
                                      std::string_view op, const nlohmann::json& data);
Status apply_clarification_answer_change(db::Connection& conn, std::string_view workspace_id, std::string_view id,
                                         std::string_view op, const nlohmann::json& data);
Status apply_hiring_workflow_step_change(db::Connection& conn, std::string_view workspace_id, std::string_view id,
                                         std::string_view op, const nlohmann::json& data);

// Cascades, each limited to rows of `workspace_id`; an id not stored there
// is no error and changes nothing. Child ids are read whole before the first
// child goes; the first failing step ends the cascade with its text.
Status delete_hiring_session_cascade(db::Connection& conn, std::string_view workspace_id, std::string_view id);
Status delete_job_posting_cascade(db::Connection& conn, std::string_view workspace_id, std::string_view id);
Status delete_candidate_record_cascade(db::Connection& conn, std::string_view workspace_id, std::string_view id);
Status delete_match_evaluation_cascade(db::Connection& conn, std::string_view workspace_id, std::string_view id);
Status delete_intake_form_template_cascade(db::Connection& conn, std::string_view workspace_id, std::string_view id);

// A score read from a change: a JSON number, or a string holding a decimal
// number as a whole; none for anything else and for a result that is not
// finite (a non-finite score would reach NOT NULL columns as NULL).
std::optional<double> value_as_finite_number(const nlohmann::json& v);

// A JSON value as compact text with object keys in ascending order; "null"
// when it cannot be written.
std::string json_document_text(const nlohmann::json& v);

}  // namespace tovemar::hiring
