// Starting the staged installer: the result code of the start, where a value
// above 32 means the installer is running. By default the start is recorded
// and answered without running anything (the headless host, tests); the
// real start runs the installer with the silent-update arguments.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tovemar::updater_cache {

inline constexpr int kLaunchStarted = 33;
inline constexpr std::string_view kInstallerParameters = "/S /R /UPDATE";

struct RecordedLaunch {
  std::filesystem::path path;
  std::string parameters;
};

// Through the chosen back-end.
int launch_installer(const std::filesystem::path& path);
// True: the real start; false: the recorder.
void set_installer_launch(bool real);
// The recorder's answer: TOVEMAR_UPDATER_LAUNCH_CODE when set to a number,
// else this code (33 unless set).
void set_recorded_launch_code(int code);
std::vector<RecordedLaunch> recorded_launches();
void clear_recorded_launches();

// The real start: the installer with the arguments "/S", "/R", "/UPDATE" as
// an argument vector, left running when the application quits. 33 when it
// started; 2 when it was not found, 5 when access was denied, 31 otherwise.
int start_installer_process(const std::filesystem::path& path);

}  // namespace tovemar::updater_cache
