// The model catalogue: the built-in document, reading and validation, the
// signed download, the cache files and the in-memory copy.
#include <algorithm>

#include <fmt/format.h>

#include "json/json.h"
#include "features/local_ai/runtime/runtime_state.h"
#include "net/http_client.h"
#include "util/files.h"
#include "util/minisign.h"
#include "util/text.h"

namespace tovemar::local_ai {

namespace {

// Supplies the model catalogue from four places: the text compiled in here, a signed pair of files
// in the storage folder, a signed download, and a copy in shared memory. Whichever text is used
// goes through the same validation, and the downloaded and stored ones must first pass a signature
// check over their exact bytes. Without a download the memory copy answers first, then the stored
// pair, then the built-in text. With one, a transfer that fails drops back to the stored pair or
// the built-in text, while a document that arrives but fails its checks is an error.
constexpr std::string_view kBuiltinCatalog = R"({
  "catalogVersion": 1,
  "runtimeKind": "ollama_compatible",
  "models": [
    {
      "modelId": "gemma4-e2b",
      "family": "gemma4",
      "tier": "low",
      "displayName": "Gemma 4 E2B",
      "upstreamTag": "gemma4:e2b",
      "runtimeKind": "ollama_compatible",
      "platforms": ["windows-x86_64"],
      "sizeBytes": 3758096384,
      "minRamGb": 8.0,
      "minDiskGb": 10.0,
      "deprecated": false,
      "fallbackModelId": null,
      "supportedFeatures": ["workspace_ai_assistant", "note_review", "communications_ai"],
      "allowRecommendedDefault": true
    },
    {
      "modelId": "gemma4-e4b",
      "family": "gemma4",
      "tier": "standard",
      "displayName": "Gemma 4 E4B",
      "upstreamTag": "gemma4:e4b",
      "runtimeKind": "ollama_compatible",
      "platforms": ["windows-x86_64"],
      "sizeBytes": 6979321856,
      "minRamGb": 16.0,
      "minDiskGb": 18.0,
      "deprecated": false,
      "fallbackModelId": "gemma4-e2b",
      "supportedFeatures": ["workspace_ai_assistant", "meeting_assistant", "note_review", "communications_ai"],
      "allowRecommendedDefault": true
    },
    {
      "modelId": "gemma4-26b",
      "family": "gemma4",
      "tier": "high",
      "displayName": "Gemma 4 26B",
      "upstreamTag": "gemma4:26b",
      "runtimeKind": "ollama_compatible",
      "platforms": ["windows-x86_64"],
      "sizeBytes": 21474836480,
      "minRamGb": 32.0,
      "minDiskGb": 36.0,
      "deprecated": false,
      "fallbackModelId": "gemma4-e4b",
      "supportedFeatures": ["workspace_ai_assistant", "meeting_assistant", "note_review", "communications_ai"],
      "allowRecommendedDefault": false
    }
  ]
})";

// Set once on the request that each hop reuses, so it is not a budget for a whole redirect chain.
constexpr auto kCatalogTimeout = std::chrono::seconds(45);
constexpr int kCatalogRedirects = 5;

// With no origin configured this yields the bare path. That is harmless for the label on a stored
// catalogue, and the download stops before asking for it.
std::string document_url(const LocalAiRuntimeState& state) {
  return state.env().catalog_origin.value_or("") + std::string(kCatalogDocumentPath);
}

// When the lock cannot be taken the copy is simply not kept. Callers still return the catalogue
// they loaded, and a later call loads it again.
void store_in_cache(const LocalAiRuntimeState& state, const LocalAiLoadedCatalog& catalog) {
  if (auto slot = state.shared->catalog_cache.lock()) **slot = catalog;
}

// No real catalogue document or signature comes near this size. A body
// past it is refused as it arrives, so a server that never stops sending
// cannot fill the memory.
constexpr std::size_t kCatalogBodyLimit = 1024 * 1024;
// States the limit above in words, so the two must change together.
constexpr std::string_view kCatalogBodyTooLarge = "the body is larger than 1 MiB";

// One catalogue file's answer; `too_large` when its body passed the limit
// and was not read further (the status is the answer's, the body empty).
struct Download {
  net::HttpResponse response;
  bool too_large = false;
};

