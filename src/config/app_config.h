// The built-in configuration the application is built from: identity, the
// one window the configuration declares, the content security policy, the
// interface locations, packaging items, the updater's settings, the
// package information and the default window icon. Nothing is read from a
// file; nothing changes while the process runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/embedded_assets.h"
#include "config/permissions.h"

namespace tovemar::config {

inline constexpr std::string_view kIdentifier = "cloud.oderin.tovemar";
inline constexpr std::string_view kProductName = "Tovemar";
inline constexpr std::string_view kVersion = "0.3.18";
// The scheme the pages are served under, and the asset protocol's scheme.
inline constexpr std::string_view kCustomProtocolScheme = "tovemar";
inline constexpr std::string_view kAssetProtocolScheme = "asset";
// Placeholders the build may leave in a page; each HTML answer replaces
// them with a fresh nonce.
inline constexpr std::string_view kScriptNoncePlaceholder = "__TOVEMAR_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__TOVEMAR_STYLE_NONCE__";

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

struct Semver {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Dot-separated identifiers after "-", and the build text after "+".
  std::vector<std::string> pre_release;
  std::string build;
};
// A semantic version: "a.b.c" with optional "-pre.release" and "+build".
// Numbers and numeric identifiers have no leading zeros; nothing is trimmed.
std::optional<Semver> parse_semver(std::string_view text);
// Precedence order; build metadata does not take part, so two versions that
// differ only in it are equal.
int compare_semver(const Semver& a, const Semver& b);

struct DevUrl {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
};
std::optional<DevUrl> parse_dev_url(std::string_view text);

// The window `main` as the configuration declares it (logical pixels). The
// back-end creates it, hidden, before set-up runs; the shell shows it.
struct MainWindowSettings {
  std::string label = "main";
  std::string url = "index.html";  // an application page of the embedded assets
  std::string title = std::string(kProductName);
  double width = 360;
  double height = 560;
  // Not set: the system places it; no size limits.
  std::optional<std::pair<double, double>> position;
  std::optional<std::pair<double, double>> min_size;
  std::optional<std::pair<double, double>> max_size;
  bool center = false;
  bool visible = false;
  bool focus = true;
  bool focusable = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  std::uint8_t background_rgba[4] = {11, 13, 18, 255};
  // Not set: the system theme.
  std::optional<std::string> theme;
  bool drag_drop = true;
  bool zoom_hotkeys = false;
  bool incognito = false;
  bool scripts = true;
  bool browser_extensions = false;
  // Pages come from the custom protocol over http, not https.
  bool https_scheme = false;
  // Not set: the webview's and the back-end's defaults.
  std::optional<std::string> user_agent;
  std::optional<std::string> browser_arguments;
  std::optional<std::string> proxy_url;
  std::optional<std::string> data_directory;
  std::optional<bool> devtools;
  std::optional<std::string> parent;
  std::optional<std::string> window_class_name;
  bool window_effects = false;
};

// How the pages are secured beside the policy itself.
struct SecuritySettings {
  // Development builds run under the same policy.
  bool separate_dev_policy = false;
  // The back-end adds nonces and hashes to "script-src" and "style-src".
  bool policy_amended_per_page = true;
  bool freeze_prototype = false;
  // Access to local files by URL: off, with an empty scope.
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  // The interface talks to the core directly.
  bool isolation_frame = false;
  std::vector<std::pair<std::string, std::string>> extra_headers;
  // Grants are resolved into the permission table, not listed here.
  std::vector<std::string> capabilities;
};

struct PackageInfo {
  std::string name;
  Semver version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppConfig {
  std::string identifier;
  std::string product_name;
  std::string version;
  MainWindowSettings main_window;
  SecuritySettings security;
  std::vector<CspDirective> csp;
  DevUrl dev_url;
  std::string frontend_dist;
  std::vector<std::string> icons;
  std::vector<std::string> external_programs;
  // The updater service's settings: members ordered by key.
  std::string updater_settings_json;
  PackageInfo package;
  // 32 x 32 RGBA, rows from the top.
  std::vector<std::uint8_t> default_window_icon;
  EmbeddedAssets assets;
  const PermissionTable* permissions = nullptr;
};

// Builds the record; fails only on a broken build (the two parses).
std::optional<AppConfig> build_app_context(EmbeddedAssets assets);

// The eight directives in their stored order.
std::vector<CspDirective> configured_csp_directives();
// "name sources; name sources; ..."
std::string render_csp(const std::vector<CspDirective>& directives);

// The policy of one HTML answer: nonces for the placeholders left in the
// page (replaced there by fresh random numbers), then the hashes, merged
// into "script-src" and "style-src" ("'self'" first when a directive that
// receives them lacks it).
struct HtmlWithPolicy {
  std::string html;
  std::string policy;
};
HtmlWithPolicy apply_csp_to_html(std::string html, const std::vector<CspDirective>& directives,
                                 const std::vector<std::string>& script_hashes,
                                 const std::vector<std::string>& style_hashes);

// The origin of an http(s) URL ("https://host"), none when it has no host.
std::optional<std::string> url_host(std::string_view url);

// The 32 x 32 default window icon.
std::vector<std::uint8_t> default_window_icon();

}  // namespace tovemar::config
