// Id generation.
#include "util/ids.h"

#include <sodium.h>

#include <array>
#include <atomic>
#include <cstdint>

#include <fmt/format.h>

#include "util/text.h"
#include "util/time.h"

namespace tovemar::ids {

namespace {
std::atomic<std::uint64_t> g_counter{0};

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
}  // namespace

std::string new_uuid_v4() {
  // Only sets the library up early: randombytes_buf sets up its own source
  // when it has to, and stops the process rather than hand out bytes it could
  // not draw, so a failed set-up (-1) leaves nothing for an id to report.
  static const int sodium_ready = sodium_init();
  (void)sodium_ready;
  std::array<std::uint8_t, 16> b{};
  randombytes_buf(b.data(), b.size());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

std::string generate_entity_id(std::string_view kind) {
  if (kind == "task" || kind == "note" || kind == "tag" || kind == "template") return new_uuid_v4();
  const std::uint64_t counter = g_counter.fetch_add(1) + 1;
  return fmt::format("{}-{}-{}", kind, time::now_nanos(), counter);
}

bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!is_hex(s[i])) {
      return false;
    }
  }
  return true;
}

bool is_new_uuid_v4_text(std::string_view s) {
  if (!is_uuid_text(s)) return false;
  for (char c : s) {
    if (c >= 'A' && c <= 'F') return false;
  }
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

bool parses_as_uuid(std::string_view s) {
  if (s.size() == 32) {
    for (char c : s) {
      if (!is_hex(c)) return false;
    }
    return true;
  }
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return is_uuid_text(s.substr(1, 36));
  constexpr std::string_view kUrnPrefix = "urn:uuid:";
  if (s.size() == 45 && s.starts_with(kUrnPrefix)) return is_uuid_text(s.substr(kUrnPrefix.size()));
  return is_uuid_text(s);
}

std::optional<std::string> uuid_digits(std::string_view s) {
  // Four spellings: hyphenated, 32 digits, hyphenated in braces, hyphenated
  // behind the URN prefix. Only the plain form may go without hyphens.
  bool hyphens_required = false;
  if (s.size() == 45 && text::ascii_iequals(s.substr(0, 9), "urn:uuid:")) {
    s.remove_prefix(9);
    hyphens_required = true;
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
    hyphens_required = true;
  }
  std::string digits;
  if (s.size() == 36) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen_place != (s[i] == '-')) return std::nullopt;
      if (!hyphen_place) digits += s[i];
    }
  } else if (s.size() == 32 && !hyphens_required) {
    digits = s;
  } else {
    return std::nullopt;
  }
  for (const char c : digits) {
    if (!is_hex(c)) return std::nullopt;
  }
  return text::ascii_lower(digits);
}

}  // namespace tovemar::ids
