// Database file names and removal.
#include "db/database_files.h"

#include <unistd.h>

#include <mutex>
#include <thread>

#include "util/files.h"
#include "util/lock_ranks.h"
#include "util/text.h"

namespace tovemar::db {

namespace {

// Builds, recognises and deletes the names under which database files live on disk. Removals run
// through a FileOps value that file_ops() hands out, either the system set made here or an
// override shared by the whole process behind one mutex. remove_database_files calls
// remove_file_if_exists for the database, its companions and its quarantined copies, so a missing
// file is tolerated at each step, while another error ends the run.
FileOps system_file_ops() {
  return FileOps{
      [](const std::filesystem::path& path) -> std::error_code {
        if (::unlink(path.c_str()) == 0) return {};
        return files::last_errno();
      },
      [](const std::filesystem::path& from, const std::filesystem::path& to) {
        return files::rename_no_replace(from, to);
      },
      [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); },
  };
}

RankedMutex g_ops_mutex{lock_ranks::kFileOps};
std::optional<FileOps> g_ops_override;

bool all_ascii_digits(std::string_view s) {
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Returns a copy, so the mutex is held only while copying and the caller's unlink, rename or sleep
// runs outside it. A later override does not affect a copy already taken.
FileOps file_ops() {
  std::lock_guard lock(g_ops_mutex);
  return g_ops_override ? *g_ops_override : system_file_ops();
}

void set_file_ops_for_tests(std::optional<FileOps> ops) {
  std::lock_guard lock(g_ops_mutex);
  g_ops_override = std::move(ops);
}

Result<std::string> user_database_file_name(std::string_view user_id) {
  const std::string_view trimmed = text::trim(user_id);
  if (trimmed.empty()) return fail(std::string(kUserIdRequired));
  std::string name(kUserDatabasePrefix);
  name += text::sha256_hex(trimmed);
  name += kUserDatabaseSuffix;
  return name;
}

// Lengths are compared first: 13 for the prefix, 64 hex digits and 8 for the suffix make 85. That
// keeps the substr below in range and leaves no room for extra characters. Upper-case hex is
// refused because the names are made in lower case.
bool is_user_database_file_name(std::string_view name) {
  constexpr std::size_t kDigestLength = 64;
  if (name.size() != kUserDatabasePrefix.size() + kDigestLength + kUserDatabaseSuffix.size()) return false;
  if (!name.starts_with(kUserDatabasePrefix) || !name.ends_with(kUserDatabaseSuffix)) return false;
  for (const char c : name.substr(kUserDatabasePrefix.size(), kDigestLength)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::filesystem::path quarantine_path_for(const std::filesystem::path& database_path, std::int64_t now_millis) {
  std::string name = database_path.filename().string();
  if (name.empty() || !text::is_valid_utf8(name)) name = std::string(kLocalDatabaseFileName);
  // With now_millis 1700, "tovemar.sqlite3" becomes "tovemar.sqlite3.corrupt-1700". The same name
  // and millisecond give the same path, so uniqueness is not promised here.
  name += kQuarantineInfix;
  name += std::to_string(now_millis);
  return database_path.parent_path() / name;
}

tovemar::Expected<void, std::error_code> remove_file_if_exists(const std::filesystem::path& path) {
  const std::error_code ec = file_ops().remove_file(path);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec);
  return {};
}

tovemar::Expected<void, std::error_code> remove_database_files(const std::filesystem::path& database_path) {
  TRY_VOID(remove_file_if_exists(database_path));
  for (const std::string_view companion : {std::string_view("-journal"), std::string_view("-wal"),
                                            std::string_view("-shm"), kSchemaLockSuffix}) {
    std::filesystem::path p = database_path;
    // Appends to the file name itself; the / operator would add a directory level instead.
    p += companion;
    TRY_VOID(remove_file_if_exists(p));
  }

  const std::string prefix = database_path.filename().string() + std::string(kQuarantineInfix);
  // A bare file name has an empty parent, which cannot be opened as a directory, so the current
  // one is listed.
  const std::filesystem::path dir =
      database_path.parent_path().empty() ? std::filesystem::path(".") : database_path.parent_path();
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec);
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The size test drops a name that ends right after the infix, since all_ascii_digits accepts
    // an empty string.
    if (!text::is_valid_utf8(name) || !name.starts_with(prefix) || name.size() <= prefix.size()) continue;
    // "x.corrupt-1700" is removed with database "x", but "x.corrupt-1700.bak" stays.
    if (!all_ascii_digits(std::string_view(name).substr(prefix.size()))) continue;
    TRY_VOID(remove_file_if_exists(it->path()));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished;
  // only ec tells the two apart.
  if (ec) return std::unexpected(ec);
  return {};
}

bool is_file_busy_error(const std::error_code& ec) {
  // The retryable Windows errors (sharing violation, lock violation, access
  // denied) in their POSIX form.
  return ec == std::errc::device_or_resource_busy || ec == std::errc::text_file_busy ||
         ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

}  // namespace tovemar::db
