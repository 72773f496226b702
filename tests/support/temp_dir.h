// Temporary folders and environment overrides for tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace tovemar::testing {

// A fresh directory, removed with everything in it when dropped.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A temporary HOME (and no XDG_DATA_HOME) for the life of the object.
class TempHome {
 public:
  TempHome();
  const std::filesystem::path& path() const { return dir_.path(); }
  // Where the application keeps its data under this HOME.
  std::filesystem::path app_data() const;

 private:
  TempDir dir_;
  ScopedEnv home_;
  ScopedEnv xdg_;
};

void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);

}  // namespace tovemar::testing
