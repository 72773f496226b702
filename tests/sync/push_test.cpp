// Outbox rows mapped to push mutations: type words, base versions, the
// whitelisted patch and its dates, tag references and their creations, the
// personal Top 3 forms and the error-answer readers of the exchange.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.h"
#include "support/sqlite_helpers.h"
#include "sync/push_batch.h"
#include "sync/sync_fixture.h"
#include "sync/sync_http.h"
#include "sync/sync_records.h"

namespace tovemar::sync {
namespace {

using testing::kSyncWsA;
using testing::uuid_n;

// Rows start out valid: pending, with fixed UUIDs, so a test spoils one field at a time. The
// default client_ts is in seconds and stands for 2023-11-14T22:13:20Z, the instant that mapped()
// strips.
OutboxMutationRecord row(std::string entity, std::string op, std::string payload,
                         std::optional<std::int64_t> base = std::nullopt, std::int64_t client_ts = 1'700'000'000) {
  OutboxMutationRecord r;
  r.mutation_id = uuid_n(1);
  r.device_id = "d";
  r.workspace_id = kSyncWsA;
  r.entity = std::move(entity);
  r.op = std::move(op);
  r.entity_id = uuid_n(2);
  r.base_version = base;
  r.payload_json = std::move(payload);
  r.client_ts = client_ts;
  r.status = "pending";
  return r;
}

// The mutation as its wire JSON, "incompatible" or "failed: <text>".
std::string mapped(const OutboxMutationRecord& r) {
  const auto m = map_outbox_mutation_for_push(r);
  if (std::holds_alternative<PushIncompatible>(m)) return "incompatible";
  if (const auto* f = std::get_if<PushFailed>(&m)) return "failed: " + f->error;
  // The mutation goes through the real request writer and is parsed back, so the table compares
  // what is sent. nlohmann::json keeps object keys sorted, which fixes their order in the expected
  // texts: base, patch, type.
  const auto body = nlohmann::json::parse(sync_request_body_json("d", "w", {std::get<SyncPushMutationV1>(m)}, 0));
  auto out = body["push"]["mutations"][0];
  out.erase("mutationId");
  out.erase("entityId");
  // The time is dropped only when it equals the default instant. A row mapped to another time
  // keeps its ts and fails the comparison.
  if (out["ts"] == "2023-11-14T22:13:20Z") out.erase("ts");
  return out.dump();
}

// Entity and op words are trimmed and lowered, and update is read as patch. Base version 0 leaves
// base out, 7 writes it. A patch without an accepted key is incompatible, while a create with the
// same payload goes out with an empty set. A delete is mapped without parsing its payload, so "not
// json" passes there.
TEST(SyncPush, MappingTable) {
  const std::string parse_error = "failed: Outbox payload JSON parse failed: " + tovemar::json::parse("{").error();
  struct Case {
    OutboxMutationRecord row;
    std::string expected;
  };
  // The impossible date 2024-02-30 is left out, but a blank one becomes null; 10:30 at +02:00 is
  // 08:30Z. Of assigneeIds the first non-blank entry is taken, and an empty list gives null. A
  // link needs a UUID as noteId; an unlink drops a bad one and still goes out. A rank may be text
  // ("+2" gives 2), but 4 is refused. A reorder skips entries that are not strings, and four ids
  // are refused. The Top 3 rows with version 9 are sent without a base.
  const Case cases[] = {
      {row(" Task ", "UPDATE", R"({"title":"t"})", 0), R"({"patch":{"set":{"title":"t"}},"type":"task.patch"})"},
      {row("task", "patch", R"({"title":"t"})", 7),
       R"({"base":{"serverVersion":7},"patch":{"set":{"title":"t"}},"type":"task.patch"})"},
      {row("task", "patch", R"({"other":1})"), "incompatible"},
      {row("task", "create", R"({"other":1})"), R"({"patch":{"set":{}},"type":"task.create"})"},
      {row("task", "create", "[1]"), R"({"patch":{"set":{}},"type":"task.create"})"},
      {row("task", "create", "{"), parse_error},
      {row("task", "delete", "not json", 3), R"({"base":{"serverVersion":3},"type":"task.delete"})"},
      {row("task", "archive", "{}"), "incompatible"},
      {row("nothing", "create", "{}"), "incompatible"},
      {row("note", "link_note", "{}"), "incompatible"},
      // Dates: normalised to UTC instants with milliseconds, or left out.
      {row("task", "patch", R"({"dueDate":"2024-02-30","startDate":"2024-03-01","title":"x"})"),
       R"({"patch":{"set":{"startDate":"2024-03-01T00:00:00.000Z","title":"x"}},"type":"task.patch"})"},
      {row("task", "patch", R"({"dueDate":" ","startDate":"2024-03-01 10:30:00+02:00"})"),
       R"({"patch":{"set":{"dueDate":null,"startDate":"2024-03-01T08:30:00.000Z"}},"type":"task.patch"})"},
      {row("task", "patch", R"({"dueDate":5,"title":"x"})"), R"({"patch":{"set":{"title":"x"}},"type":"task.patch"})"},
      // Key renames and the creation times of a create.
      {row("template", "create", R"({"autoTags":[1],"autoTagsJson":"old","createdAt":3,"name":"n"})"),
       R"({"patch":{"set":{"autoTagsJson":[1],"createdAt":3,"name":"n"}},"type":"template.create"})"},
      {row("task", "patch", R"({"assigneeIds":[" ","  u2 ","u3"]})"),
       R"({"patch":{"set":{"assigneeUserId":"u2"}},"type":"task.patch"})"},
      {row("task", "patch", R"({"assigneeIds":[],"title":"x"})"),
       R"({"patch":{"set":{"assigneeUserId":null,"title":"x"}},"type":"task.patch"})"},
      {row("invoice", "patch", R"({"tagIds":["a"],"currency":"SEK"})"),
       R"({"patch":{"set":{"currency":"SEK"}},"type":"invoice.patch"})"},
      // Tags: trimmed, blanks dropped, removals that are also added dropped.
      {row("task", "patch", R"({"tagIds":["a"," a",""],"tags":{"remove":["a"]}})"),
       R"({"patch":{"set":{},"tags":{"add":["a","a"],"remove":[]}},"type":"task.patch"})"},
      // Task-note links.
      {row("task", "link_note", R"({"noteId":"nope"})"), "incompatible"},
      {row("task", "unlink_note", R"({"noteId":"nope"})"),
       R"({"patch":{"set":{"taskId":")" + uuid_n(2) + R"("}},"type":"task.unlink_note"})"},
      {row("task", "link_note", R"({"noteId":")" + uuid_n(3) + R"("})"),
       R"({"patch":{"set":{"noteId":")" + uuid_n(3) + R"(","taskId":")" + uuid_n(2) + R"("}},"type":"task.link_note"})"},
      // Personal Top 3.
      {row("personal_work_item_focus_rank", "delete", "not json", 9), R"({"type":"personal_work_item_focus_rank.remove"})"},
      {row("personal_work_item_focus_rank", "set", R"({"rank":"+2"})", 9),
       R"({"patch":{"set":{"rank":2}},"type":"personal_work_item_focus_rank.set"})"},
      {row("personal_work_item_focus_rank", "set", R"({"rank":4})"), "incompatible"},
      {row("personal_work_item_focus_rank", "reorder",
           R"({"orderedTaskIds":[")" + uuid_n(5) + R"(",1,null,")" + uuid_n(6) + R"("]})"),
       R"({"patch":{"set":{"orderedTaskIds":[")" + uuid_n(5) + R"(",")" + uuid_n(6) +
           R"("]}},"type":"personal_work_item_focus_rank.reorder"})"},
      {row("personal_work_item_focus_rank", "reorder",
           R"({"orderedTaskIds":[")" + uuid_n(5) + R"(",")" + uuid_n(6) + R"(",")" + uuid_n(7) + R"(",")" + uuid_n(8) +
               R"("]})"),
       "incompatible"},
      {row("personal_work_item_focus_rank", "set", "{"),
       "failed: Personal Top 3 payload JSON parse failed: " + tovemar::json::parse("{").error()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mapped(c.row), c.expected) << c.row.entity << " " << c.row.op << " " << c.row.payload_json;
  }

  // The same delete row maps to task.delete in the Timestamps test; one changed field is enough to
  // refuse it, first a mutation id that is not a UUID, then a status other than pending.
  auto bad_id = row("task", "delete", "{}");
  bad_id.mutation_id = "m-1";
  EXPECT_EQ(mapped(bad_id), "incompatible");
  auto rejected = row("task", "delete", "{}");
  rejected.status = "rejected";
  EXPECT_EQ(mapped(rejected), "incompatible");
}

