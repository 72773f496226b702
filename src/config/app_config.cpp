// The built-in configuration.
#include "config/app_config.h"
#include "config/updater_settings.h"

#include <sodium.h>
#include <cstdlib>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>

#include <nlohmann/json.hpp>

namespace tovemar::config {

namespace {

// Settings of the release process and the backend, given by the build.
constexpr std::string_view kBackendBaseUrl = TOVEMAR_CONFIG_BACKEND_URL;
// The build supplies this, and three places read it: the connect-src list, the updater settings
// record and the fallback of updater_endpoint.
constexpr std::string_view kUpdaterEndpoint = TOVEMAR_CONFIG_UPDATER_ENDPOINT;
constexpr std::string_view kUpdaterPublicKey = TOVEMAR_CONFIG_UPDATER_PUBKEY;
constexpr std::string_view kDevUrl = "http://localhost:1420/";

// Accepts "0" and "10" but refuses "", "01", "+1" and "3x": from_chars stops at the first foreign
// character, which the end check catches. A number beyond 64 bits is an error and does not wrap.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Uses libsodium's generator because the number becomes a page nonce and must not be predictable.
std::uint64_t random_u64() {
  std::uint64_t v = 0;
  randombytes_buf(&v, sizeof v);
  return v;
}

// Calls with() once per occurrence, so each placeholder gets its own value. The search resumes
// behind the inserted text, which is therefore not searched again. The placeholder must not be
// empty, or find would match at every position.
void replace_all(std::string& text, std::string_view what, const std::function<std::string()>& with) {
  std::size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) {
    const std::string replacement = with();
    text.replace(pos, what.size(), replacement);
    pos += replacement.size();
  }
}

void merge_sources(std::vector<CspDirective>& directives, const std::string& name,
                   const std::vector<std::string>& nonces, const std::vector<std::string>& hashes) {
  // Leaving early keeps the directive as configured. That matters for style-src: once a nonce or
  // hash stands in it, browsers that know them ignore 'unsafe-inline'.
  if (nonces.empty() && hashes.empty()) return;
  auto it = std::find_if(directives.begin(), directives.end(), [&](const CspDirective& d) { return d.name == name; });
  if (it == directives.end()) {
    directives.push_back(CspDirective{name, {}});
    it = directives.end() - 1;
  }
  // A directive created here replaces the default-src fallback for its kind, so without 'self' the
  // application's own files would match only by nonce or hash.
  if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end()) {
    it->sources.insert(it->sources.begin(), "'self'");
  }
  it->sources.insert(it->sources.end(), nonces.begin(), nonces.end());
  it->sources.insert(it->sources.end(), hashes.begin(), hashes.end());
}

}  // namespace