// A download of one catalogue file: redirects are followed here, to https
// only (to plain http only while the configured origin is itself loopback
// http, as in tests), at most five. The body is read here too, within the
// limit above (the shared client reads whatever it is given).
tovemar::Expected<Download, net::HttpError> download(const LocalAiRuntimeState& state, const std::string& url) {
  const auto origin = net::parse_url(state.env().catalog_origin.value_or(""));
  const bool loopback_http = origin && origin->scheme == "http" && net::is_loopback_host(origin->host);
  net::HttpRequest request;
  request.url = url;
  request.timeout = kCatalogTimeout;
  // The client must not follow redirects itself, or a hop would skip the scheme check at the end
  // of the loop.
  request.max_redirects = 0;
  for (int hop = 0;; ++hop) {
    // Body, status and flag are new for each hop, so a redirect's body never mixes with the next
    // answer. Both callbacks refer to them and have to be set again on each pass.
    std::string body;
    std::uint16_t head_status = 0;
    bool too_large = false;
    request.on_head = [&](std::uint16_t s) { head_status = s; };
    request.on_body = [&](std::string_view piece) {
      // The body never grows past the limit, so the subtraction cannot wrap. A piece that fills it
      // to exactly 1048576 bytes is accepted; one byte more stops the transfer.
      if (piece.size() > kCatalogBodyLimit - body.size()) {
        too_large = true;
        return false;
      }
      body.append(piece);
      return true;
    };
    auto response = net::send(request);
    // Looked at before the response, so a transfer stopped by the callback is reported as too
    // large and not as a network error. A redirect whose body is too large is therefore not
    // followed either.
    if (too_large) {
      Download refused{{}, true};
      refused.response.status = head_status;
      refused.response.url = request.url;
      return refused;
    }
    if (!response) return std::unexpected(std::move(response.error()));
    response->body = std::move(body);
    const auto status = response->status;
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    const auto location = response->header("Location");
    // A redirect status without a Location, or another 3xx such as 304, is returned as the final
    // answer. The caller then refuses it for not being 2xx.
    if (!redirect || !location) return Download{std::move(*response), false};
    net::HttpError refused;
    refused.context = "error following redirect";
    refused.url = request.url;
    // Hops 0 to 4 may each follow a redirect, so at most six requests are sent; a redirect in the
    // sixth answer is the error.
    if (hop >= kCatalogRedirects) {
      refused.causes.push_back("too many redirects");
      return std::unexpected(refused);
    }
    std::string next = *location;
    if (next.starts_with("/")) {
      const auto base = net::parse_url(request.url);
      if (!base) return std::unexpected(refused);
      const auto scheme_end = request.url.find("://");
      const auto path_at = request.url.find('/', scheme_end + 3);
      next = request.url.substr(0, path_at) + next;
    }
    const auto parts = net::parse_url(next);
    // Plain http needs both ends on loopback: the configured origin and this target. A target that
    // cannot be parsed is refused as well.
    const bool allowed =
        parts && (parts->scheme == "https" || (loopback_http && parts->scheme == "http" && net::is_loopback_host(parts->host)));
    if (!allowed) {
      refused.causes.push_back("redirect to a URL other than https refused");
      return std::unexpected(refused);
    }
    request.url = next;
  }
}

// The outer result reports a failed read and the empty inner value a file that is not there. The
// second is turned into the system's own "no such file" text, so callers have one kind of error to
// handle.
Result<std::string> read_text_file(const fs::path& path) {
  auto bytes = files::read_whole_file(path);
  if (!bytes) return fail(bytes.error().message());
  if (!*bytes) return fail(std::make_error_code(std::errc::no_such_file_or_directory).message());
  return std::move(**bytes);
}

}  // namespace

// The view points at static text and stays valid for the life of the program.
std::string_view builtin_catalog_text() { return kBuiltinCatalog; }

std::string http_status_text(int status) { return net::status_line_text(status); }

