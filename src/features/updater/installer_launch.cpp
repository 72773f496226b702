/*
 * Starts the staged installer, or records the request and answers with a configured code. The
 * launch entry point picks one of the two by a process-wide switch. The real start first examines
 * the open descriptor's type, permission and header, then spawns from that same descriptor and
 * turns a system error into a launch code. One mutex guards the switch, the configured code and
 * the recorded launches.
 */
#include "features/updater/installer_launch.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/child_process.h"
#include "util/files.h"
#include "util/text.h"

namespace tovemar::updater {

namespace {

// The ELF machine this build runs as.
#if defined(__x86_64__)
constexpr std::uint16_t kThisMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t kThisMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr std::uint16_t kThisMachine = EM_386;
#elif defined(__arm__)
constexpr std::uint16_t kThisMachine = EM_ARM;
#elif defined(__riscv)
constexpr std::uint16_t kThisMachine = EM_RISCV;
#else
#error "the ELF machine of this build is not known"
#endif

// Plain, unranked: held only to copy or append, never across a call out.
std::mutex g_mutex;
bool g_real = false;
int g_code = kLaunchStarted;
std::vector<RecordedLaunch> g_launches;

// The environment value wins only when the whole text is a number: "5" answers 5, while "5x" or an
// empty value falls back to the stored code. Takes g_mutex, so it must not be called with that
// mutex held.
int configured_code() {
  if (const char* env = std::getenv("TOVEMAR_UPDATER_LAUNCH_CODE"); env && *env) {
    char* end = nullptr;
    const long code = std::strtol(env, &end, 10);
    if (end && *end == '\0') return static_cast<int>(code);
  }
  std::lock_guard lock(g_mutex);
  return g_code;
}

int open_failure_code(int error) {
  // ENOTDIR means that a parent in the path is not a directory, so the file cannot be there
  // either.
  if (error == ENOENT || error == ENOTDIR) return kLaunchCodeNotFound;
  if (error == EACCES || error == EPERM) return kLaunchCodeAccessDenied;
  return kLaunchCodeFailed;
}

// ENOENT can come up even for a file that was opened and passed the checks, since exec also
// reports it for a script whose interpreter is missing.
int start_failure_code(const platform::SpawnError& error) {
  switch (error.error_number) {
    case ENOENT:
    case ENOTDIR:
      return kLaunchCodeNotFound;
    case EACCES:
    case EPERM:
      return kLaunchCodeAccessDenied;
    case ENOEXEC:
      return kLaunchCodeBadFormat;
    default:
      return kLaunchCodeFailed;
  }
}

}  // namespace

int startable_here(const std::filesystem::path& path) {
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return open_failure_code(errno);
  return startable_here(fd.get());
}

int startable_here(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return kLaunchCodeFailed;
  // A directory opens for reading too, so a successful open does not prove that this is a file.
  if (!S_ISREG(st.st_mode)) return kLaunchCodeAccessDenied;
  // Our right to run this very file. A system that cannot answer for an
  // open file leaves the question to the start, which fails the same way
  // before anything runs.
  if (::faccessat(fd, "", X_OK, AT_EACCESS | AT_EMPTY_PATH) != 0 && (errno == EACCES || errno == EPERM)) {
    return kLaunchCodeAccessDenied;
  }

  // Twenty bytes: the 16 identification bytes, two of e_type and two of e_machine.
  unsigned char head[EI_NIDENT + 4] = {};
  std::size_t got = 0;
  // A read may return fewer bytes than asked, so it goes on until the header is full. End of file
  // and a read error both stop the loop, and the checks below judge the bytes that arrived.
  while (got < sizeof head) {
    const ssize_t n = ::pread(fd, head + got, sizeof head - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Tested before the length, because a valid script can be shorter than the ELF header part:
  // "#!/bin/sh" with a newline is only 10 bytes.
  if (got >= 2 && head[0] == '#' && head[1] == '!') return kLaunchStarted;
  if (got < sizeof head || std::memcmp(head, ELFMAG, SELFMAG) != 0) return kLaunchCodeBadFormat;
  constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  constexpr unsigned char kData = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  if (head[EI_CLASS] != kClass || head[EI_DATA] != kData) return kLaunchCodeBadFormat;
  // e_machine follows e_type, right after the identification bytes, in the
  // file's byte order (which is ours by now).
  std::uint16_t machine = 0;
  // Copied from offset 18, since the byte buffer is not guaranteed to be aligned for a 16-bit
  // read.
  std::memcpy(&machine, head + EI_NIDENT + 2, sizeof machine);
  if (machine != kThisMachine) return kLaunchCodeBadFormat;
  return kLaunchStarted;
}

int start_installer_process(const std::filesystem::path& path, int fd) {
  if (const int startable = startable_here(fd); startable != kLaunchStarted) return startable;
  platform::ChildCommand command;
  command.program = path;
  command.program_fd = fd;
  // The recorder reports the same arguments joined as kInstallerParameters, so a change belongs in
  // both places.
  command.args = {"/S", "/R", "/UPDATE"};
  auto started = platform::spawn_outliving(command);
  if (started) return kLaunchStarted;
  return start_failure_code(started.error());
}

int start_installer_process(const std::filesystem::path& path) {
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return open_failure_code(errno);
  // The descriptor is owned here and closes only after the call has returned, so it stays open
  // throughout the start.
  return start_installer_process(path, fd.get());
}

int launch_installer(const std::filesystem::path& path, int verified_fd) {
  bool real = false;
  {
    // The switch is copied so that the mutex is not held during the spawn.
    std::lock_guard lock(g_mutex);
    real = g_real;
  }
  if (real) return start_installer_process(path, verified_fd);
  {
    // This scope must end before configured_code, which locks the same non-recursive mutex.
    std::lock_guard lock(g_mutex);
    g_launches.push_back({path, std::string(kInstallerParameters)});
  }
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
  // The result is a copy made under the lock, so later launches do not change it.
  std::lock_guard lock(g_mutex);
  return g_launches;
}

void clear_recorded_launches() {
  std::lock_guard lock(g_mutex);
  g_launches.clear();
}

}  // namespace tovemar::updater
