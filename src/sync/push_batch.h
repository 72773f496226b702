// The push half of a sync request: outbox rows mapped to Sync v1 push
// mutations (a type word, a whitelisted patch, tag names resolved to tag
// ids with tag creations queued in front), and the request body.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/sqlite.h"
#include "json/value.h"
#include "sync/outbox_store.h"
#include "util/result.h"

namespace tovemar::sync {

struct SyncTagsPatchV1 {
  std::vector<std::string> add;
  std::vector<std::string> remove;
};

struct SyncPushPatchV1 {
  json::Value set;  // an object; its keys are written in byte order
  std::optional<SyncTagsPatchV1> tags;
};

struct SyncPushMutationV1 {
  std::string mutation_id;
  std::string ts;
  std::string type;
  std::string entity_id;
  std::optional<std::int64_t> base_server_version;
  std::optional<SyncPushPatchV1> patch;
};

// The three outcomes of mapping one row.
struct PushIncompatible {};
struct PushFailed {
  std::string error;
};
using PushMapping = std::variant<SyncPushMutationV1, PushIncompatible, PushFailed>;

inline constexpr std::string_view kIncompatibleMutation =
    "Mutation is not compatible with Sync v1 (invalid id or unsupported patch).";
inline constexpr std::string_view kMutationSkipped = "Mutation skipped: ";

PushMapping map_outbox_mutation_for_push(const OutboxMutationRecord& row);

// Seconds since 1970 as RFC 3339 UTC in whole seconds with "Z"; a value off
// the calendar renders the current time.
std::string format_push_timestamp(std::int64_t seconds);

// The id of the creation of a tag the server does not know: UUID bits of
// SHA-256("tovemar:auto-tag-create:" + workspace + ":" + tag id).
std::string tag_create_mutation_id(std::string_view workspace_id, std::string_view tag_id);

// Resolves the tag references of a task or note patch, putting the tag
// creations the request needs in front; `created_tag_ids` keeps one request
// from creating a tag twice.
Result<std::vector<SyncPushMutationV1>> expand_tag_references(db::Connection& conn, std::string_view workspace_id,
                                                              SyncPushMutationV1 mutation,
                                                              std::set<std::string>& created_tag_ids);

// Compact JSON of the request body, keys in declared order.
std::string sync_request_body_json(std::string_view device_id, std::string_view workspace_id,
                                   const std::vector<SyncPushMutationV1>& mutations, std::int64_t cursor,
                                   std::int64_t limit = 50);

// Items of a list that do not equal (byte for byte) an item of `drop`.
std::vector<std::string> strings_retain_not_in(std::vector<std::string> items, const std::vector<std::string>& drop);

}  // namespace tovemar::sync
