// The bootstrap row records: presence rules in both forms, the defaults,
// the assignee reading and its second key, and the type errors that fail a
// page.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.h"
#include "sync/bootstrap_records.h"

namespace tovemar::sync {
namespace {

// Returns an empty string when the text reads as T, otherwise the message without its position. If
// " at line " is absent, find gives npos and substr keeps the whole message. T has to be named by
// the caller, since no argument reveals it.
template <class T>
std::string read_error(const std::string& text) {
  const auto read = tovemar::json::from_text<T>(text);
  if (read) return "";
  const std::string e = read.error();
  return e.substr(0, e.find(" at line "));
}

TEST(SyncBootstrapRecords, TaskRows) {
  // Only the three required fields are sent, plus an unknown key whose nested value must be
  // skipped without disturbing the rest.
  const auto minimal = tovemar::json::from_text<SyncBootstrapTaskDto>(R"({"id":"t","workspaceId":"w","title":"x","extra":{"a":[1]}})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->author_user_id, "");
  EXPECT_TRUE(minimal->created_at.is_null());
  EXPECT_TRUE(minimal->tag_ids.empty());
  EXPECT_EQ(minimal->assignee_user_id, std::nullopt);
  EXPECT_EQ(minimal->completed_at, std::nullopt);

  struct Assignee {
    std::string json;
    std::optional<std::string> id;
  };
  // The first entry that gives non-blank text wins, so ["  ", " u-2 "] yields "u-2". Nested arrays
  // and nulls are passed over, which leaves "true" in the last case. An object yields no assignee
  // but does not fail the row.
  for (const auto& a : {Assignee{R"(["  ", " u-2 "])", "u-2"}, Assignee{R"(["  "])", std::nullopt},
                        Assignee{R"("")", std::nullopt}, Assignee{"7", "7"}, Assignee{R"({"id":"x"})", std::nullopt},
                        Assignee{"null", std::nullopt}, Assignee{R"([[ "a" ], null, true])", "true"}}) {
    // Both keys fill the same field and must read every form alike.
    for (const char* key : {"assigneeUserId", "assigneeIds"}) {
      const auto row = tovemar::json::from_text<SyncBootstrapTaskDto>(
          std::string(R"({"id":"t","workspaceId":"w","title":"x",")") + key + "\":" + a.json + "}");
      ASSERT_TRUE(row) << a.json << " " << row.error();
      EXPECT_EQ(row->assignee_user_id, a.id) << key << " " << a.json;
    }
  }

  struct Case {
    std::string json;
    std::string error;
  };
  // The two assignee keys count as one field, so sending both is a duplicate reported under the
  // first name. Defaults cover absence, not null: tagIds and authorUserId may be left out but not
  // sent as null. In array form the title is the seventh element; with three sent, the optional
  // fourth to sixth take defaults and the error reports length 6, the position reached, not the
  // number sent.
  const Case cases[] = {
      {R"({"id":"t","workspaceId":"w","title":"x","assigneeUserId":"a","assigneeIds":["b"]})",
       "duplicate field `assigneeUserId`"},
      {R"({"id":"t","workspaceId":"w"})", "missing field `title`"},
      {R"({"id":"t","workspaceId":"w","title":"x","isDone":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"id":"t","workspaceId":"w","title":"x","version":3.0})", "invalid type: floating point `3.0`, expected i64"},
      {R"({"id":"t","workspaceId":"w","title":"x","tagIds":null})", "invalid type: null, expected a sequence"},
      {R"({"id":"t","workspaceId":"w","title":"x","authorUserId":null})", "invalid type: null, expected a string"},
      {R"(["t","w",null])", "invalid length 6, expected struct SyncBootstrapTaskDto with 24 elements"},
      {R"(["t","w",null,"a",null,null,"x"])", ""},
  };
  // An empty expected error means the row must be accepted.
  for (const auto& c : cases) EXPECT_EQ(read_error<SyncBootstrapTaskDto>(c.json), c.error) << c.json;

  EXPECT_EQ(read_error<SyncBootstrapPersonalWorkItemFocusRankDto>(R"({"taskId":"t","rank":2})"), "");
  EXPECT_EQ(read_error<SyncBootstrapPersonalWorkItemFocusRankDto>(R"({"taskId":"t","rank":1.5})"),
            "invalid type: floating point `1.5`, expected i64");
}

TEST(SyncBootstrapRecords, NoteSideAndInvoiceRows) {
  // Array rows may stop after the last required element, here the title in third place; the fields
  // after it take their defaults.
  const auto note = tovemar::json::from_text<SyncBootstrapNoteDto>(R"(["n","w","Title"])");
  ASSERT_TRUE(note) << note.error();
  EXPECT_EQ(note->body_md, "");
  EXPECT_FALSE(note->is_private);
  EXPECT_TRUE(note->updated_at.is_null());

  // Neither the blank color nor the padded time is normalized at this stage; created_at still
  // holds the JSON value as received.
  const auto tag = tovemar::json::from_text<SyncBootstrapTagDto>(R"({"id":"g","workspaceId":"w","name":"n","color":"  ","createdAt":" 17 "})");
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->color, "  ") << "kept as sent";
  EXPECT_EQ(tag->created_at.get(), " 17 ");

  struct Case {
    std::string json;
    std::string error;
  };
  // Null is allowed per field: sectionId and version accept it, the body text and isPrivate do
  // not. Unlike the assignee, tagIds entries are not converted, so the number 1 fails the row. The
  // array with 14 elements has one more than the 13 fields and fails as trailing characters.
  const Case notes[] = {
      {R"(["n","w"])", "invalid length 2, expected struct SyncBootstrapNoteDto with 13 elements"},
      {R"(["n","w","t",null])", "invalid type: null, expected a string"},
      {R"({"id":"n","workspaceId":"w","title":"t","isPrivate":null})", "invalid type: null, expected a boolean"},
      {R"({"id":"n","workspaceId":"w","title":"t","sectionId":null,"version":null})", ""},
      {R"({"id":"n","workspaceId":"w","title":"t","version":"3"})", "invalid type: string \"3\", expected i64"},
      {R"({"id":"n","workspaceId":"w","title":"t","tagIds":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"(["n","w","t","","",false,null,null,null,null,null,[],[],1])", "trailing characters"},
      {R"("n")", "invalid type: string \"n\", expected struct SyncBootstrapNoteDto"},
  };
  for (const auto& c : notes) EXPECT_EQ(read_error<SyncBootstrapNoteDto>(c.json), c.error) << c.json;
  // The name is the fifth element and required, so four elements fail and five are enough.
  EXPECT_EQ(read_error<SyncBootstrapTemplateDto>(R"(["t","w",null,null])"),
            "invalid length 4, expected struct SyncBootstrapTemplateDto with 14 elements");
  EXPECT_EQ(read_error<SyncBootstrapTemplateDto>(R"(["t","w",null,null,"name"])"), "");
  EXPECT_EQ(read_error<SyncBootstrapTaskNoteLinkDto>(R"(["t","n"])"), "");
  EXPECT_EQ(read_error<SyncBootstrapNoteSectionDto>(R"({"id":"s","workspaceId":"w"})"), "missing field `name`");

  // Holds 30 elements for 31 fields; only the last field, version, is left off.
  nlohmann::json invoice = nlohmann::json::array(
      {"i", "w", "u", nullptr, "incoming", "draft", nullptr, nullptr, nullptr, nullptr, nullptr, "SEK", 100, 25, 125,
       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
       nullptr, 1, 2});
  EXPECT_EQ(read_error<SyncBootstrapInvoiceDto>(invoice.dump()), "") << "30 elements: version absent";
  // Drops the 30th element, which is required, so the same row now fails with length 29. This
  // shows that version alone may be missing from the end.
  invoice.erase(invoice.size() - 1);
  EXPECT_EQ(read_error<SyncBootstrapInvoiceDto>(invoice.dump()),
            "invalid length 29, expected struct SyncBootstrapInvoiceDto with 31 elements");
}

}  // namespace
}  // namespace tovemar::sync
