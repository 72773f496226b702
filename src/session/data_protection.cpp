// Sealing with the user's key, and the key file's creation.
#include "session/data_protection.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "platform/app.h"
#include "util/files.h"
#include "util/os_error.h"
#include "util/text.h"

namespace tovemar::session {

namespace {

constexpr std::string_view kMagic = "TVDP";
constexpr unsigned char kVersion = 1;
constexpr std::size_t kHeaderSize = 5;
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t kKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;

using Key = std::array<unsigned char, kKeySize>;

// Wipes the key when it goes out of scope.
struct KeyHolder {
  Key key{};
  ~KeyHolder() { sodium_memzero(key.data(), key.size()); }
};

bool sodium_ready() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = sodium_init() >= 0; });
  return ok;
}

// The key folder exists, is a real folder of this user and only the user
// may enter it.
Status prepare_key_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return fail(fmt::format("key folder create failed: {}", os_error_text(ec)));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(fmt::format("key folder create failed: {}", os_error_text(errno)));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(fmt::format("key folder unreadable: {}", os_error_text(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return fail("key folder is not a private folder of this user");
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail(fmt::format("key folder protect failed: {}", os_error_text(errno)));
  }
  return {};
}

// Writes a new random key beside the final name and links it into place, so
// that a reader sees a whole key or none, and of two racing creators the
// first one wins.
Status create_key(const std::filesystem::path& dir, const std::filesystem::path& file) {
  TRY_VOID(prepare_key_dir(dir));
  KeyHolder fresh;
  randombytes_buf(fresh.key.data(), fresh.key.size());
  std::array<std::uint8_t, 8> suffix{};
  randombytes_buf(suffix.data(), suffix.size());
  const std::filesystem::path tmp = dir / ("user.key.tmp-" + text::hex_encode(suffix));
  {
    files::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return fail(fmt::format("key file create failed: {}", os_error_text(errno)));
    Status written;
    if (const auto err = files::write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(fresh.key.data()),
                                                                   fresh.key.size()))) {
      written = fail(os_error_text(err));
    } else if (::fsync(fd.get()) != 0) {
      written = fail(os_error_text(errno));
    }
    if (!written) {
      ::unlink(tmp.c_str());
      return fail(fmt::format("key file write failed: {}", written.error()));
    }
  }
  const int linked = ::link(tmp.c_str(), file.c_str());
  const int link_errno = errno;
  ::unlink(tmp.c_str());
  if (linked != 0 && link_errno != EEXIST) {
    return fail(fmt::format("key file create failed: {}", os_error_text(link_errno)));
  }
  files::sync_directory(dir);
  return {};
}

enum class KeyUse { Protect, Unprotect };

Status load_key(const std::filesystem::path& dir, const std::filesystem::path& file, KeyUse use, Key& out) {
  for (int attempt = 0;; ++attempt) {
    files::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
      if (errno != ENOENT) return fail(fmt::format("key file unreadable: {}", os_error_text(errno)));
      if (use == KeyUse::Unprotect) return fail("this user has no data protection key");
      if (attempt > 0) return fail("key file vanished after it was created");
      TRY_VOID(create_key(dir, file));
      continue;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(fmt::format("key file unreadable: {}", os_error_text(errno)));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_size != static_cast<off_t>(kKeySize)) {
      return fail("key file is not a key of this user");
    }
    std::size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(fmt::format("key file unreadable: {}", os_error_text(errno)));
      if (n == 0) return fail("key file is not a key of this user");
      got += static_cast<std::size_t>(n);
    }
    return {};
  }
}

std::string with_prefix(std::string_view prefix, std::string_view detail) {
  std::string out(prefix);
  out += detail;
  return out;
}

}  // namespace

Result<std::string> DataProtector::protect(std::string_view plain) const {
  if (!sodium_ready()) return fail(with_prefix(kProtectFailed, "the cryptography library did not start"));
  KeyHolder k;
  if (auto loaded = load_key(key_dir_, key_file(), KeyUse::Protect, k.key); !loaded) {
    return fail(with_prefix(kProtectFailed, loaded.error()));
  }
  std::string blob(kHeaderSize + kNonceSize + plain.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  std::memcpy(out, kMagic.data(), kMagic.size());
  out[4] = kVersion;
  unsigned char* nonce = out + kHeaderSize;
  randombytes_buf(nonce, kNonceSize);
  unsigned long long sealed = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out + kHeaderSize + kNonceSize, &sealed,
                                             reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), out,
                                             kHeaderSize, nullptr, nonce, k.key.data());
  blob.resize(kHeaderSize + kNonceSize + sealed);
  return blob;
}

Result<std::string> DataProtector::unprotect(std::string_view blob) const {
  if (!sodium_ready()) return fail(with_prefix(kUnprotectFailed, "the cryptography library did not start"));
  if (blob.size() < kHeaderSize + kNonceSize + kTagSize || blob.substr(0, kMagic.size()) != kMagic) {
    return fail(with_prefix(kUnprotectFailed, "the data is not protected data"));
  }
  const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  if (in[4] != kVersion) {
    return fail(with_prefix(kUnprotectFailed, fmt::format("unsupported protected data version {}", in[4])));
  }
  KeyHolder k;
  if (auto loaded = load_key(key_dir_, key_file(), KeyUse::Unprotect, k.key); !loaded) {
    return fail(with_prefix(kUnprotectFailed, loaded.error()));
  }
  const std::size_t sealed_size = blob.size() - kHeaderSize - kNonceSize;
  std::string plain(sealed_size - kTagSize, '\0');
  unsigned long long opened = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &opened, nullptr,
                                                 in + kHeaderSize + kNonceSize, sealed_size, in, kHeaderSize,
                                                 in + kHeaderSize, k.key.data()) != 0) {
    return fail(with_prefix(kUnprotectFailed, "the data was altered or protected for another user"));
  }
  plain.resize(opened);
  return plain;
}

Result<std::filesystem::path> user_protection_key_dir() {
  const auto folders = TRY(platform::resolve_folders());
  return folders.local_app_data / "data-protection";
}

Result<std::string> dpapi_protect(std::string_view plain) {
  auto dir = user_protection_key_dir();
  if (!dir) return fail(with_prefix(kProtectFailed, dir.error()));
  return DataProtector(std::move(*dir)).protect(plain);
}

Result<std::string> dpapi_unprotect(std::string_view blob) {
  auto dir = user_protection_key_dir();
  if (!dir) return fail(with_prefix(kUnprotectFailed, dir.error()));
  return DataProtector(std::move(*dir)).unprotect(blob);
}

}  // namespace tovemar::session
