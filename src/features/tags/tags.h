// Tags of a workspace: the lookup of a live tag by name, finding or creating
// the tag of a name, and the rule that outside the default workspace a
// task's tags may grow but not shrink. All run on the caller's connection,
// inside whatever lock or transaction the caller holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "util/result.h"

namespace tovemar::tags {

inline constexpr std::string_view kTagRemovalRestricted = "task_tag_removal_restricted";
inline constexpr std::string_view kTaskNotFound = "Task not found";

struct LiveTag {
  std::string id;
  std::int64_t server_version = 0;
};

// The first live tag of the workspace whose name equals `name` after SQL's
// TRIM and LOWER on both sides (spaces only, ASCII letters only).
// Failure: "DB tag sync lookup by name failed: <message>".
Result<std::optional<LiveTag>> tag_find_live_by_name(db::Connection& conn, std::string_view workspace_id,
                                                     std::string_view name);

struct EnsuredTag {
  std::string id;
  // The trimmed name, when the server does not know the tag yet and the
  // caller asked to hear of such tags.
  std::optional<std::string> name_to_announce;
};

// A blank name gives nothing; a UUID-shaped name is taken as the id itself,
// without reading the table. Otherwise the live tag of that name, or a new
// one (which, without `report_unsynced`, is created but not answered).
// Failures: those of tag_find_live_by_name, "DB local tag ensure failed: ".
Result<std::optional<EnsuredTag>> tag_ensure_by_name(db::Connection& conn, std::string_view workspace_id,
                                                     std::string_view name, bool report_unsynced);

// Outside the workspace "default" every non-blank current tag id of the task
// (trimmed) must be among the trimmed new ids: "task_tag_removal_restricted".
// "Task not found", "DB task tag validation failed: <message>".
Status task_tags_removal_guard(db::Connection& conn, std::string_view task_id,
                               const std::vector<std::string>& new_tag_ids);

}  // namespace tovemar::tags
