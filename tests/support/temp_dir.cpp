/*
 * Creates temporary folders, overrides environment variables and reads and writes whole files.
 * Folders and overrides are undone by destructors, and TempHome combines them into a private HOME.
 * The environment belongs to the whole process, so overrides of one name must end in reverse
 * order.
 */
#include "support/temp_dir.h"

#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tovemar::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tovemar-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so afterwards tmpl holds the real name.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // Copied before setenv, which may invalidate the pointer getenv returned.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
  // A restored TZ takes effect only once the C library reads it again.
  if (name_ == "TZ") tzset();
}

TempHome::TempHome() : home_("HOME", dir_.path().string()), xdg_("XDG_DATA_HOME", std::nullopt) {}

std::filesystem::path TempHome::app_data() const {
  return dir_.path() / ".local" / "share" / "cloud.oderin.tovemar";
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tovemar::testing
