// A mirror table declared once as its columns: each column's SQL name, the
// member key it is read from, how the member is read (a feature's own kind)
// and what a missing or unreadable member writes. The statements that write
// such a table follow from the declaration, in declared order; the features
// build each statement once and keep it.
//
// A feature derives its column from `Column<Kind, Self>` to add its own
// rules (and builder methods for them), and its table from `Table<Column>`
// to add its own failure contexts; the shared part reads only what is here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tovemar::db {

template <class Kind, class Self>
struct Column {
  std::string_view name;
  std::string_view key;
  Kind kind;
  // What a missing or unreadable member writes, by kind: text or a number.
  std::string_view text = {};
  std::int64_t number = 0;

  constexpr Self or_text(std::string_view t) const {
    Self c = self();
    c.text = t;
    return c;
  }
  constexpr Self or_number(std::int64_t n) const {
    Self c = self();
    c.number = n;
    return c;
  }
  // A column read from a member nested in another one is not found by its
  // key (the key names the inner member); a feature with such columns hides
  // this with its own.
  constexpr bool nested() const { return false; }

 protected:
  constexpr const Self& self() const { return static_cast<const Self&>(*this); }
};

template <class C>
struct Table {
  std::string_view name;
  std::span<const C> columns;
};

// The column of `key` in `table`, nested ones left out; the column count
// when none.
template <class C>
constexpr std::size_t column_index(const Table<C>& table, std::string_view key) {
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    if (table.columns[i].key == key && !table.columns[i].nested()) return i;
  }
  return table.columns.size();
}

// "x, y, z": what `value(column)` gives for each column in declared order.
template <class C, class Value>
std::string value_list(const Table<C>& table, Value value) {
  std::string out;
  for (const auto& c : table.columns) {
    if (!out.empty()) out += ", ";
    out += value(c);
  }
  return out;
}

// "a, b, c": every column's name in declared order.
template <class C>
std::string column_list(const Table<C>& table) {
  return value_list(table, [](const C& c) { return std::string(c.name); });
}

// "?1, ?2, ?3": one numbered parameter per column.
template <class C>
std::string parameter_list(const Table<C>& table) {
  std::string out;
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    if (i > 0) out += ", ";
    out += "?" + std::to_string(i + 1);
  }
  return out;
}

// "<verb> INTO t(a, b) VALUES (<values>)".
template <class C>
std::string insert_into(std::string_view verb, const Table<C>& table, std::string_view values) {
  return std::string(verb) + " INTO " + std::string(table.name) + "(" + column_list(table) + ") VALUES (" +
         std::string(values) + ")";
}

// "a = ?1, c = ?2": the columns `picked` takes, numbered in declared order
// from 1; `count` receives how many were taken.
template <class C, class Pick>
std::string numbered_sets(const Table<C>& table, Pick picked, int& count) {
  std::string out;
  count = 0;
  for (const auto& c : table.columns) {
    if (!picked(c)) continue;
    if (!out.empty()) out += ", ";
    out += std::string(c.name) + " = ?" + std::to_string(++count);
  }
  return out;
}

// "a = excluded.a, c = excluded.c": every column but `key_column`, for an
// upsert where a conflict on the key replaces the rest of the row.
template <class C>
std::string excluded_sets(const Table<C>& table, std::string_view key_column) {
  std::string out;
  for (const auto& c : table.columns) {
    if (c.name == key_column) continue;
    if (!out.empty()) out += ", ";
    out += std::string(c.name) + " = excluded." + std::string(c.name);
  }
  return out;
}

}  // namespace tovemar::db