TEST(SyncPush, Timestamps) {
  // 1'700'000'000'123 is taken as milliseconds and ends at 2023-11-14T22:13:20Z, with the .123
  // dropped. The proof is the absent ts: mapped() removes it for exactly that text.
  EXPECT_EQ(mapped(row("task", "delete", "{}", std::nullopt, 1'700'000'000'123)), R"({"type":"task.delete"})")
      << "milliseconds and seconds give the same text";
  // A negative time is raised to the epoch instead of being written as a date in 1969.
  const auto m = std::get<SyncPushMutationV1>(map_outbox_mutation_for_push(row("task", "delete", "{}", {}, -4)));
  EXPECT_EQ(m.ts, "1970-01-01T00:00:00Z");
}

class SyncPushTags : public testing::SyncFixture {};

TEST_F(SyncPushTags, NewTagNamesAreCreatedOncePerRequest) {
  // The stored name has a capital and blanks around it, and "known" must still find it. Without
  // that match a second tag would be created for the same name.
  testing::exec_sql(conn, "INSERT INTO tags(id, workspace_id, name, server_version, created_at, updated_at) VALUES "
                          "('" + uuid_n(40) + "', '" + kSyncWsA + "', ' Known ', 3, 1, 1)");
  std::set<std::string> created;
  auto first = std::get<SyncPushMutationV1>(
      map_outbox_mutation_for_push(row("task", "patch", R"({"tagIds":["Fresh","known"],"tags":{"remove":["gone"]}})")));
  auto second = std::get<SyncPushMutationV1>(map_outbox_mutation_for_push(row("note", "patch", R"({"tagIds":["fresh"]})")));
  // The order matters: the row expanded first gets the creation placed in front of it. Its two
  // added names give one tag.create, for Fresh, followed by the row itself, since known already
  // has a tag row.
  const auto a = expand_tag_references(conn, kSyncWsA, first, created).value();
  const auto b = expand_tag_references(conn, kSyncWsA, second, created).value();
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 1u) << "the tag is created in front of the first row only";
  const std::string fresh = a[0].entity_id;
  EXPECT_EQ(a[0].type, "tag.create");
  // The creation's mutation id is computed from the workspace and tag ids, not drawn at random, so
  // building it again for the same tag gives the same id.
  EXPECT_EQ(a[0].mutation_id, tag_create_mutation_id(kSyncWsA, fresh));
  EXPECT_EQ(a[0].patch->set.get(), (nlohmann::json{{"name", "Fresh"}}));
  EXPECT_EQ(a[1].patch->tags->add, (std::vector<std::string>{fresh, uuid_n(40)}));
  EXPECT_TRUE(a[1].patch->tags->remove.empty()) << "a removed name that matches nothing yields nothing";
  EXPECT_EQ(b[0].patch->tags->add, (std::vector<std::string>{fresh}));
  // Two rows, though only Fresh led to a tag.create: gone was inserted as well, with neither a
  // creation nor a removal entry among the mutations.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE LOWER(name) IN ('fresh', 'gone')"), 2)
      << "the resolver keeps the rows it inserted";

  const std::string id = tag_create_mutation_id("ws", "tag");
  EXPECT_EQ(id.size(), 36u);
  // Positions 14 and 19 hold the version and variant digits of a UUID in its 36 character form.
  // The derived id has to fit the version 4 pattern.
  EXPECT_EQ(id[14], '4');
  EXPECT_TRUE(id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b');
  EXPECT_EQ(id, tag_create_mutation_id("ws", "tag"));
  EXPECT_NE(id, tag_create_mutation_id("ws2", "tag"));
}

