// The statements of the hiring tables, put together from their columns.
#include "features/hiring/hiring_tables.h"

namespace tovemar::hiring {

namespace {

std::string column_list(const Table& table) {
  std::string out;
  for (const auto& c : table.columns) {
    if (!out.empty()) out += ", ";
    out += c.name;
  }
  return out;
}

// What a placeholder holds before its update: the bound id, workspace and
// now, or the column's default as a literal (the defaults are plain words).
std::string placeholder(const Column& c) {
  if (c.kind == Kind::Id || c.own_id_placeholder) return "?1";
  switch (c.kind) {
    case Kind::Workspace: return "?2";
    case Kind::Instant: return "?3";
    case Kind::Text: return "'" + std::string(c.text) + "'";
    case Kind::OptionalText:
    case Kind::OptionalInstant: return "NULL";
    case Kind::Integer:
    case Kind::Flag: return std::to_string(c.number);
    case Kind::Number: return "0";
    case Kind::Document: return "'null'";
    case Kind::Id: break;
  }
  return "?1";
}

}  // namespace

std::string ensure_sql(const Table& table) {
  std::string values;
  for (const auto& c : table.columns) {
    if (!values.empty()) values += ", ";
    values += placeholder(c);
  }
  return "INSERT OR IGNORE INTO " + std::string(table.name) + "(" + column_list(table) + ") VALUES (" + values + ")";
}

std::string update_sql(const Table& table) {
  std::string sets;
  int n = 0;
  for (const auto& c : table.columns) {
    if (c.kind == Kind::Id || !c.pulled) continue;
    if (!sets.empty()) sets += ", ";
    sets += std::string(c.name) + " = ?" + std::to_string(++n);
  }
  return "UPDATE " + std::string(table.name) + " SET " + sets + " WHERE id = ?" + std::to_string(n + 1);
}

std::string insert_sql(const Table& table) {
  std::string values;
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    if (!values.empty()) values += ", ";
    values += "?" + std::to_string(i + 1);
  }
  return "INSERT INTO " + std::string(table.name) + "(" + column_list(table) + ") VALUES (" + values + ")";
}

}  // namespace tovemar::hiring
