/*
 * Decides at start-up whether the update staged in the cache can still be offered. Under a cache
 * operation it reads the metadata, compares size and version, and only then hashes the installer
 * to check its signature against the configured public key. A package that passes is published in
 * the status as ready. One that fails is removed from the cache, and a signature failure is also
 * recorded as an error.
 */
#include "features/updater/staged_update.h"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "config/app_config.h"
#include "config/updater_settings.h"
#include "features/updater/cache_entries.h"
#include "features/updater/ready_metadata.h"
#include "features/updater/update_cache.h"
#include "features/updater/updater_state.h"
#include "features/updater/versions.h"
#include "util/minisign.h"
#include "util/os_error.h"
#include "util/text.h"

namespace tovemar::updater {

namespace fs = std::filesystem;

namespace {

// The installer is hashed in pieces of this size, so memory use does not grow with the file.
constexpr std::size_t kChunk = 65'536;

state::UpdaterCommandError signature_error(std::string message) {
  return state::UpdaterCommandError{std::string(kinds::kSignature), std::move(message)};
}

// Standard Base64 with padding, then UTF-8 text.
tovemar::Expected<std::string, state::UpdaterCommandError> decode_text(std::string_view b64, std::string_view what) {
  // Four characters decode to at most three bytes; the extra three cover a partial group and keep
  // the buffer non-empty. Eight characters reserve 9 bytes for at most 6.
  std::vector<unsigned char> bytes(b64.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // When given an end pointer, libsodium reports success even if it stopped at a foreign
  // character, so the end must be compared with the input's end. No characters are ignored, which
  // means a trailing newline is refused.
  if (sodium_base642bin(bytes.data(), bytes.size(), b64.data(), b64.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != b64.data() + b64.size()) {
    return std::unexpected(signature_error(std::string(what) + " is not base64: invalid Base64 text"));
  }
  std::string text(reinterpret_cast<const char*>(bytes.data()), length);
  if (!text::is_valid_utf8(text)) {
    return std::unexpected(signature_error(std::string(what) + " is not UTF-8: invalid UTF-8 sequence"));
  }
  return text;
}

// The size of an entry opened in the cache, or nothing.
std::optional<std::uint64_t> entry_size(const fs::path& path) {
  auto fd = open_cache_entry(path);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

tovemar::Expected<void, state::UpdaterCommandError> clean_to_idle(const state::UpdaterStatusHolder& status, const fs::path& dir) {
  // The cache is cleaned first; if that fails, the status is left unchanged and the caller gets
  // the error.
  TRY_VOID(clean_update_cache(dir));
  set_updater_status(*status, "idle", std::nullopt, std::nullopt);
  return {};
}

}  // namespace

// The key and the signature are each Base64 around a minisign text, so both are decoded twice. The
// descriptor stays the caller's, and its offset has moved to the end of the file after a full
// read.
tovemar::Expected<void, state::UpdaterCommandError> verify_update_signature(int fd, std::string_view signature_text) {
  const std::string key_text = config::updater_public_key();
  const std::string key_file = TRY(decode_text(key_text, "Updater public key"));
  auto key = minisign::decode_public_key(key_file);
  if (!key) return std::unexpected(signature_error("Updater public key is invalid: " + key.error()));
  const std::string signature_file = TRY(decode_text(signature_text, "Update signature"));
  auto signature = minisign::decode_signature(signature_file);
  if (!signature) return std::unexpected(signature_error("Update signature is invalid: " + signature.error()));
  // Refused before reading a byte: another key, or the legacy form.
  if (signature->key_id != key->key_id || !signature->prehashed) {
    // Called only for its error text. Reading refused.error() requires a refusal, so verify_digest
    // must keep rejecting both a different key and a signature that is not prehashed.
    auto refused = minisign::verify_digest(*key, *signature, {});
    return std::unexpected(signature_error("Update signature verification failed: " + refused.error()));
  }

  // The hash must cover the file from its first byte, wherever earlier reads left the offset.
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    return std::unexpected(signature_error("Could not seek staged update: " + os_error_text(errno)));
  }
  // sodium_init returns 1 when the library was already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return std::unexpected(signature_error("Update signature verification failed: libsodium"));
  crypto_generichash_state state;
  // Unkeyed BLAKE2b with a 64-byte result, the digest that a prehashed minisign signature covers.
  // The length here must match the one given to the final call.
  crypto_generichash_init(&state, nullptr, 0, 64);
  std::vector<unsigned char> buffer(kChunk);
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // An interrupted read is repeated and a short read just adds fewer bytes; only 0 marks the end
    // of the file.
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(signature_error("Could not read staged update: " + os_error_text(errno)));
    }
    if (n == 0) break;
    crypto_generichash_update(&state, buffer.data(), static_cast<unsigned long long>(n));
  }
  std::array<std::uint8_t, 64> digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  if (auto verified = minisign::verify_digest(*key, *signature, digest); !verified) {
    return std::unexpected(signature_error("Update signature verification failed: " + verified.error()));
  }
  return {};
}

tovemar::Expected<void, state::UpdaterCommandError> reconcile_staged_update(const state::UpdaterStatusHolder& status,
                                                                 const fs::path& directory,
                                                                 std::string_view running_version) {
  const auto metadata = read_ready_metadata(directory);
  if (!metadata) return clean_to_idle(status, directory);
  const fs::path installer = directory / metadata->file_name;
  const auto size = entry_size(installer);
  // These cheap checks spare hashing a package that would be dropped anyway. A staged version that
  // is no longer newer, such as 1.3.0 once 1.3.0 is running, is cleaned away without an error.
  if (!size || *size != metadata->size_bytes || !is_newer_version(metadata->version, running_version)) {
    return clean_to_idle(status, directory);
  }
  bool verified = false;
  {
    // The scope closes the installer before the cache is cleaned or pruned. An entry that cannot
    // be opened counts as unverified.
    auto fd = open_cache_entry(installer);
    verified = fd && verify_update_signature(fd->get(), metadata->signature).has_value();
  }
  if (!verified) {
    TRY_VOID(clean_update_cache(directory));
    // The failure is now in the status, so the function returns success; returning an error would
    // make the start-up record a second one over it.
    record_updater_error(*status, std::nullopt, error_detail(kinds::kSignature));
    return {};
  }
  // Pruning waits until the package is verified, and the package is shown as ready only after
  // pruning succeeded.
  TRY_VOID(prune_update_cache(directory, metadata->file_name));
  set_updater_status(*status, "idle", ready_package_of(*metadata), std::nullopt);
  return {};
}

void run_updater_startup(const state::UpdaterStatusHolder& status, const fs::path& local_data,
                         std::string_view running_version) {
  // A refusal to take the cache is already in the status.
  auto guard = begin_update_cache_operation(status, local_data, state::UpdaterOperation::Initializing);
  if (!guard) return;
  // The guard lives until the function returns, so the whole reconciliation runs within the cache
  // operation. Only the error's kind reaches the status, not its message.
  if (auto reconciled = reconcile_staged_update(status, guard->directory(), running_version); !reconciled) {
    record_updater_error(*status, std::nullopt, state::UpdaterErrorDetail{reconciled.error().kind, false, std::nullopt});
  }
}

void run_updater_startup(const platform::AppHandle& app) {
  auto runtime = app->state<state::AppRuntimeState>("AppRuntimeState");
  run_updater_startup(runtime->updater_status, app->folders().local_app_data, config::kVersion);
}

}  // namespace tovemar::updater
