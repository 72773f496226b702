#include "communications/mail_files.h"

#include "features/communications/draft_retirement_journal.h"
#include "db/database_files.h"
#include "support/sqlite_helpers.h"

namespace tovemar::testing {

std::filesystem::path user_file(const std::filesystem::path& app_data, const std::string& owner) {
  return app_data / db::user_database_file_name(owner).value();
}

std::filesystem::path record_file(const std::filesystem::path& app_data, const std::string& owner) {
  return communications::draft_retirement_record_path(app_data, owner).value();
}

void prepare_user_database(const std::filesystem::path& app_data, const std::string& owner) {
  std::filesystem::create_directories(app_data);
  copy_prepared_database(user_file(app_data, owner));
}

void add_draft(const std::filesystem::path& file, const std::string& id, const std::string& owner) {
  auto conn = open_test_db(file);
  auto stmt = conn.prepare(R"(INSERT INTO communications_email_drafts(id,owner_id,backend_origin,workspace_id,
                                account_id,account_revision,local_revision,snapshot_json,created_at,updated_at)
                              VALUES (?1,?2,'https://api.example','ws-1','acc-1',1,1,'{}',1,1))");
  ASSERT_TRUE(stmt && stmt->bind_all(id, owner) && stmt->run());
}

void add_setting(const std::filesystem::path& file, const std::string& key, const std::string& value) {
  auto conn = open_test_db(file);
  auto stmt = conn.prepare("INSERT INTO settings(key, value) VALUES (?1, ?2)");
  ASSERT_TRUE(stmt && stmt->bind_all(key, value) && stmt->run());
}

void run_sql(const std::filesystem::path& file, const std::string& sql) {
  auto conn = open_test_db(file);
  exec_sql(conn, sql);
}

std::vector<std::string> drafts_of(const std::filesystem::path& file) {
  auto conn = open_test_db(file);
  return query_rows(conn, "SELECT id, owner_id FROM communications_email_drafts ORDER BY id");
}

std::vector<std::string> setting_keys(const std::filesystem::path& file) {
  auto conn = open_test_db(file);
  return query_rows(conn, "SELECT key FROM settings ORDER BY key");
}

}  // namespace tovemar::testing
