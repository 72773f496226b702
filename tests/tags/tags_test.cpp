// Tags on a prepared database file: the lookup and creation by name, the
// task tag removal rule, and the tag name command in a server workspace.
#include <gtest/gtest.h>

#include "features/tags/tag_commands.h"
#include "features/tags/tags.h"
#include "support/sqlite_helpers.h"
#include "workspace_access/workspace_fixture.h"

namespace tovemar::tags {
namespace {

using testing::exec_sql;
using testing::query_int;
using testing::query_value;

// Runs the tag functions against a real SQLite database, seeding rows with raw SQL and checking
// both the answers and the rows left behind. The store tests call the functions directly on a
// connection with short made-up ids, while the command test goes through a bound workspace with
// its runtime and state. Some tests end by dropping the table or storing a value of the wrong type
// to reach the database error paths, so those steps have to stay after the checks that need intact
// data.
constexpr const char* kUuidA = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
constexpr const char* kUuidB = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
constexpr const char* kUuidC = "9c858901-8a57-4791-81fe-4c455b099bc9";

class TagsStore : public testing::PreparedDatabaseTest {
 protected:
  // The arguments are pasted into the SQL text, so they must not contain a single quote. `extra`
  // is a raw SET fragment such as "deleted_at = 5", applied by a second UPDATE to the row just
  // inserted.
  void add_tag(const std::string& id, const std::string& workspace, const std::string& name,
               const std::string& extra = "") {
    exec_sql(conn_, "INSERT INTO tags(id, workspace_id, name, created_at, updated_at) VALUES ('" + id + "', '" +
                        workspace + "', '" + name + "', 1, 1)");
    if (!extra.empty()) exec_sql(conn_, "UPDATE tags SET " + extra + " WHERE id = '" + id + "'");
  }
  // `tag_ids` is stored exactly as given, which lets a test store text that is not a JSON list.
  void add_task(const std::string& id, const std::string& workspace, const std::string& tag_ids) {
    exec_sql(conn_, "INSERT INTO tasks(id, user_id, workspace_id, title, tag_ids, created_at, updated_at) VALUES ('" +
                        id + "', 'local', '" + workspace + "', 'T', '" + tag_ids + "', 1, 1)");
  }
};

TEST_F(TagsStore, FindLiveByNameFoldsSpacesAndAsciiCaseOnly) {
  // This deleted row has the same name in the same workspace, so the lookup must skip it rather
  // than take the first match.
  add_tag("gone", "w1", "Work", "deleted_at = 5");
  add_tag("work", "w1", "  Work ", "server_version = 4");
  add_tag("other", "w2", "Work");
  add_tag("umlaut", "w1", "Ärger");
  const auto found = tag_find_live_by_name(conn_, "w1", "WORK");
  // The result has two levels: an error, or a success that may hold no tag. The message asks for
  // `error()` only on a real error, since this assertion also fails on a successful but empty
  // lookup.
  ASSERT_TRUE(found && *found) << (found ? "none" : found.error());
  EXPECT_EQ((*found)->id, "work");
  EXPECT_EQ((*found)->server_version, 4);
  // SQL folds ASCII only, and TRIM removes spaces only.
  EXPECT_FALSE(*tag_find_live_by_name(conn_, "w1", "ärger"));
  EXPECT_FALSE(*tag_find_live_by_name(conn_, "w1", "\tWork"));
  EXPECT_FALSE(*tag_find_live_by_name(conn_, "w3", "Work"));
}

TEST_F(TagsStore, EnsureFindsCreatesAndAnnounces) {
  add_tag("gone", "w1", "Work", "deleted_at = 5");
  add_tag("live", "w1", "Work");
  // A live tag found by its trimmed, case-folded name; unsynced so announced.
  auto found = tag_ensure_by_name(conn_, "w1", "  work\t", true);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, "live");
  // The announced name is the trimmed request, "work", not the stored spelling "Work".
  EXPECT_EQ((*found)->name_to_announce, "work");
  EXPECT_FALSE((*tag_ensure_by_name(conn_, "w1", "work", false))->name_to_announce);
  // Once the row has a server version, even a call with the flag set has nothing to announce.
  exec_sql(conn_, "UPDATE tags SET server_version = 1 WHERE id = 'live'");
  EXPECT_FALSE((*tag_ensure_by_name(conn_, "w1", "work", true))->name_to_announce);

  // Blank: nothing. A UUID spelling is an id, even of no tag, and the table
  // is not touched.
  EXPECT_FALSE(*tag_ensure_by_name(conn_, "w1", " \n", true));
  // Outer spaces are trimmed but the braces stay, so the id answered is the braced spelling.
  const auto uuid = tag_ensure_by_name(conn_, "w1", std::string(" {") + kUuidA + "} ", true);
  ASSERT_TRUE(uuid && *uuid);
  EXPECT_EQ((*uuid)->id, std::string("{") + kUuidA + "}");
  EXPECT_FALSE((*uuid)->name_to_announce);
  // The two rows are the seeded ones, which shows that neither the blank name nor the UUID
  // inserted anything.
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM tags"), 2);

