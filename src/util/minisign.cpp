// minisign keys and signatures, checked with libsodium.
#include "util/minisign.h"

#include <sodium.h>

#include <vector>

namespace tovemar::minisign {

namespace {

// Turns the text of minisign keys and signature files into fixed-size structs and checks a message
// against them. Decoding splits the text into line views, decodes the base64 and checks the exact
// length before copying bytes out, so the copies cannot overrun the fixed arrays. verify() hashes
// the message and hands the digest to verify_digest(), which makes the actual checks. The first
// check that fails ends the work with its error text.
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

std::string_view strip_line(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The views point into `text`, which must outlive them. A final newline adds no empty line, but
// blank lines in between are kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

Result<std::vector<std::uint8_t>> base64(std::string_view text, std::string_view what) {
  // An empty text decodes to nothing; libsodium is never handed a null buffer.
  if (text.empty()) return std::vector<std::uint8_t>{};
  std::vector<std::uint8_t> out(text.size());
  std::size_t len = 0;
  // With no end pointer given, libsodium fails on any character left unparsed. A buffer of
  // text.size() bytes is ample, as four characters yield at most three bytes.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return fail("invalid base64 in the " + std::string(what));
  }
  out.resize(len);
  return out;
}

}  // namespace

Result<PublicKey> decode_public_key(std::string_view text) {
  std::string_view line;
  for (const auto l : lines_of(text)) {
    // Each later non-empty line replaces the earlier one, which skips a comment above the key.
    // With none, `line` stays empty, decodes to zero bytes and fails the length check.
    if (!strip_line(l).empty()) line = strip_line(l);
  }
  const auto bytes = TRY(base64(line, "public key"));
  if (bytes.size() != 42) return fail(std::string("a public key holds 42 bytes"));
  if (bytes[0] != 'E' || bytes[1] != 'd') return fail(std::string("unsupported public key algorithm"));
  PublicKey key;
  std::copy(bytes.begin() + 2, bytes.begin() + 10, key.key_id.begin());
  std::copy(bytes.begin() + 10, bytes.end(), key.key.begin());
  return key;
}

Result<Signature> decode_signature(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() < 4) return fail(std::string("a signature file holds four lines"));
  if (!strip_line(lines[0]).starts_with(kUntrusted)) return fail(std::string("the untrusted comment line is missing"));
  const auto sig = TRY(base64(strip_line(lines[1]), "signature"));
  if (sig.size() != 74) return fail(std::string("a signature holds 74 bytes"));
  Signature out;
  if (sig[0] == 'E' && sig[1] == 'D') {
    out.prehashed = true;
  } else if (sig[0] == 'E' && sig[1] == 'd') {
    out.prehashed = false;
  } else {
    return fail(std::string("unsupported signature algorithm"));
  }
  std::copy(sig.begin() + 2, sig.begin() + 10, out.key_id.begin());
  std::copy(sig.begin() + 10, sig.end(), out.signature.begin());
  // Not passed through strip_line(): spaces ending the comment are part of the signed bytes, and
  // dropping them would break the global signature. Only the carriage return of a CRLF ending
  // goes.
  std::string_view trusted = lines[2];
  if (!trusted.empty() && trusted.back() == '\r') trusted.remove_suffix(1);
  if (!trusted.starts_with(kTrusted)) return fail(std::string("the trusted comment line is missing"));
  out.trusted_comment = std::string(trusted.substr(kTrusted.size()));
  const auto global = TRY(base64(strip_line(lines[3]), "global signature"));
  if (global.size() != 64) return fail(std::string("a global signature holds 64 bytes"));
  std::copy(global.begin(), global.end(), out.global_signature.begin());
  return out;
}

Status verify(const PublicKey& key, const Signature& signature, std::string_view message) {
  // sodium_init() returns 1 when it has already run, so only a negative result is a failure.
  if (sodium_init() < 0) return fail(std::string("libsodium could not be initialised"));
  std::array<std::uint8_t, 64> digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(message.data()),
                     message.size(), nullptr, 0);
  return verify_digest(key, signature, digest);
}

Status verify_digest(const PublicKey& key, const Signature& signature, const std::array<std::uint8_t, 64>& digest) {
  if (sodium_init() < 0) return fail(std::string("libsodium could not be initialised"));
  if (signature.key_id != key.key_id) return fail(std::string("the signature was made with another key"));
  // decode_signature() accepts both forms and just records which one it met; the refusal happens
  // here.
  if (!signature.prehashed) return fail(std::string("legacy signatures over the raw bytes are not accepted"));
  if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data()) != 0) {
    return fail(std::string("signature verification failed"));
  }
  // The global signature covers the 64 signature bytes followed by the comment without its
  // "trusted comment: " prefix, so a comment of 10 bytes makes 74 signed bytes.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) !=
      0) {
    return fail(std::string("the trusted comment's signature does not verify"));
  }
  return {};
}

}  // namespace tovemar::minisign
