// The frame the store's commands share: the resolved workspace id, the
// guard, and the one transaction an edit runs in (rolled back on any error
// before its COMMIT).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/database_state.h"
#include "features/transcription/store/session_store.h"
#include "util/result.h"
#include "util/time.h"
#include "workspace_access/workspace_guard.h"

namespace tovemar::transcription {

// Trimmed; blank is "default".
std::string resolved_workspace_id(const std::string& workspace_id);
Result<workspace_access::NativeWorkspaceGuard> open_store_guard(db::DatabaseState& db,
                                                                const std::string& workspace_id);

// Runs `body` inside one BEGIN IMMEDIATE transaction, then COMMIT; any error
// rolls back. The failure texts are "<context> transaction failed: " and
// "<context> commit failed: " followed by the database's text.
template <class Body>
Status in_transaction(db::Connection& conn, std::string_view context, Body&& body) {
  if (auto b = conn.exec("BEGIN IMMEDIATE"); !b) {
    return fail(std::string(context) + " transaction failed: " + b.error().message);
  }
  auto run = [&]() -> Status {
    TRY_VOID(body());
    if (auto c = conn.exec("COMMIT"); !c) return fail(std::string(context) + " commit failed: " + c.error().message);
    return {};
  };
  auto outcome = run();
  if (!outcome) db::rollback_if_open(conn);
  return outcome;
}

// The segment edits: inside one transaction the session is loaded, `change`
// turns its segment list into the new one, the list is numbered from 0,
// written back and mirrored into the transcript; after the COMMIT the full
// record is read. `change` is (connection, now, segments&) -> Status.
template <class Change>
Result<TranscriptionSessionRecord> edit_segments(db::DatabaseState& db, const std::string& workspace_id,
                                                 const std::string& session_id, std::string_view context,
                                                 Change&& change) {
  const std::string ws = resolved_workspace_id(workspace_id);
  auto guard = TRY(open_store_guard(db, ws));
  auto& conn = guard.connection();
  const std::int64_t now = time::now_millis();
  TRY_VOID(in_transaction(conn, context, [&]() -> Status {
    TRY(transcription_session_load(conn, ws, session_id));
    auto segments = TRY(transcription_segments_list(conn, session_id));
    TRY_VOID(change(conn, now, segments));
    for (std::size_t i = 0; i < segments.size(); ++i) segments[i].position = static_cast<std::int64_t>(i);
    TRY_VOID(transcription_segments_replace(conn, session_id, segments));
    return transcription_segment_mirror_update(conn, ws, session_id, segments, now);
  }));
  return transcription_session_record_get(conn, ws, session_id);
}

// The speaker edits: inside one transaction the session is loaded and
// `change` runs on its speaker list; after the COMMIT the full record is
// read. `change` is (connection, now, speakers) -> Status.
template <class Change>
Result<TranscriptionSessionRecord> edit_speakers(db::DatabaseState& db, const std::string& workspace_id,
                                                 const std::string& session_id, std::string_view context,
                                                 Change&& change) {
  const std::string ws = resolved_workspace_id(workspace_id);
  auto guard = TRY(open_store_guard(db, ws));
  auto& conn = guard.connection();
  const std::int64_t now = time::now_millis();
  TRY_VOID(in_transaction(conn, context, [&]() -> Status {
    TRY(transcription_session_load(conn, ws, session_id));
    const auto speakers = TRY(transcription_speakers_list(conn, session_id));
    return change(conn, ws, now, speakers);
  }));
  return transcription_session_record_get(conn, ws, session_id);
}

}  // namespace tovemar::transcription
