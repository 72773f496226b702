// The only writers of the booking tables: one upsert per synchronised
// entity, called by the pull step and (through the bootstrap adapters) by
// the bootstrap, inside their write transactions. A row is replaced whole:
// every column is written on every call, a member that is missing or cannot
// be read takes its column's default, and no version is compared. The
// caller gives the row's identity (workspace, id, deletion time); the
// object's own `id`, `workspaceId` and `deletedAt` are never read. The only
// failure is the statement's: "<prefix><database text>".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "db/sqlite.h"
#include "util/result.h"

namespace tovemar::booking {

inline constexpr std::string_view kSettingsUpsertFailed = "DB booking settings upsert failed";
inline constexpr std::string_view kQuestionUpsertFailed = "DB booking question upsert failed";
inline constexpr std::string_view kLinkUpsertFailed = "DB booking link upsert failed";
inline constexpr std::string_view kSlotUpsertFailed = "DB booking slot upsert failed";
inline constexpr std::string_view kConfirmedBookingUpsertFailed = "DB confirmed booking upsert failed";
inline constexpr std::string_view kAnswerUpsertFailed = "DB booking answer upsert failed";

// `change` is the entity's members (anything but an object reads as empty);
// `fallback` stands in for a missing `createdAt` (and, for bookings, a
// missing `startsAt` or `endsAt`).
Status apply_booking_settings_change(db::Connection& conn, std::string_view workspace_id,
                                     const nlohmann::json& change, std::int64_t fallback);
Status apply_booking_question_change(db::Connection& conn, std::string_view workspace_id, std::string_view id,
                                     const nlohmann::json& change, std::optional<std::int64_t> deleted_at,
                                     std::int64_t fallback);
Status apply_booking_link_change(db::Connection& conn, std::string_view workspace_id, std::string_view id,
                                 const nlohmann::json& change, std::optional<std::int64_t> deleted_at,
                                 std::int64_t fallback);
Status apply_booking_slot_change(db::Connection& conn, std::string_view workspace_id, std::string_view id,
                                 const nlohmann::json& change, std::optional<std::int64_t> deleted_at,
                                 std::int64_t fallback);
Status apply_confirmed_booking_change(db::Connection& conn, std::string_view workspace_id, std::string_view id,
                                      const nlohmann::json& change, std::optional<std::int64_t> deleted_at,
                                      std::int64_t fallback);
Status apply_booking_answer_change(db::Connection& conn, std::string_view workspace_id, std::string_view id,
                                   const nlohmann::json& change, std::int64_t fallback);

}  // namespace tovemar::booking
