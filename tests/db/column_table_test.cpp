// The shared column table: a lookup by key never lands on a column read from
// inside another member (the key there names the inner member), and the
// statement texts number and skip columns by declaration, wherever the
// skipped column stands.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "db/column_table.h"

namespace tovemar::db {
namespace {

enum class Kind { Text, Instant };

// A column that may be read from an object-valued member, as a feature
// with nested members declares it.
struct Nestable : Column<Kind, Nestable> {
  std::string_view outer = {};
  constexpr Nestable inside(std::string_view member) const {
    Nestable c = *this;
    c.outer = member;
    return c;
  }
  constexpr bool nested() const { return !outer.empty(); }
};

constexpr Nestable col(std::string_view name, std::string_view key, Kind kind) { return Nestable{{name, key, kind}}; }

// The nested `name` comes first, so a lookup that does not skip it finds it.
constexpr Nestable kColumns[] = {
    col("id", "id", Kind::Text),
    col("customer_name", "name", Kind::Text).inside("customer"),
    col("workspace_id", "workspaceId", Kind::Text),
    col("name", "name", Kind::Text).or_text("unnamed"),
    col("created_at", "createdAt", Kind::Instant),
};
constexpr Table<Nestable> kTable{"people", kColumns};

TEST(DbColumnTable, LookupByKeySkipsNestedColumns) {
  struct Case {
    std::string_view key;
    std::size_t index;
  };
  constexpr Case kCases[] = {{"id", 0}, {"name", 3}, {"createdAt", 4}, {"customer", 5}, {"missing", 5}};
  for (const auto& c : kCases) EXPECT_EQ(column_index(kTable, c.key), c.index) << c.key;
  EXPECT_EQ(kColumns[3].text, "unnamed");
}

TEST(DbColumnTable, StatementTextsFollowTheDeclaration) {
  int picked = 0;
  const std::string sets =
      numbered_sets(kTable, [](const Nestable& c) { return c.kind == Kind::Text && c.name != "id"; }, picked);
  struct Case {
    std::string_view what;
    std::string text;
    std::string_view expected;
  };
  const Case kCases[] = {
      {"insert", insert_into("INSERT", kTable, parameter_list(kTable)),
       "INSERT INTO people(id, customer_name, workspace_id, name, created_at) VALUES (?1, ?2, ?3, ?4, ?5)"},
      {"own values", insert_into("INSERT OR IGNORE", kTable, value_list(kTable, [](const Nestable& c) {
                                   return c.kind == Kind::Instant ? std::string("?9") : "'" + std::string(c.text) + "'";
                                 })),
       "INSERT OR IGNORE INTO people(id, customer_name, workspace_id, name, created_at) VALUES ('', '', '', "
       "'unnamed', ?9)"},
      {"numbered sets", sets, "customer_name = ?1, workspace_id = ?2, name = ?3"},
      {"key in the middle", excluded_sets(kTable, "workspace_id"),
       "id = excluded.id, customer_name = excluded.customer_name, name = excluded.name, created_at = "
       "excluded.created_at"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.text, c.expected) << c.what;
  EXPECT_EQ(picked, 3);
}

}  // namespace
}  // namespace tovemar::db