TEST(SyncHttp, ErrorBodyReaders) {
  struct Case {
    std::string body;
    std::string error;
    std::optional<std::string> message;
    std::optional<std::int64_t> index;
  };
  // For the message, reason wins over message; without either, the first issue's text is used,
  // trimmed, and without issues the whole body. A numeric error becomes its digits. The index may
  // be text such as "+2", but -1 is not accepted: the last case falls back to the issue paths,
  // passes over pull.limit and takes 4 from " push.mutations.4.patch.title".
  const Case cases[] = {
      {"", "", std::nullopt, std::nullopt},
      {"  <html>x</html> ", "", "<html>x</html>", std::nullopt},
      {R"({"error":"sync_retryable","reason":"lock_contention","message":"Busy"})", "sync_retryable", "lock_contention",
       std::nullopt},
      {R"({"error":"e","issues":[{"message":" first "},{"message":"second"}]})", "e", "first", std::nullopt},
      {R"({"error":"e","issues":["plain"]})", "e", "plain", std::nullopt},
      {R"({"error":"sync_reset_required"})", "sync_reset_required", R"({"error":"sync_reset_required"})",
       std::nullopt},
      {R"({"error":5,"failedIndex":2})", "5", R"({"error":5,"failedIndex":2})", 2},
      {R"({"failedIndex":"+2"})", "", R"({"failedIndex":"+2"})", 2},
      {R"({"failedIndex":1.0,"issues":[{"path":"push.mutations.x"},{"path":"push.mutations.1"}]})", "",
       R"({"failedIndex":1.0,"issues":[{"path":"push.mutations.x"},{"path":"push.mutations.1"}]})", 1},
      {R"({"failedIndex":-1,"issues":[{"path":"pull.limit"},{"path":" push.mutations.4.patch.title"}]})", "",
       std::nullopt, 4},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_sync_error_body(c.body);
    EXPECT_EQ(parsed.error, c.error) << c.body;
    // nullopt has two meanings in the message column: for the empty body it is the expected
    // result, for the body with failedIndex -1 it means that the message is not compared.
    if (c.message || c.body.find("failedIndex\":-1") == std::string::npos) {
      EXPECT_EQ(parsed.message, c.message) << c.body;
    }
    EXPECT_EQ(read_sync_error_details(c.body), c.index) << c.body;
  }
  // The wait in a body is given back as it stands: 900000 is not cut to the 120000 that limits the
  // header below. Zero counts as no wait given.
  EXPECT_EQ(parse_retry_after_ms(R"({"retryAfterMs":"900000"})"), 900000);
  EXPECT_EQ(parse_retry_after_ms(R"({"retryAfterMs":0})"), std::nullopt);

  struct Retry {
    std::string value;
    std::optional<std::int64_t> ms;
  };
  // Header seconds become milliseconds held between 2000 and 120000: 1 and -3 are raised to 2000,
  // 600 is cut from 600000 to 120000. A date, a number beyond 64 bits and a digit followed by a
  // control character give nothing.
  for (const auto& r : {Retry{"5", 5000}, Retry{"1", 2000}, Retry{"-3", 2000}, Retry{"600", 120000},
                        Retry{"+7", 7000}, Retry{"", std::nullopt}, Retry{"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
                        Retry{"99999999999999999999", std::nullopt}, Retry{"5\x01", std::nullopt}}) {
    EXPECT_EQ(parse_retry_after_header({{"Retry-After", r.value}}), r.ms) << r.value;
  }
  EXPECT_EQ(parse_retry_after_header({{"X-Other", "5"}}), std::nullopt);

  EXPECT_EQ(classify_retryable_sync_error(409, "sync_retryable", "transaction_budget"), "transaction_budget");
  EXPECT_EQ(classify_retryable_sync_error(409, "sync_retryable", "LOCK_CONTENTION"), std::nullopt);
  EXPECT_EQ(classify_retryable_sync_error(503, "sync_retryable", "roster_changed"), std::nullopt);
  EXPECT_TRUE(is_invalid_push_batch_error(400, "sync_push_failed"));
  EXPECT_FALSE(is_invalid_push_batch_error(422, "invalid_request"));
  // The code is matched without regard to case or a trailing blank. When neither code nor message
  // speaks of the protocol, the message comes back unchanged, so a returned text alone does not
  // mean that an update is required.
  EXPECT_EQ(classify_sync_update_required("Unsupported_Sync_Version ", std::nullopt), "sync.updateRequiredDescription");
  EXPECT_EQ(classify_sync_update_required("", "Please update: SYNC PROTOCOL 4"), "sync.updateRequiredDescription");
  EXPECT_EQ(classify_sync_update_required("x", "plain"), "plain");
  EXPECT_EQ(classify_sync_update_required("x", std::nullopt), std::nullopt);
}

TEST(SyncRecords, ResponseReadingTexts) {
  struct Case {
    std::string body;
    std::string error;  // its start; empty: reads
  };
  // Records are read from an object or from an array in field order. A short array is told the
  // full count even if fewer would do: ["m","applied"] reads, ["m"] hears of 7 elements. ["t"]
  // reports length 2 because ack may be absent and the failure comes at pull. A repeated known
  // field is refused, a repeated unknown one skipped. The wrong type of hasMore is reported before
  // the missing nextCursor.
  const Case cases[] = {
      {R"({"serverTime":"t","pull":{"nextCursor":17,"hasMore":false}})", ""},
      {R"(["t",[["m","applied"]],[[],null,true]])", ""},
      {R"({"serverTime":"t","pull":{"changes":null,"nextCursor":1,"hasMore":false}})",
       "invalid type: null, expected a sequence"},
      {R"({"serverTime":"t","pull":{"nextCursor":1}})", "missing field `hasMore`"},
      {R"({"serverTime":"t","pull":{"hasMore":"no"}})", "invalid type: string \"no\", expected a boolean"},
      {R"({"serverTime":"t","pull":{}})", "missing field `nextCursor`"},
      {R"({"pull":{"nextCursor":1,"hasMore":true,"hasMore":true}})", "duplicate field `hasMore`"},
      {R"({"serverTime":"t","ack":[{"mutationId":"m"}],"pull":{"nextCursor":1,"hasMore":true}})",
       "missing field `status`"},
      {R"({"serverTime":"t","ack":[["m"]],"pull":{"nextCursor":1,"hasMore":true}})",
       "invalid length 1, expected struct SyncAckResponseV1 with 7 elements"},
      {R"({"serverTime":"t","pull":{"changes":[{"changeId":5.0,"entityType":"x","entityId":"i","op":"o"}],"nextCursor":1,"hasMore":true}})",
       "invalid type: floating point `5.0`, expected i64"},
      {R"({"serverTime":"t","pull":{"changes":[{"changeId":18446744073709551615,"entityType":"x","entityId":"i","op":"o"}],"nextCursor":1,"hasMore":true}})",
       "invalid value: integer `18446744073709551615`, expected i64"},
      {R"({"serverTime":"t","pull":{"nextCursor":1,"hasMore":true}} {})", "trailing characters"},
      {R"({"serverTime":"t","extra":{"deep":[1,{"x":null}]},"extra":1,"pull":{"nextCursor":1,"hasMore":true}})", ""},
      {R"(["t"])", "invalid length 2, expected struct SyncResponseV1 with 3 elements"},
      {R"("t")", "invalid type: string \"t\", expected struct SyncResponseV1"},
  };
  for (const auto& c : cases) {
    const auto read = read_sync_response(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.body << " -> " << read.error();
    } else {
      // ASSERT, because the next lines call error(), which needs a failed result. Texts streamed
      // after a passing check are not evaluated, so read.error() in the other branch runs only on
      // failure.
      ASSERT_FALSE(read) << c.body;
      EXPECT_TRUE(read.error().starts_with(c.error)) << c.body << " -> " << read.error();
      EXPECT_NE(read.error().find(" at line "), std::string::npos) << read.error();
    }
  }
  const auto change = read_sync_response(
      R"({"serverTime":"t","pull":{"changes":[{"changeId":5,"entityType":"?","entityId":"i","op":"o"}],"nextCursor":null,"hasMore":true}})");
  ASSERT_TRUE(change);
  EXPECT_TRUE(change->pull.changes[0].data.is_null());

  // Text is kept exactly, blanks and emptiness included, and numbers become their text. null,
  // booleans, arrays and objects fall to "0", the cursor that a new sync state row starts with.
  for (const auto& [value, text] : std::vector<std::pair<std::string, std::string>>{
           {"17", "17"}, {"\"17\"", "17"}, {"\"\"", ""}, {"\" 5 \"", " 5 "}, {"-3", "-3"}, {"2.5", "2.5"},
           {"null", "0"}, {"true", "0"}, {"[1]", "0"}, {"{}", "0"}}) {
    EXPECT_EQ(cursor_text_from_json(tovemar::json::Value(nlohmann::json::parse(value))), text) << value;
  }

  // An absent ack means an empty list in both the object and the array form, but an explicit null
  // is an error.
  EXPECT_TRUE(parse_sync_reset_response("{}").value().ack.empty());
  EXPECT_TRUE(parse_sync_reset_response("[]").value().ack.empty());
  EXPECT_TRUE(parse_sync_reset_response(R"({"ack":null})").error().starts_with("Sync reset response parse failed: "));
}

}  // namespace
}  // namespace tovemar::sync
