// The interface compiled into the executable: every file of the interface's
// build output, brotli-compressed under its path, with the content-security-
// policy hashes of its scripts. Read-only for the life of the process.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovemar::config {

struct EmbeddedAssetEntry {
  const char* path;  // "/index.html", "/assets/..."
  const unsigned char* data;
  std::size_t size;
};

struct EmbeddedPageHashes {
  const char* path;
  // "script 'sha256-...'" or "style 'sha256-...'".
  const char* const* hashes;
  std::size_t count;
};

// The generated tables (sorted by path; each ends with a null sentinel).
extern const EmbeddedAssetEntry kEmbeddedAssetEntries[];
extern const std::size_t kEmbeddedAssetCount;
extern const char* const kEmbeddedScriptHashes[];
extern const std::size_t kEmbeddedScriptHashCount;
extern const EmbeddedPageHashes kEmbeddedPageHashes[];
extern const std::size_t kEmbeddedPageHashCount;

class EmbeddedAssets {
 public:
  // The tables compiled in.
  EmbeddedAssets();
  // Other tables (tests).
  EmbeddedAssets(const EmbeddedAssetEntry* entries, std::size_t count, const char* const* script_hashes,
                 std::size_t script_hash_count, const EmbeddedPageHashes* pages, std::size_t page_count);

  // The decompressed content at the path (normalised to a leading "/" and
  // forward slashes), or none. Decompressed on every call; nothing is kept.
  std::optional<std::string> get(std::string_view path) const;
  // The stored path of an asset, or none.
  std::optional<std::string> find_path(std::string_view path) const;
  std::vector<std::string> paths() const;
  std::vector<std::string> script_hashes() const;
  struct PageHashes {
    std::vector<std::string> scripts;
    std::vector<std::string> styles;
  };
  PageHashes page_hashes(std::string_view path) const;

 private:
  const EmbeddedAssetEntry* lookup(std::string_view normalised) const;
  const EmbeddedAssetEntry* entries_;
  std::size_t count_;
  const char* const* script_hashes_;
  std::size_t script_hash_count_;
  const EmbeddedPageHashes* pages_;
  std::size_t page_count_;
};

// Brotli-decompressed bytes, or none when the data is not a whole stream.
std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size);

// "/" + the path with backslashes as slashes, unless it starts with one.
std::string normalise_asset_path(std::string_view path);

// The answer of the asset protocol to a window's request.
struct AssetResponse {
  std::string path;  // the asset that answered
  std::string mime_type;
  std::string body;
  std::optional<std::string> content_security_policy;  // HTML answers only
};

// The request's path without a leading "/" (empty: "index.html"), then the
// path + ".html", + "/index.html", and last "index.html": the first asset
// found answers. None only when even the index page is missing.
// An HTML answer carries the content security policy (its nonce
// placeholders filled with fresh nonces).
std::optional<AssetResponse> serve_asset(const EmbeddedAssets& assets, std::string_view request_path);

std::string mime_type_for(std::string_view path);

}  // namespace tovemar::config
