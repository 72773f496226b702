/*
 * Writes two shell scripts into a folder and steers them through small files beside them. A test
 * sets the mode and output first; the zenity script reads them when it is started, after recording
 * its arguments and environment. In hold mode both sides meet through marker files: the script
 * creates started, then waits for release. path_env() puts the folder ahead of the real PATH, so
 * that the scripts are found first.
 */
#include "export/standins.h"

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include "support/temp_dir.h"

namespace tovemar::exports::testing {

namespace {

// An unknown mode falls through to exit 99, so a mistyped name does not pass for a cancel.
constexpr const char* kZenity = R"sh(#!/bin/sh
d="$(dirname "$0")"
printf '%s\n' "$@" > "$d/args"
env > "$d/env"
mode=$(cat "$d/mode")
case "$mode" in
  path) cat "$d/out"; exit 0 ;;
  cancel) exit 1 ;;
  gtk|gtk-cancel)
    printf '\n(zenity:4242): Gtk-WARNING **: 12:00:00.000: Unable to acquire the session bus\n' >&2
    printf 'Gtk-Message: 12:00:00.001: GtkDialog mapped without a transient parent. This is discouraged.\n' >&2
    printf '(zenity:4242): dconf-WARNING **: 12:00:00.002: failed to commit changes to dconf\n' >&2
    if [ "$mode" = gtk ]; then cat "$d/out"; exit 0; fi
    exit 1 ;;
  stderr) echo "zenity: this went wrong" >&2; cat "$d/out"; exit 0 ;;
  exit3) cat "$d/out"; exit 3 ;;
  cancel-printing) cat "$d/out"; exit 1 ;;
  hold)
    : > "$d/started"
    while [ ! -e "$d/release" ]; do sleep 0.02; done
    rm -f "$d/started" "$d/release"
    cat "$d/out"; exit 0 ;;
esac
exit 99
)sh";

// The record is written aside and renamed, so a polling test cannot see half of it.
constexpr const char* kOpener = R"sh(#!/bin/sh
d="$(dirname "$0")"
printf '%s\n' "$#" "$@" > "$d/opened.part"
mv "$d/opened.part" "$d/opened"
)sh";

void write_script(const std::filesystem::path& path, const char* text) {
  tovemar::testing::write_file(path, text);
  ::chmod(path.c_str(), 0755);
}

}  // namespace

DialogStandIn::DialogStandIn(std::filesystem::path dir) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
  write_script(dir_ / "zenity", kZenity);
  write_script(dir_ / "xdg-open", kOpener);
  set("cancel");
}

std::string DialogStandIn::path_env() const {
  const char* path = std::getenv("PATH");
  return dir_.string() + ":" + (path ? path : "/usr/bin:/bin");
}

void DialogStandIn::set(const std::string& mode, const std::string& output) const {
  tovemar::testing::write_file(dir_ / "out", output);
  tovemar::testing::write_file(dir_ / "mode", mode);
}

bool DialogStandIn::started() const { return std::filesystem::exists(dir_ / "started"); }

void DialogStandIn::release() const { tovemar::testing::write_file(dir_ / "release", ""); }

std::string DialogStandIn::last_args() const { return tovemar::testing::read_file(dir_ / "args"); }

// Matching the name with its equals sign keeps PATH from finding PATHEXT; the value starts one
// past the name, at 5 for PATH.
std::string DialogStandIn::last_env(const std::string& name) const {
  std::istringstream env(tovemar::testing::read_file(dir_ / "env"));
  std::string line;
  while (std::getline(env, line)) {
    if (line.starts_with(name + "=")) return line.substr(name.size() + 1);
  }
  return {};
}

}  // namespace tovemar::exports::testing
