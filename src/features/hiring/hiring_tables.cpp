// The statements of the hiring tables, put together from their columns.
#include "features/hiring/hiring_tables.h"

namespace tovemar::hiring {

namespace {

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
  return db::insert_into("INSERT OR IGNORE", table, db::value_list(table, placeholder));
}

std::string update_sql(const Table& table) {
  int n = 0;
  const std::string sets = db::numbered_sets(table, [](const Column& c) { return c.kind != Kind::Id && c.pulled; }, n);
  return "UPDATE " + std::string(table.name) + " SET " + sets + " WHERE id = ?" + std::to_string(n + 1);
}

std::string insert_sql(const Table& table) { return db::insert_into("INSERT", table, db::parameter_list(table)); }

}  // namespace tovemar::hiring
