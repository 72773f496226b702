// Users' database files with drafts and pending sends, and the journal's
// record files, as the tests of the draft retirement journal look at them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tovemar::testing {

// The owner's database file in the application data folder.
std::filesystem::path user_file(const std::filesystem::path& app_data, const std::string& owner);
// The owner's record file in the journal directory.
std::filesystem::path record_file(const std::filesystem::path& app_data, const std::string& owner);

// A prepared copy at the owner's database path.
void prepare_user_database(const std::filesystem::path& app_data, const std::string& owner);
void add_draft(const std::filesystem::path& file, const std::string& id, const std::string& owner);
void add_setting(const std::filesystem::path& file, const std::string& key, const std::string& value);
void run_sql(const std::filesystem::path& file, const std::string& sql);

// "id|owner" of every draft, by id.
std::vector<std::string> drafts_of(const std::filesystem::path& file);
// Every settings key, in order.
std::vector<std::string> setting_keys(const std::filesystem::path& file);

}  // namespace tovemar::testing