namespace {

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits at '.', refusing empty parts and characters outside [0-9A-Za-z-].
std::optional<std::vector<std::string>> split_identifiers(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Each round takes one part and the last one returns. A trailing dot, as in "rc.", leaves an
  // empty part for the next round and is refused, as is an empty text.
  while (true) {
    const auto dot = text.find('.', start);
    const auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) return std::nullopt;
    parts.emplace_back(part);
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace

// Cuts the text from the back: "1.2.3-rc.1+b7" gives the build "b7", then the pre-release "rc" and
// "1", and leaves "1.2.3" for the three numbers.
std::optional<Semver> parse_semver(std::string_view text) {
  Semver v;
  // The build is cut first because it may contain a hyphen: in "1.0.0+a-b" the "-b" must not be
  // read as a pre-release.
  const auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    if (!split_identifiers(text.substr(plus + 1))) return std::nullopt;
    v.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  const auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    auto pre = split_identifiers(text.substr(dash + 1));
    if (!pre) return std::nullopt;
    for (const auto& id : *pre) {
      // Refuses "rc.01" but allows "0" and also "01a", which is not numeric.
      if (is_numeric(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    }
    v.pre_release = std::move(*pre);
    text = text.substr(0, dash);
  }
  const auto first = text.find('.');
  const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto major = parse_number(text.substr(0, first));
  const auto minor = parse_number(text.substr(first + 1, second - first - 1));
  const auto patch = parse_number(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

// Returns -1, 0 or 1 at the first difference: major, minor, patch, then the pre-release
// identifiers from the left. So 1.0.0-rc.2 comes before 1.0.0-rc.10, and that before 1.0.0.
int compare_semver(const Semver& a, const Semver& b) {
  const auto three = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = three(a.major, b.major)) return c;
  if (int c = three(a.minor, b.minor)) return c;
  if (int c = three(a.patch, b.patch)) return c;
  // A release orders after any of its pre-releases.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    return three(a.pre_release.empty() ? 1 : 0, b.pre_release.empty() ? 1 : 0);
  }
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& x = a.pre_release[i];
    const auto& y = b.pre_release[i];
    const bool xn = is_numeric(x);
    const bool yn = is_numeric(y);
    if (xn && yn) {
      // Compared by length first: no leading zeros, and no overflow on long digit runs.
      if (int c = three(x.size(), y.size())) return c;
      // Both digit runs have the same length here, so text order is number order.
      if (x != y) return x < y ? -1 : 1;
    } else if (xn != yn) {
      // A numeric identifier orders before one with letters or hyphens: 1.0.0-1 is below 1.0.0-a.
      return xn ? -1 : 1;
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // When all shared identifiers are equal, the longer list wins: 1.0.0-rc is below 1.0.0-rc.1.
  return three(a.pre_release.size(), b.pre_release.size());
}

std::optional<DevUrl> parse_dev_url(std::string_view text) {
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  DevUrl url;
  url.scheme = std::string(text.substr(0, scheme_end));
  auto rest = text.substr(scheme_end + 3);
  const auto path_start = rest.find('/');
  auto authority = rest.substr(0, path_start);
  url.path = path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    const auto port = parse_number(authority.substr(colon + 1));
    // The range is checked before the cast, which would turn 65537 into 1.
    if (!port || *port > 65535) return std::nullopt;
    url.port = static_cast<std::uint16_t>(*port);
    authority = authority.substr(0, colon);
  } else {
    url.port = url.scheme == "https" ? 443 : 80;
  }
  if (authority.empty()) return std::nullopt;
  url.host = std::string(authority);
  return url;
}

std::optional<std::string> url_host(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  auto rest = url.substr(scheme_end + 3);
  // The path and query go first, so an "@" inside them is not taken for the end of a user part.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.starts_with('[')) rest = rest.substr(0, rest.find(':'));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::vector<CspDirective> configured_csp_directives() {
  const std::string custom = std::string(kCustomProtocolScheme) + ":";
  const std::string asset = std::string(kAssetProtocolScheme) + ":";
  const std::string backend_host = url_host(kBackendBaseUrl).value_or("localhost");
  const std::string release_host = url_host(kUpdaterEndpoint).value_or("localhost");
  return {
      {"default-src", {"'self'", custom, asset}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src", {"'self'", custom, asset, "data:", "https:"}},
      {"connect-src", {"'self'", "https://" + backend_host, "wss://" + backend_host, "https://" + release_host}},
      {"font-src", {"'self'", "data:"}},
      {"object-src", {"'none'"}},
      {"base-uri", {"'self'"}},
  };
}

// Keeps the order of directives and sources: script-src with 'self' and 'nonce-7' becomes
// "script-src 'self' 'nonce-7'", with no separator after the last directive.
std::string render_csp(const std::vector<CspDirective>& directives) {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
  }
  return out;
}

// The page and the policy returned belong together: each number written into the page is also
// recorded, quoted as 'nonce-N', for the policy. The hashes are merged unchanged, so they must
// already be in the form of a policy source.
HtmlWithPolicy apply_csp_to_html(std::string html, const std::vector<CspDirective>& configured,
                                 const std::vector<std::string>& script_hashes,
                                 const std::vector<std::string>& style_hashes) {
  std::vector<std::string> script_nonces;
  std::vector<std::string> style_nonces;
  replace_all(html, kScriptNoncePlaceholder, [&] {
    const std::string n = std::to_string(random_u64());
    script_nonces.push_back("'nonce-" + n + "'");
    return n;
  });
  replace_all(html, kStyleNoncePlaceholder, [&] {
    const std::string n = std::to_string(random_u64());
    style_nonces.push_back("'nonce-" + n + "'");
    return n;
  });
  auto directives = configured;
  merge_sources(directives, "script-src", script_nonces, script_hashes);
  merge_sources(directives, "style-src", style_nonces, style_hashes);
  return HtmlWithPolicy{std::move(html), render_csp(directives)};
}

std::vector<std::uint8_t> default_window_icon() {
  // A filled disc on a transparent square: the corners stay transparent.
  std::vector<std::uint8_t> rgba(32 * 32 * 4, 0);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Adding 0.5 measures from the pixel's centre. Around (16, 16) with radius 15, pixel (16, 0)
      // is about 15.5 away and stays clear, while (16, 1) is about 14.5 away and is filled, which
      // leaves a margin of one pixel.
      const double dx = x + 0.5 - 16, dy = y + 0.5 - 16;
      if (std::sqrt(dx * dx + dy * dy) > 15) continue;
      auto* p = &rgba[static_cast<std::size_t>((y * 32 + x) * 4)];
      p[0] = 59;
      p[1] = 130;
      p[2] = 246;
      p[3] = 255;
    }
  }
  return rgba;
}

// The assets are moved into the record, but the permission table is only pointed to and must
// outlive it.
std::optional<AppConfig> build_app_context(EmbeddedAssets assets) {
  const auto dev = parse_dev_url(kDevUrl);
  const auto version = parse_semver(kVersion);
  if (!dev || !version) return std::nullopt;
  AppConfig config{.identifier = std::string(kIdentifier),
                   .product_name = std::string(kProductName),
                   .version = std::string(kVersion),
                   .main_window = {},
                   .security = {},
                   .csp = configured_csp_directives(),
                   .dev_url = *dev,
                   .frontend_dist = "../dist",
                   .icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                             "icons/icon.ico"},
                   .external_programs = {"gen/ocr-sidecars/tesseract"},
                   .updater_settings_json = {},
                   .package = PackageInfo{std::string(kProductName), *version, "you",
                                          "A desktop work organiser.", "tovemar"},
                   .default_window_icon = default_window_icon(),
                   .assets = std::move(assets),
                   .permissions = &permission_table()};
  // Members ordered by key.
  const nlohmann::json updater{{"endpoints", nlohmann::json::array({std::string(kUpdaterEndpoint)})},
                               {"pubkey", std::string(kUpdaterPublicKey)},
                               {"windows", {{"installMode", "quiet"}}}};
  // The default json object sorts its keys, so the text does not depend on the order written
  // above.
  config.updater_settings_json = updater.dump();
  return config;
}

}  // namespace tovemar::config

namespace tovemar::config {

namespace {
// A variable that is set but empty still wins and yields an empty text; the built-in value serves
// only when the variable is absent.
std::string setting(const char* variable, std::string_view built_in) {
  if (const char* value = std::getenv(variable)) return value;
  return std::string(built_in);
}
}  // namespace

std::string updater_endpoint() { return setting("TOVEMAR_UPDATER_ENDPOINT", kUpdaterEndpoint); }
std::string updater_public_key() { return setting("TOVEMAR_UPDATER_PUBKEY", kUpdaterPublicKey); }

}  // namespace tovemar::config
