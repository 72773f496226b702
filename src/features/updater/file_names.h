// The names the updater writes or trusts in its cache folder.
#pragma once

#include <string>
#include <string_view>

namespace tovemar::updater {

inline constexpr std::string_view kReadyFileName = "ready.json";
inline constexpr std::string_view kReadyTempFileName = "ready.json.tmp";
inline constexpr std::string_view kDownloadPartFileName = "download.part";
inline constexpr std::string_view kLockFileName = ".lock";

// "Tovemar_" + version + "_x64-setup.exe", the version inserted unchanged.
std::string installer_file_name(std::string_view version);
// A safe basename longer than the two fixed parts, between them.
bool is_installer_file_name(std::string_view name);
// Not empty, not ".", no slash, backslash or colon, no two dots in a row.
bool is_safe_basename(std::string_view name);

}  // namespace tovemar::updater
