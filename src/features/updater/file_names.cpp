/*
 * Builds installer names and tests names, so that one taken from outside cannot point out of the
 * cache folder.
 */
#include "features/updater/file_names.h"

namespace tovemar::updater {

namespace {
constexpr std::string_view kInstallerPrefix = "Tovemar_";
constexpr std::string_view kInstallerSuffix = "_x64-setup.exe";
}  // namespace

std::string installer_file_name(std::string_view version) {
  std::string name(kInstallerPrefix);
  name += version;
  name += kInstallerSuffix;
  return name;
}

bool is_installer_file_name(std::string_view name) {
  // The fixed parts can share an underscore: "Tovemar_x64-setup.exe" starts and ends correctly
  // with 21 characters but holds no version, so more than 8 + 14 = 22 are required.
  return is_safe_basename(name) && name.size() > kInstallerPrefix.size() + kInstallerSuffix.size() &&
         name.starts_with(kInstallerPrefix) && name.ends_with(kInstallerSuffix);
}

bool is_safe_basename(std::string_view name) {
  if (name.empty() || name == ".") return false;
  if (name.find_first_of("/\\:") != std::string_view::npos) return false;
  return name.find("..") == std::string_view::npos;
}

}  // namespace tovemar::updater