// Stops at the first fault, so one bad entry rejects the whole catalogue. The built-in text takes
// this path too, and an edit that breaks a rule here makes it fail to load.
Result<LocalAiCatalogDocument> parse_and_validate_catalog(std::string_view bytes) {
  auto read = json::from_text<LocalAiCatalogDocument>(bytes);
  if (!read) return fail("Local AI catalog parse failed: " + read.error());
  const auto& doc = *read;
  if (doc.catalog_version == 0) return fail(std::string("Local AI catalog version is missing."));
  if (text::is_blank(doc.runtime_kind)) return fail(std::string("Local AI catalog runtime kind is missing."));
  if (doc.models.empty()) return fail(std::string("Local AI catalog does not contain any models."));
  for (const auto& m : doc.models) {
    if (text::is_blank(m.model_id) || text::is_blank(m.family) || text::is_blank(m.display_name) ||
        text::is_blank(m.upstream_tag) || text::is_blank(m.runtime_kind)) {
      return fail(std::string("Local AI catalog contains an incomplete model entry."));
    }
    // This comparison is exact, unlike the platform check below, which ignores ASCII case.
    if (m.runtime_kind != doc.runtime_kind) {
      return fail(fmt::format("Local AI catalog model {} does not match runtime kind {}.", m.model_id, doc.runtime_kind));
    }
    // Written as "not greater than zero" so that a NaN requirement is rejected too; a plain "<= 0"
    // would let it through.
    if (m.size_bytes == 0 || !(m.min_ram_gb > 0) || !(m.min_disk_gb > 0)) {
      return fail(fmt::format("Local AI catalog model {} has invalid capability metadata.", m.model_id));
    }
    const bool windows = std::any_of(m.platforms.begin(), m.platforms.end(),
                                     [](const std::string& p) { return text::ascii_iequals(p, "windows-x86_64"); });
    if (!windows) return fail(fmt::format("Local AI catalog model {} is not approved for Windows desktop.", m.model_id));
  }
  return std::move(*read);
}

// The document has to be the bytes as received or stored. Parsing and writing it out again could
// change them and break the match.
Status verify_catalog_signature(std::string_view public_key, std::string_view document, std::string_view signature) {
  auto key = minisign::decode_public_key(public_key);
  if (!key) return fail("Local AI catalog public key decode failed: " + key.error());
  auto sig = minisign::decode_signature(signature);
  if (!sig) return fail("Local AI catalog signature decode failed: " + sig.error());
  if (auto ok = minisign::verify(*key, *sig, document); !ok) {
    return fail("Local AI catalog signature verification failed: " + ok.error());
  }
  return {};
}

// The stored pair is verified again on each load, so a changed, missing or mismatched file is an
// error here and the caller moves on to the built-in text.
Result<LocalAiLoadedCatalog> read_cached_model_catalogue(const LocalAiRuntimeState& state) {
  const fs::path dir = state.storage_dir();
  auto document = read_text_file(dir / "catalog-cache.json");
  if (!document) return fail("Local AI cached catalog read failed: " + document.error());
  auto signature = read_text_file(dir / "catalog-cache.minisig");
  if (!signature) return fail("Local AI cached catalog signature read failed: " + signature.error());
  if (!text::is_valid_utf8(*signature)) {
    return fail(std::string("Local AI cached catalog signature read failed: stream did not contain valid UTF-8"));
  }
  TRY_VOID(verify_catalog_signature(state.env().catalog_public_key, *document, *signature));
  auto parsed = TRY(parse_and_validate_catalog(*document));
  // The time is that of this load, not of the download that wrote the files.
  return LocalAiLoadedCatalog{std::move(parsed), "cached: " + document_url(state), state.now_millis()};
}

Result<LocalAiLoadedCatalog> load_builtin_model_catalogue(const LocalAiRuntimeState& state) {
  auto parsed = TRY(parse_and_validate_catalog(kBuiltinCatalog));
  return LocalAiLoadedCatalog{std::move(parsed), "bundled", state.now_millis()};
}