  // A new name: created once, the same id answered and announced until the
  // server knows it.
  const auto first = tag_ensure_by_name(conn_, "w1", " Home ", true);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->name_to_announce, "Home");
  const auto second = tag_ensure_by_name(conn_, "w1", "home", true);
  EXPECT_EQ((*second)->id, (*first)->id);
  EXPECT_EQ((*second)->name_to_announce, "home");
  // COALESCE is needed because joining a NULL color with || would turn the whole string into NULL.
  // The last field is 1 when both timestamps are equal.
  EXPECT_EQ(query_value(conn_, "SELECT name || '|' || COALESCE(color, 'null') || '|' || server_version || '|' || "
                               "(created_at = updated_at) FROM tags WHERE id = '" + (*first)->id + "'"),
            "Home|null|0|1");
  EXPECT_EQ((*first)->id.size(), 36u);

  // Without the flag a new tag is still created, but not answered.
  EXPECT_FALSE(*tag_ensure_by_name(conn_, "w1", "Errands", false));
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM tags WHERE name = 'Errands' AND workspace_id = 'w1'"), 1);

  exec_sql(conn_, "DROP TABLE tags");
  const auto broken = tag_ensure_by_name(conn_, "w1", "x", true);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("DB tag sync lookup by name failed: ")) << broken.error();
}

TEST_F(TagsStore, RemovalGuardLetsTagsGrowOutsideDefault) {
  add_task("d", "default", R"(["a","b"])");
  // Entries are trimmed and blank ones dropped before comparing, so this list counts as a and b.
  // That is why " a ", "b", "c" passes as an addition, while "A", "b" fails: case matters here and
  // "a" would be lost.
  add_task("w", "w1", R"(["a"," ","b "])");
  // Text that does not parse as a list counts as having no tags, so even an empty new list removes
  // nothing.
  add_task("odd", "w1", "not a list");
  struct Case {
    const char* task;
    std::vector<std::string> new_tags;
    const char* error;  // nullptr: allowed
  } cases[] = {
      {"d", {}, nullptr},
      {"w", {"b", "a"}, nullptr},
      {"w", {" a ", "b", "c"}, nullptr},
      {"w", {"a"}, "task_tag_removal_restricted"},
      {"w", {"A", "b"}, "task_tag_removal_restricted"},
      {"w", {}, "task_tag_removal_restricted"},
      {"odd", {}, nullptr},
      {"missing", {}, "Task not found"},
  };
  for (const auto& c : cases) {
    const auto r = task_tags_removal_guard(conn_, c.task, c.new_tags);
    if (c.error) {
      ASSERT_FALSE(r) << c.task;
      EXPECT_EQ(r.error(), c.error) << c.task;
    } else {
      EXPECT_TRUE(r) << c.task << ": " << r.error();
    }
  }
  // A blob literal keeps its blob type in the column, so reading it as text fails. That is a
  // database error, unlike the unparsable text of "odd", which is let through.
  exec_sql(conn_, "UPDATE tasks SET tag_ids = x'5b5d' WHERE id = 'w'");
  const auto unreadable = task_tags_removal_guard(conn_, "w", {});
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("DB task tag validation failed: ")) << unreadable.error();
}

class TagsCommand : public testing::BoundWorkspaceTest {
 protected:
  void SetUp() override {
    BoundWorkspaceTest::SetUp();
    catalog(testing::kWsA, "accessible");
    // OR REPLACE makes this work whether or not the setting already has a row.
    exec_sql(conn, std::string("INSERT OR REPLACE INTO settings(key, value) VALUES ('active_workspace_id', '") +
                       testing::kWsA + "')");
  }
  Result<std::map<std::string, std::string>> resolve(std::vector<std::string> ids) {
    return local_tag_names_resolve(runtime, state, LocalTagNamesInput{std::move(ids)});
  }
};

TEST_F(TagsCommand, ResolvesLiveTagsOfTheActiveWorkspaceOnly) {
  const std::string a = kUuidA, b = kUuidB, dead = kUuidC;
  exec_sql(conn, "INSERT INTO tags(id, workspace_id, name, created_at, updated_at, deleted_at) VALUES "
                 "('" + a + "', '" + testing::kWsA + "', 'Alpha', 1, 1, NULL), "
                 "('" + b + "', '" + testing::kWsB + "', 'Beta', 1, 1, NULL), "
                 "('" + dead + "', '" + testing::kWsA + "', 'Dead', 1, 1, 9)");
  std::string upper = a;
  // The cast to unsigned char matters because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Eight inputs give five keys: the padded and plain spellings of the first id merge, and the two
  // blanks vanish. The tag of the other workspace, the uppercase spelling, the plain name and the
  // deleted tag each map to themselves.
  const auto names = resolve({" " + a + " ", a, "", "  ", b, upper, "plain name", dead});
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(*names, (std::map<std::string, std::string>{
                        {a, "Alpha"}, {b, b}, {upper, upper}, {"plain name", "plain name"}, {dead, dead}}));
  EXPECT_EQ(*resolve({}), (std::map<std::string, std::string>{}));

  exec_sql(conn, "DROP TABLE tags");
  EXPECT_EQ(*resolve({"plain"}), (std::map<std::string, std::string>{{"plain", "plain"}}))
      << "a plain name needs no query";
  // An id in UUID form does reach the table, so the same missing table now gives an error.
  const auto broken = resolve({a});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("DB tag lookup by id failed: ")) << broken.error();

  // Access is checked even for a plain name, which needed no query above.
  catalog(testing::kWsA, "retired");
  EXPECT_EQ(resolve({"x"}).error(), "workspace_access_denied");
}

}  // namespace
}  // namespace tovemar::tags
