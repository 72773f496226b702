// Starting the staged installer: the result code of the start, where a value
// above 32 means the installer is running. By default the start is recorded
// and answered without running anything (tests in process); the headless
// host chooses the real start unless TOVEMAR_UPDATER_LAUNCH_CODE is set. The
// real start runs the installer with the silent-update arguments, and only
// when this system can start it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tovemar::updater {

inline constexpr int kLaunchStarted = 33;
// The failed starts: the file is missing, may not be run by us, is no
// program of this system, or the start failed otherwise.
inline constexpr int kLaunchCodeNotFound = 2;
inline constexpr int kLaunchCodeAccessDenied = 5;
inline constexpr int kLaunchCodeBadFormat = 11;
inline constexpr int kLaunchCodeFailed = 31;
inline constexpr std::string_view kInstallerParameters = "/S /R /UPDATE";

struct RecordedLaunch {
  std::filesystem::path path;
  std::string parameters;
};

// Through the chosen back-end. `verified_fd` is the installer as it was
// checked (open for reading); the real start runs that file, never what the
// path names by then.
int launch_installer(const std::filesystem::path& path, int verified_fd);
// True: the real start; false: the recorder.
void set_installer_launch(bool real);
// The recorder's answer: TOVEMAR_UPDATER_LAUNCH_CODE when set to a number,
// else this code (33 unless set).
void set_recorded_launch_code(int code);
std::vector<RecordedLaunch> recorded_launches();
void clear_recorded_launches();

// The real start: the installer with the arguments "/S", "/R", "/UPDATE" as
// an argument vector, left running when the application quits, started from
// the open file `fd` (`path` names it: argv[0]). 33 when it started; 2 when
// it was not found, 5 when access was denied, 11 when it is no program this
// system starts (see startable_here), 31 otherwise.
int start_installer_process(const std::filesystem::path& path, int fd);
// The same for the file the path names now (opened here).
int start_installer_process(const std::filesystem::path& path);

// Whether this system can start the file as a program, decided before
// anything is started: kLaunchStarted when it is a regular file we may
// execute and either an ELF image of this machine (the class, byte order
// and machine this build runs as) or a script with a "#!" line; otherwise
// the failed start's code. The staged Windows installer (a PE image, "MZ")
// is never one, also where the kernel would hand it to an emulator.
int startable_here(const std::filesystem::path& path);
// The same for an open file (read from its start, its offset left alone).
int startable_here(int fd);

}  // namespace tovemar::updater