Result<LocalAiLoadedCatalog> fetch_signed_model_catalogue(const LocalAiRuntimeState& state, bool fetch) {
  if (!fetch) {
    // The lock is let go at the end of this statement, before the slower file reads and before
    // store_in_cache takes it again.
    if (auto slot = state.shared->catalog_cache.lock(); slot && **slot) return ***slot;
    auto loaded = read_cached_model_catalogue(state);
    if (!loaded) loaded = TRY(load_builtin_model_catalogue(state));
    store_in_cache(state, *loaded);
    return loaded;
  }

  std::string failure;
  // Used only while nothing has been verified or written. The failure text reaches the caller only
  // if the built-in catalogue fails as well; otherwise the result is a success, and its source
  // label shows that it was not downloaded.
  const auto fallback = [&]() -> Result<LocalAiLoadedCatalog> {
    auto loaded = read_cached_model_catalogue(state);
    if (!loaded) loaded = load_builtin_model_catalogue(state);
    if (!loaded) return fail(std::move(failure));
    store_in_cache(state, *loaded);
    return loaded;
  };

  if (!state.env().catalog_origin) {
    failure = "Local AI HTTP client setup failed: no catalogue origin is configured";
    return fallback();
  }
  const std::string doc_url = document_url(state);
  const std::string sig_url = *state.env().catalog_origin + std::string(kCatalogSignaturePath);
  auto doc_answer = download(state, doc_url);
  if (!doc_answer) {
    failure = "Local AI catalog fetch failed: " + doc_answer.error().text();
    return fallback();
  }
  const auto* doc = &doc_answer->response;
  // Statuses are judged before the size flags, so an oversized error page is reported by its HTTP
  // status.
  if (doc->status < 200 || doc->status > 299) {
    failure = fmt::format("Local AI catalog fetch failed with HTTP {}.", http_status_text(doc->status));
    return fallback();
  }
  auto sig_answer = download(state, sig_url);
  if (!sig_answer) {
    failure = "Local AI catalog signature fetch failed: " + sig_answer.error().text();
    return fallback();
  }
  const auto* sig = &sig_answer->response;
  if (sig->status < 200 || sig->status > 299) {
    failure = fmt::format("Local AI catalog signature fetch failed with HTTP {}.", http_status_text(sig->status));
    return fallback();
  }
  if (doc_answer->too_large) {
    failure = "Local AI catalog body read failed: " + std::string(kCatalogBodyTooLarge);
    return fallback();
  }
  if (sig_answer->too_large) {
    failure = "Local AI catalog signature body read failed: " + std::string(kCatalogBodyTooLarge);
    return fallback();
  }
  if (!text::is_valid_utf8(sig->body)) {
    failure = "Local AI catalog signature body read failed: stream did not contain valid UTF-8";
    return fallback();
  }
  // From here on errors are returned without the fallback. Nothing has been stored yet, so a bad
  // signature or an invalid document leaves the files and the memory copy as they were.
  TRY_VOID(verify_catalog_signature(state.env().catalog_public_key, doc->body, sig->body));
  auto parsed = TRY(parse_and_validate_catalog(doc->body));
  const fs::path dir = state.storage_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("Local AI storage create failed: " + ec.message());
  // Each file is replaced whole through a temporary file of its own name,
  // so a link planted at either name is replaced, never followed. Document
  // first: a crash between the two leaves a pair that fails its signature
  // check, and the built-in catalogue serves.
  if (const auto e = files::write_file_atomically(dir / "catalog-cache.json", doc->body)) {
    return fail("Local AI catalog cache write failed: " + e.message());
  }
  if (const auto e = files::write_file_atomically(dir / "catalog-cache.minisig", sig->body)) {
    return fail("Local AI catalog signature cache write failed: " + e.message());
  }
  LocalAiLoadedCatalog loaded{std::move(parsed), doc_url, state.now_millis()};
  // Reached only after both files are written, so a failed write leaves the earlier memory copy in
  // use.
  store_in_cache(state, loaded);
  return loaded;
}

// The first entry of the tier that is not deprecated wins, so catalogue order matters; null means
// there is none. The pointer leads into the document and must not outlive it or a change to its
// models.
const LocalAiModelCatalogEntry* approved_entry_for(const LocalAiCatalogDocument& document, ModelTier tier) {
  for (const auto& e : document.models) {
    if (e.tier == tier && !e.deprecated) return &e;
  }
  return nullptr;
}

}  // namespace tovemar::local_ai
