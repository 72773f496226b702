// Outbox rows to Sync v1 push mutations, tag references to tag ids, and the
// request body.
#include "sync/push_batch.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "features/tags/tags.h"
#include "json/json.h"
#include "json/writer.h"
#include "outbox/outbox_writers.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"

namespace tovemar::sync {

namespace {

using Json = nlohmann::json;

// Turns outbox rows into push mutations and writes them into the sync request body.
// map_outbox_mutation_for_push checks a row, reduces its operation to one of a few words and hands
// the payload to the parser for that kind of row. A row that does not fit ends as
// PushIncompatible, while payload text that is not JSON ends as PushFailed with a message. Task
// and note patches leave the mapping with tag references as the payload gave them, so
// expand_tag_references has to run before sync_request_body_json writes the result. The caller's
// created_tag_ids set is the state shared between expansions for one request.
constexpr std::array<std::string_view, 12> kEntities = {
    "tag",           "task",           "note",           "invoice",          "template",
    "job_posting",   "note_section",   "hiring_session", "candidate_record", "match_evaluation",
    "hiring_workflow_step", "clarification_answer"};

// The last second that renders with a four-digit year.
constexpr std::int64_t kLastRenderableSecond = 253'402'300'799;

// The keys list does not own its strings' array. That works because the brace lists initialise a
// static aggregate directly, which gives the arrays the lifetime of the table; filling an entry
// from a local list would leave it dangling.
struct Whitelist {
  std::string_view entity;
  std::initializer_list<std::string_view> keys;
};

// Payload keys that may pass into a patch, per entity. A key not listed is dropped without an
// error, so a new payload field has no effect until it is added here. The entities are the same
// twelve as in kEntities, and a new one needs an entry in both; with no entry here its set would
// hold at most the creation timestamps.
const std::array<Whitelist, 12>& whitelists() {
  static const std::array<Whitelist, 12> table = {{
      {"task",
       {"itemType", "visibility", "title", "bodyMd", "startDate", "dueDate", "epicId", "priority", "status", "isDone",
        "inInbox", "archivedAt", "assigneeUserId", "mentionUserIds"}},
      {"note", {"title", "bodyMd", "sharedWithUserIds", "isPrivate", "sectionId"}},
      {"tag", {"name"}},
      {"note_section", {"name"}},
      {"template", {"name", "isSystem", "titleFormat", "bodyMd", "autoTagsJson", "archivedAt"}},
      {"invoice",
       {"direction", "status", "vendorName", "customerName", "invoiceNumber", "invoiceDate", "dueDate", "currency",
        "subtotalMinor", "taxMinor", "totalMinor", "category", "notes", "lineItems", "paidAt"}},
      {"hiring_session", {"title", "currentStepKey", "sourceToolKey", "archivedAt"}},
      {"hiring_workflow_step", {"sessionId", "stepKey", "orderIndex", "status", "notesMd"}},
      {"job_posting",
       {"sessionId", "roleTitle", "summaryMd", "structuredFieldsJson", "freeTextMd", "exampleAnnouncementsJson",
        "draftBodyMd"}},
      {"candidate_record", {"sessionId", "displayName", "contactJson", "resumeTextMd", "sourceKind"}},
      {"match_evaluation",
       {"candidateId", "jobPostingId", "overallScore", "rubricVersion", "generatedAt", "criterionScores",
        "clarificationQuestions"}},
      {"clarification_answer", {"questionId", "answeredByUserId", "answerMd", "answeredAt"}},
  }};
  return table;
}

bool is_entity_word(std::string_view e) { return std::find(kEntities.begin(), kEntities.end(), e) != kEntities.end(); }

// A string itself, a number as its decimal text, a boolean as "true"/"false".
std::optional<std::string> item_text(const Json& v) {
  // Null, arrays and objects have no text form and give none, which callers treat as a missing or
  // blank item.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return v.dump();
  return std::nullopt;
}

// Anything but an array adds nothing, and blank items are skipped. Duplicates are kept here; for
// tags they are removed later, once names have become ids.
void append_texts(std::vector<std::string>& out, const Json& array) {
  if (!array.is_array()) return;
  for (const auto& item : array) {
    auto t = item_text(item);
    if (!t) continue;
    std::string trimmed = text::trimmed(*t);
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  }
}

// The push form of a task date: null, an instant with milliseconds and "Z",
// or none when the text is no date at all (the key is then left out).
std::optional<Json> push_date(const Json& v) {
  // Two kinds of empty result matter here. A JSON null is a value that gets sent, while an empty
  // optional makes the caller leave the key out. Null, blank text, arrays and objects take the
  // first route.
  if (v.is_null() || v.is_array() || v.is_object()) return Json(nullptr);
  const auto t = item_text(v);
  const std::string trimmed = text::trimmed(t.value_or(""));
  if (trimmed.empty()) return Json(nullptr);
  // The full instant is tried first so that a time of day is kept. A bare date such as 2024-03-05
  // then falls through to the next step and becomes midnight UTC of that day.
  if (const auto instant = time::parse_rfc3339(trimmed)) return Json(time::millis_to_rfc3339(*instant));
  if (const auto date = time::parse_date(trimmed)) {
    return Json(time::millis_to_rfc3339(time::utc_midnight_millis(*date)));
  }
  return std::nullopt;
}

Result<Json> parse_payload(std::string_view payload, std::string_view context) {
  auto parsed = json::parse(payload);
  if (!parsed) return fail(std::string(context) + parsed.error());
  return std::move(parsed->get());
}

std::variant<SyncPushPatchV1, PushIncompatible, PushFailed> parse_outbox_payload_for_push(std::string_view entity,
                                                                                          std::string_view op,
                                                                                          std::string_view payload) {
  auto parsed = parse_payload(payload, "Outbox payload JSON parse failed: ");
  if (!parsed) return PushFailed{parsed.error()};
  // Valid JSON that is not an object counts as an empty object, not as a failure. A create then
  // goes out with an empty set, while a patch is turned down by the caller because nothing is left
  // in it.
  Json obj = parsed->is_object() ? std::move(*parsed) : Json::object();
  // The payload's autoTags goes out under the whitelisted name autoTagsJson and replaces a value
  // already stored there. The value is moved out before the erase, since erasing invalidates the
  // iterator.
  if (auto it = obj.find("autoTags"); it != obj.end()) {
    Json value = std::move(*it);
    obj.erase(it);
    obj["autoTagsJson"] = std::move(value);
  }
  std::vector<std::string> add;
  std::vector<std::string> remove;
  // Both tag forms are taken out of the object for every entity: a plain tagIds array counts as
  // additions, and a tags object can carry add and remove. Only tasks and notes use the collected
  // lists further down.
  if (auto it = obj.find("tagIds"); it != obj.end()) {
    append_texts(add, *it);
    obj.erase(it);
  }
  if (auto it = obj.find("tags"); it != obj.end()) {
    if (it->is_object()) {
      if (auto a = it->find("add"); a != it->end()) append_texts(add, *a);
      if (auto r = it->find("remove"); r != it->end()) append_texts(remove, *r);
    }
    obj.erase(it);
  }
  if (entity == "task") {
    // An assigneeUserId key wins by being present, even when its value is null, and assigneeIds is
    // then discarded. Otherwise the first non-blank entry of assigneeIds is used: ["", " u1 "]
    // gives "u1", and an empty array gives null.
    if (!obj.contains("assigneeUserId")) {
      if (auto it = obj.find("assigneeIds"); it != obj.end()) {
        Json assignee = nullptr;
        if (it->is_array()) {
          for (const auto& item : *it) {
            const auto t = item_text(item);
            if (t && !text::is_blank(*t)) {
              assignee = text::trimmed(*t);
              break;
            }
          }
        } else if (const auto t = item_text(*it); t && !text::is_blank(*t)) {
          assignee = text::trimmed(*t);
        }
        obj.erase(it);
        obj["assigneeUserId"] = std::move(assignee);
      }
    } else {
      obj.erase("assigneeIds");
    }
  }
  Json set = Json::object();
  // Copies only listed keys that the payload has. An absent key stays absent from the patch,
  // whereas a key holding null is copied as null.
  for (const auto& list : whitelists()) {
    if (list.entity != entity) continue;
    for (auto key : list.keys) {
      const auto it = obj.find(std::string(key));
      if (it == obj.end()) continue;
      if (entity == "task" && (key == "startDate" || key == "dueDate")) {
        // The condition tests the optional, not the JSON inside it, so a null date is still
        // written and only unreadable text drops the key.
        if (auto date = push_date(*it)) set[std::string(key)] = std::move(*date);
      } else {
        set[std::string(key)] = *it;
      }
    }
  }
  // The two timestamps are not whitelisted, so they reach the server only on a create of these six
  // entities and are ignored in a patch.
  if (op == "create" && (entity == "tag" || entity == "task" || entity == "note" || entity == "invoice" ||
                         entity == "template" || entity == "note_section")) {
    for (const char* key : {"createdAt", "updatedAt"}) {
      if (auto it = obj.find(key); it != obj.end()) set[key] = *it;
    }
  }
  SyncPushPatchV1 patch;
  if (entity == "task" || entity == "note") {
    // A reference in both lists stays an addition: add [a, b] with remove [b, c] leaves remove
    // [c]. This has to run before the next statement moves add away. It compares text only, so
    // expand_tag_references repeats the check on resolved ids.
    remove = strings_retain_not_in(std::move(remove), add);
    // With both lists empty, tags stays unset, which the caller relies on to recognise a patch
    // that changes nothing.
    if (!add.empty() || !remove.empty()) patch.tags = SyncTagsPatchV1{std::move(add), std::move(remove)};
  }
  patch.set = json::Value(std::move(set));
  return patch;
}

std::variant<SyncPushPatchV1, PushIncompatible, PushFailed> payload_uuid_field(std::string_view entity_id,
                                                                               std::string_view op,
                                                                               std::string_view payload) {
  auto parsed = parse_payload(payload, "Outbox payload JSON parse failed: ");
  if (!parsed) return PushFailed{parsed.error()};
  Json set = Json::object();
  // Gives a member's text only when it parses as a UUID. A payload that is not an object behaves
  // as if every member were missing.
  const auto uuid_member = [&](const char* key) -> std::optional<std::string> {
    if (!parsed->is_object()) return std::nullopt;
    const auto it = parsed->find(key);
    if (it == parsed->end()) return std::nullopt;
    const auto t = item_text(*it);
    if (!t || !ids::parses_as_uuid(*t)) return std::nullopt;
    return t;
  };
  // A missing or malformed taskId falls back to the row's own entity id, so this key is always
  // set.
  set["taskId"] = uuid_member("taskId").value_or(std::string(entity_id));
  if (const auto note = uuid_member("noteId")) {
    set["noteId"] = *note;
  } else if (op == "link_note") {
    return PushIncompatible{};
  }
  SyncPushPatchV1 patch;
  patch.set = json::Value(std::move(set));
  return patch;
}

std::variant<std::optional<SyncPushPatchV1>, PushIncompatible, PushFailed> parse_focus_rank_push_payload(
    std::string_view op, std::string_view payload) {
  // A removal carries no patch, and its payload is not parsed, so malformed text there cannot fail
  // the row. The empty optional inside the variant means success without a patch, which is
  // distinct from PushIncompatible.
  if (op == "remove") return std::optional<SyncPushPatchV1>();
  auto parsed = parse_payload(payload, "Personal Top 3 payload JSON parse failed: ");
  if (!parsed) return PushFailed{parsed.error()};
  if (!parsed->is_object()) return PushIncompatible{};
  Json set = Json::object();
  if (op == "set") {
    const auto it = parsed->find("rank");
    if (it == parsed->end()) return PushIncompatible{};
    std::optional<std::int64_t> rank;
    // Accepts a JSON integer or its decimal text, but not a fraction such as 2.0.
    if (it->is_number_integer()) {
      rank = it->get<std::int64_t>();
    } else if (it->is_string()) {
      std::string_view t = it->get_ref<const std::string&>();
      // std::from_chars does not accept a leading plus sign, so one is removed first. The whole
      // text must then be consumed: "+2" gives 2, while "2x" and " 2" leave rank unset and the row
      // is incompatible.
      if (!t.empty() && t.front() == '+') t.remove_prefix(1);
      std::int64_t v = 0;
      const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (!t.empty() && ec == std::errc() && end == t.data() + t.size()) rank = v;
    }
    if (!rank || *rank < 1 || *rank > 3) return PushIncompatible{};
    set["rank"] = *rank;
  } else {
    // The caller passes only set, remove or reorder, so this branch is the reorder case.
    const auto it = parsed->find("orderedTaskIds");
    if (it == parsed->end() || !it->is_array()) return PushIncompatible{};
    Json ids_kept = Json::array();
    for (const auto& item : *it) {
      const auto t = item_text(item);
      if (t && ids::parses_as_uuid(*t)) ids_kept.push_back(*t);
    }
    // The limit applies after filtering. Four entries of which one is not a UUID pass as three,
    // four valid ones are refused, and so is a list with none valid. Order and duplicates are
    // kept.
    if (ids_kept.empty() || ids_kept.size() > 3) return PushIncompatible{};
    set["orderedTaskIds"] = std::move(ids_kept);
  }
  SyncPushPatchV1 patch;
  patch.set = json::Value(std::move(set));
  return std::optional<SyncPushPatchV1>(std::move(patch));
}

// Tells the unit by size: 1700000000000 is above the threshold, counts as milliseconds and becomes
// 1700000000, while 1700000000 is returned as it is. Zero and negative values become 0, the start
// of 1970.
std::int64_t push_seconds(std::int64_t client_ts) {
  if (client_ts > 10'000'000'000) return client_ts / 1000;
  return client_ts < 1 ? 0 : client_ts;
}

// Optional parts are left out entirely when unset instead of being written as null. The order of
// the key calls is the order in the output.
void write_mutation(json::Writer& w, const SyncPushMutationV1& m) {
  w.begin_object();
  w.key("mutationId");
  w.string(m.mutation_id);
  w.key("ts");
  w.string(m.ts);
  w.key("type");
  w.string(m.type);
  w.key("entityId");
  w.string(m.entity_id);
  if (m.base_server_version) {
    w.key("base");
    w.begin_object();
    w.key("serverVersion");
    w.int64(*m.base_server_version);
    w.end_object();
  }
  if (m.patch) {
    w.key("patch");
    w.begin_object();
    w.key("set");
    w.value(m.patch->set);
    if (m.patch->tags) {
      w.key("tags");
      w.begin_object();
      // Comparing the pointer with the address of the add list picks the key name. Once tags is
      // present both arrays are written, even if one is empty.
      for (const auto* list : {&m.patch->tags->add, &m.patch->tags->remove}) {
        w.key(list == &m.patch->tags->add ? "add" : "remove");
        w.begin_array();
        for (const auto& id : *list) w.string(id);
        w.end_array();
      }
      w.end_object();
    }
    w.end_object();
  }
  w.end_object();
}

}  // namespace

std::string format_push_timestamp(std::int64_t seconds) {
  // The upper bound also keeps the multiplication by 1000 below from overflowing.
  if (seconds < 0 || seconds > kLastRenderableSecond) return time::now_rfc3339();
  return time::millis_to_rfc3339_seconds(seconds * 1000);
}

PushMapping map_outbox_mutation_for_push(const OutboxMutationRecord& row) {
  // Rows already marked sent are accepted as well as pending ones. Such a row goes out again under
  // the same mutation id, because the id is copied from the row.
  if (row.status != "pending" && row.status != "sent") return PushIncompatible{};
  if (!ids::parses_as_uuid(row.mutation_id)) return PushIncompatible{};
  // Entity and operation are trimmed and lowercased before any comparison, so " Task " matches
  // "task". The ids are checked but passed on unchanged.
  const std::string entity = text::ascii_lower(text::trim(row.entity));
  const bool focus = entity == outbox::kFocusRankEntity;
  if (!focus && !is_entity_word(entity)) return PushIncompatible{};
  if (!ids::parses_as_uuid(row.entity_id)) return PushIncompatible{};
  const std::string op = text::ascii_lower(text::trim(row.op));

  SyncPushMutationV1 m;
  m.mutation_id = row.mutation_id;
  m.ts = format_push_timestamp(push_seconds(row.client_ts));
  m.entity_id = row.entity_id;
  std::string op_word;
  if (focus) {
    // Focus rows have their own operation words, with delete folded into remove. They never
    // receive a base version, as that is set only in the other branch.
    if (op == "set" || op == "reorder") {
      op_word = op;
    } else if (op == "remove" || op == "delete") {
      op_word = "remove";
    } else {
      return PushIncompatible{};
    }
    auto patch = parse_focus_rank_push_payload(op_word, row.payload_json);
    if (auto* failed = std::get_if<PushFailed>(&patch)) return *failed;
    if (std::holds_alternative<PushIncompatible>(patch)) return PushIncompatible{};
    // std::get throws if the variant holds another alternative, so both other outcomes must be
    // ruled out first. The optional may still be empty, which leaves a remove without a patch.
    m.patch = std::move(std::get<std::optional<SyncPushPatchV1>>(patch));
  } else {
    // Deletes and reopens are sent without a patch, and their payload is never looked at.
    if (op == "create" || op == "delete" || op == "reopen") {
      op_word = op;
    } else if (op == "patch" || op == "update") {
      op_word = "patch";
    } else if (entity == "task" && (op == "link_note" || op == "unlink_note")) {
      op_word = op;
    } else {
      return PushIncompatible{};
    }
    // Zero or a negative base version counts as unknown, and the base object is then left out of
    // the request.
    if (row.base_version && *row.base_version > 0) m.base_server_version = row.base_version;
    if (op_word == "create" || op_word == "patch") {
      auto patch = parse_outbox_payload_for_push(entity, op_word, row.payload_json);
      if (auto* failed = std::get_if<PushFailed>(&patch)) return *failed;
      // No check for PushIncompatible is needed, since parse_outbox_payload_for_push returns only
      // a patch or a failure. If it ever returns the third outcome, this std::get would throw.
      auto& p = std::get<SyncPushPatchV1>(patch);
      // A patch with no whitelisted key and no tags has nothing to say and is refused. A create
      // with an empty set still goes through.
      if (op_word == "patch" && p.set->empty() && !p.tags) return PushIncompatible{};
      m.patch = std::move(p);
    } else if (op_word == "link_note" || op_word == "unlink_note") {
      auto patch = payload_uuid_field(row.entity_id, op_word, row.payload_json);
      if (auto* failed = std::get_if<PushFailed>(&patch)) return *failed;
      if (std::holds_alternative<PushIncompatible>(patch)) return PushIncompatible{};
      m.patch = std::move(std::get<SyncPushPatchV1>(patch));
    }
  }
  // The first dot separates entity from operation, as in "task.link_note"; expand_tag_references
  // cuts the type there to get the entity back.
  m.type = entity + "." + op_word;
  return m;
}

// The id depends only on the workspace and the tag, so announcing the same tag again in a later
// request yields the same mutation id.
std::string tag_create_mutation_id(std::string_view workspace_id, std::string_view tag_id) {
  const std::string hex =
      text::sha256_hex("tovemar:auto-tag-create:" + std::string(workspace_id) + ":" + std::string(tag_id));
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Reads two hex digits per byte, so the first 32 of the 64 digest digits are used and the rest
    // are ignored.
    bytes[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(i * 2, 2), nullptr, 16));
  }
  // Sets the version nibble to 4 and the variant bits to binary 10, so the result has the form of
  // a version 4 UUID: 0xab in byte 6 becomes 0x4b, and 0xff in byte 8 becomes 0xbf.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  const std::string h = text::hex_encode(bytes);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

Result<std::vector<SyncPushMutationV1>> expand_tag_references(db::Connection& conn, std::string_view workspace_id,
                                                              SyncPushMutationV1 mutation,
                                                              std::set<std::string>& created_tag_ids) {
  const std::string entity = mutation.type.substr(0, mutation.type.find('.'));
  // Everything without tag references passes through as a list of one, including task link
  // mutations, whose patches never set tags.
  if ((entity != "task" && entity != "note") || !mutation.patch || !mutation.patch->tags) {
    return std::vector<SyncPushMutationV1>{std::move(mutation)};
  }
  std::vector<SyncPushMutationV1> out;
  std::vector<std::string> add;
  std::vector<std::string> remove;
  for (const auto& reference : mutation.patch->tags->add) {
    const auto resolved = TRY(tags::tag_ensure_by_name(conn, workspace_id, reference, true));
    if (!resolved) continue;
    // The set outlives this call, so a tag used by several mutations of one request is announced
    // just once. Callers must pass the same set for the whole request.
    if (resolved->name_to_announce && !created_tag_ids.contains(resolved->id)) {
      created_tag_ids.insert(resolved->id);
      SyncPushMutationV1 create;
      create.mutation_id = tag_create_mutation_id(workspace_id, resolved->id);
      create.ts = time::now_rfc3339();
      create.type = "tag.create";
      create.entity_id = resolved->id;
      create.patch = SyncPushPatchV1{json::Value(Json{{"name", text::trimmed(reference)}}), std::nullopt};
      out.push_back(std::move(create));
    }
    // Different references can resolve to one id, so duplicates are removed on ids and not on
    // text.
    if (std::find(add.begin(), add.end(), resolved->id) == add.end()) add.push_back(resolved->id);
  }
  for (const auto& reference : mutation.patch->tags->remove) {
    const auto resolved = TRY(tags::tag_ensure_by_name(conn, workspace_id, reference, false));
    if (!resolved) continue;
    const auto& id = resolved->id;
    // An id that is also being added is not removed. This needs the loop over additions to have
    // finished first.
    if (std::find(add.begin(), add.end(), id) == add.end() &&
        std::find(remove.begin(), remove.end(), id) == remove.end()) {
      remove.push_back(id);
    }
  }
  // If no reference resolves, only the tags part disappears; the mutation itself is still sent
  // with its set.
  if (add.empty() && remove.empty()) {
    mutation.patch->tags.reset();
  } else {
    mutation.patch->tags = SyncTagsPatchV1{std::move(add), std::move(remove)};
  }
  // The mutation goes in last, behind any tag.create it depends on.
  out.push_back(std::move(mutation));
  return out;
}

std::string sync_request_body_json(std::string_view device_id, std::string_view workspace_id,
                                   const std::vector<SyncPushMutationV1>& mutations, std::int64_t cursor,
                                   std::int64_t limit) {
  json::Writer w;
  w.begin_object();
  w.key("deviceId");
  w.string(device_id);
  w.key("workspaceId");
  w.string(workspace_id);
  w.key("push");
  w.begin_object();
  w.key("mutations");
  w.begin_array();
  // The mutations are written in the order given, which keeps each tag.create ahead of its user.
  // An empty list still produces a push object with an empty array, so the same body serves a
  // request that only pulls.
  for (const auto& m : mutations) write_mutation(w, m);
  w.end_array();
  w.end_object();
  w.key("pull");
  w.begin_object();
  w.key("cursor");
  w.int64(cursor);
  w.key("limit");
  w.int64(limit);
  w.end_object();
  w.end_object();
  return w.take();
}

std::vector<std::string> strings_retain_not_in(std::vector<std::string> items, const std::vector<std::string>& drop) {
  // The order and duplicates of the kept items are preserved. Each item is searched for linearly
  // in drop, which suits short lists such as tags.
  std::erase_if(items, [&](const std::string& s) { return std::find(drop.begin(), drop.end(), s) != drop.end(); });
  return items;
}

}  // namespace tovemar::sync
