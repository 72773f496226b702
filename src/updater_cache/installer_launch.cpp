/*
 * Turns a request to start an installer into a result code, either by spawning it or by only
 * noting the request. The switch, the preset code and the notes are shared by the whole process
 * under one mutex, so the back-end is chosen before a launch.
 */
#include "updater_cache/installer_launch.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/child_process.h"
#include "util/text.h"

namespace tovemar::updater_cache {

namespace {

// Plain, unranked: held only to copy or append, never across a call out.
std::mutex g_mutex;
bool g_real = false;
int g_code = kLaunchStarted;
std::vector<RecordedLaunch> g_launches;

int configured_code() {
  if (const char* env = std::getenv("TOVEMAR_UPDATER_LAUNCH_CODE"); env && *env) {
    char* end = nullptr;
    const long code = std::strtol(env, &end, 10);
    // The whole value must be a number: "5" gives 5, while "5x" falls back to the preset code.
    if (end && *end == '\0') return static_cast<int>(code);
  }
  std::lock_guard lock(g_mutex);
  return g_code;
}

}  // namespace

int start_installer_process(const std::filesystem::path& path) {
  platform::ChildCommand command;
  command.program = path;
  command.args = {"/S", "/R", "/UPDATE"};
  auto started = platform::spawn_outliving(command);
  if (started) return kLaunchStarted;
  switch (started.error().error_number) {
    case ENOENT:
    case ENOTDIR:
      return 2;
    case EACCES:
    case EPERM:
      return 5;
    default:
      return 31;
  }
}

int launch_installer(const std::filesystem::path& path) {
  bool real = false;
  {
    std::lock_guard lock(g_mutex);
    // Copied out so that the spawn runs without the lock.
    real = g_real;
  }
  if (real) return start_installer_process(path);
  {
    std::lock_guard lock(g_mutex);
    g_launches.push_back({path, std::string(kInstallerParameters)});
  }
  // Called after the block above because it locks the same mutex, which is not recursive.
  return configured_code();
}

void set_installer_launch(bool real) {
  std::lock_guard lock(g_mutex);
  g_real = real;
}

void set_recorded_launch_code(int code) {
  std::lock_guard lock(g_mutex);
  g_code = code;
}

std::vector<RecordedLaunch> recorded_launches() {
  std::lock_guard lock(g_mutex);
  return g_launches;
}

void clear_recorded_launches() {
  std::lock_guard lock(g_mutex);
  g_launches.clear();
}

}  // namespace tovemar::updater_cache
