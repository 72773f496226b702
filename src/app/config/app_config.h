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
#include <vector>

#include "app/config/embedded_assets.h"
#include "app/config/permissions.h"

namespace tovemar::app_config {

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
};
// "a.b.c" with no pre-release or build part.
std::optional<Semver> parse_semver(std::string_view text);

struct DevUrl {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
};
std::optional<DevUrl> parse_dev_url(std::string_view text);

// The window `main` as the configuration declares it (logical pixels).
struct MainWindowSettings {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = std::string(kProductName);
  double width = 360;
  double height = 560;
  bool visible = false;
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  std::uint8_t background_rgba[4] = {11, 13, 18, 255};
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

}  // namespace tovemar::app_config
