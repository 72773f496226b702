// The embedded asset store and the asset protocol.
#include "config/embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

#include "config/app_config.h"

namespace tovemar::config {

// Finds files in tables built into the program, unpacks them with Brotli and answers page requests
// from them. A request enters at serve_asset, which tries several paths with find_path, reads the
// body with get and takes the type from the path found. An HTML body then passes through
// apply_csp_to_html together with the script and style hashes, so the page and its policy leave in
// one response. Lookups share one path form, with forward slashes and a leading slash.
EmbeddedAssets::EmbeddedAssets()
    : EmbeddedAssets(kEmbeddedAssetEntries, kEmbeddedAssetCount, kEmbeddedScriptHashes, kEmbeddedScriptHashCount,
                     kEmbeddedPageHashes, kEmbeddedPageHashCount) {}

// Keeps only the pointers, so the caller's tables must outlive the store and its copies.
EmbeddedAssets::EmbeddedAssets(const EmbeddedAssetEntry* entries, std::size_t count, const char* const* script_hashes,
                               std::size_t script_hash_count, const EmbeddedPageHashes* pages, std::size_t page_count)
    : entries_(entries),
      count_(count),
      script_hashes_(script_hashes),
      script_hash_count_(script_hash_count),
      pages_(pages),
      page_count_(page_count) {}

// Turns "js\app.js" into "/js/app.js" and an empty path into "/". Nothing else is resolved: ".."
// stays as plain text and matches only an entry spelled that way.
std::string normalise_asset_path(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  if (!out.starts_with('/')) out.insert(out.begin(), '/');
  return out;
}

const EmbeddedAssetEntry* EmbeddedAssets::lookup(std::string_view normalised) const {
  // The generated table is sorted by path.
  const auto* end = entries_ + count_;
  const auto* it = std::lower_bound(entries_, end, normalised,
                                    [](const EmbeddedAssetEntry& e, std::string_view p) { return e.path < p; });
  // lower_bound gives the first entry not below the path, which may be a different one or the end,
  // so both are checked, the end first.
  if (it == end || std::string_view(it->path) != normalised) return nullptr;
  return it;
}

std::optional<std::string> EmbeddedAssets::find_path(std::string_view path) const {
  const auto* e = lookup(normalise_asset_path(path));
  if (!e) return std::nullopt;
  return std::string(e->path);
}

// None means either that the path is unknown or that its data did not unpack.
std::optional<std::string> EmbeddedAssets::get(std::string_view path) const {
  const auto* e = lookup(normalise_asset_path(path));
  if (!e) return std::nullopt;
  return brotli_decompress(e->data, e->size);
}

std::vector<std::string> EmbeddedAssets::paths() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count_; ++i) out.emplace_back(entries_[i].path);
  return out;
}

std::vector<std::string> EmbeddedAssets::script_hashes() const {
  return std::vector<std::string>(script_hashes_, script_hashes_ + script_hash_count_);
}

EmbeddedAssets::PageHashes EmbeddedAssets::page_hashes(std::string_view path) const {
  PageHashes out;
  const std::string normalised = normalise_asset_path(path);
  for (std::size_t i = 0; i < page_count_; ++i) {
    if (normalised != pages_[i].path) continue;
    for (std::size_t j = 0; j < pages_[i].count; ++j) {
      const std::string_view tagged = pages_[i].hashes[j];
      // The tag before the space picks the list and is cut off: "script X" adds "X" to the
      // scripts. A hash with another tag is left out.
      if (tagged.starts_with("script ")) out.scripts.emplace_back(tagged.substr(7));
      if (tagged.starts_with("style ")) out.styles.emplace_back(tagged.substr(6));
    }
  }
  return out;
}

std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  std::size_t available_in = size;
  const uint8_t* next_in = data;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // All input is handed over at once, so a request for more input means truncated data; it ends
  // the loop and counts as a failure below. An output of 40000 bytes takes three rounds: 16384,
  // 16384 and 7232.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buffer[16384];
    std::size_t available_out = sizeof buffer;
    uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  }
  // Released before the result is checked, so success and failure both free the decoder.
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::string mime_type_for(std::string_view path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html"},         {".js", "text/javascript"},  {".mjs", "text/javascript"},
      {".css", "text/css"},           {".svg", "image/svg+xml"},   {".png", "image/png"},
      {".woff2", "font/woff2"},       {".json", "application/json"}, {".ico", "image/vnd.microsoft.icon"},
      {".wasm", "application/wasm"},
  };
  // The comparison is case-sensitive, so "a.PNG" gets the general type at the end.
  for (const auto& [ext, type] : kTypes) {
    if (path.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

std::optional<AssetResponse> serve_asset(const EmbeddedAssets& assets, std::string_view request_path) {
  std::string path(request_path);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";
  std::optional<std::string> found;
  // For "/settings" this tries "settings", "settings.html", "settings/index.html" and at last
  // "index.html". An unknown path therefore gets the main page, and nothing is returned only when
  // that is absent too or the body does not unpack.
  for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    if ((found = assets.find_path(candidate))) break;
  }
  if (!found) return std::nullopt;
  auto body = assets.get(*found);
  if (!body) return std::nullopt;
  AssetResponse response{*found, mime_type_for(*found), std::move(*body), std::nullopt};
  if (response.mime_type == "text/html") {
    const auto page = assets.page_hashes(*found);
    std::vector<std::string> scripts = assets.script_hashes();
    // The store's script hashes go to every HTML page, with the page's own added; style hashes
    // come from the page alone.
    scripts.insert(scripts.end(), page.scripts.begin(), page.scripts.end());
    auto with_policy = apply_csp_to_html(std::move(response.body), configured_csp_directives(), scripts, page.styles);
    response.body = std::move(with_policy.html);
    response.content_security_policy = std::move(with_policy.policy);
  }
  return response;
}

}  // namespace tovemar::config
