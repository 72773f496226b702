// The six read commands of the booking mirror. Each opens the workspace
// through the access guard (trimmed id, blank read as "default", the
// lifecycle lock held for the whole read), runs its statement with the
// resolved id, and answers the live rows in the statement's order, or the
// guard's text, or "<context>: <database text>". Nothing is written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "features/booking/booking_records.h"
#include "util/result.h"

namespace tovemar::booking {

// The one answer of the detail for a booking that is not there (another
// workspace, deleted, or an id that matches no row byte for byte).
inline constexpr std::string_view kBookingNotFound = "bookings.error.notFound";

inline constexpr std::string_view kSettingsQueryFailed = "DB booking settings query failed";
inline constexpr std::string_view kDetailQueryFailed = "DB confirmed booking detail query failed";

// Null (none) when the workspace has no settings row.
Result<std::optional<WorkspaceBookingSettingsRecord>> workspace_booking_settings_get(state::AppRuntimeState& runtime,
                                                                                     db::DatabaseState& db_state,
                                                                                     const std::string& workspace_id);
Result<std::vector<WorkspaceBookingQuestionRecord>> workspace_booking_questions_list(state::AppRuntimeState& runtime,
                                                                                     db::DatabaseState& db_state,
                                                                                     const std::string& workspace_id);
Result<std::vector<WorkspaceBookingLinkRecord>> workspace_booking_links_list(state::AppRuntimeState& runtime,
                                                                             db::DatabaseState& db_state,
                                                                             const std::string& workspace_id);
Result<std::vector<WorkspaceBookingAvailabilitySlotRecord>> workspace_booking_availability_slots_list(
    state::AppRuntimeState& runtime, db::DatabaseState& db_state, const std::string& workspace_id);
Result<std::vector<WorkspaceConfirmedBookingRecord>> workspace_confirmed_bookings_list(
    state::AppRuntimeState& runtime, db::DatabaseState& db_state, const std::string& workspace_id);
// `booking_id` is matched as sent (not trimmed).
Result<WorkspaceConfirmedBookingDetail> workspace_confirmed_booking_detail(state::AppRuntimeState& runtime,
                                                                           db::DatabaseState& db_state,
                                                                           const std::string& workspace_id,
                                                                           const std::string& booking_id);

}  // namespace tovemar::booking
