// Test keys and signatures made by the minisign program at test time, and
// installer-shaped files: a DOS header, a PE signature and the NSIS marker.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/child_process.h"
#include "support/temp_dir.h"

namespace tovemar::updater::fixtures {

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A minisign key pair in a folder of its own.
class SigningKey {
 public:
  SigningKey() {
    platform::ChildCommand make{.program = "minisign",
                                .args = {"-G", "-W", "-p", (dir_ / "key.pub").string(), "-s",
                                         (dir_ / "key.sec").string()}};
    auto made = platform::run_child(make, {.timeout = std::chrono::seconds(20)});
    ok_ = made && made->exit.success();
  }
  bool ok() const { return ok_; }
  // The setting's value: Base64 of the public-key file.
  std::string public_key_setting() const { return base64(testing::read_file(dir_ / "key.pub")); }
  // The feed's value: Base64 of the signature file of these bytes.
  std::string sign(const std::string& bytes) const {
    const auto file = dir_ / "payload";
    testing::write_file(file, bytes);
    platform::ChildCommand sign{.program = "minisign",
                                .args = {"-S", "-s", (dir_ / "key.sec").string(), "-m", file.string(), "-x",
                                         (dir_ / "payload.sig").string(), "-t", "test release"}};
    auto signed_ = platform::run_child(sign, {.timeout = std::chrono::seconds(20)});
    if (!signed_ || !signed_->exit.success()) return {};
    return base64(testing::read_file(dir_ / "payload.sig"));
  }

 private:
  testing::TempDir dir_;
  bool ok_ = false;
};

// `size` bytes: "MZ", the PE header offset at byte 60, "PE\0\0" there, and
// the NSIS marker starting at `marker_at` (none when npos).
inline std::string installer_bytes(std::size_t size, std::size_t marker_at, std::uint32_t pe_offset = 128) {
  std::string bytes(size, '\x90');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  for (int i = 0; i < 4; ++i) bytes[60 + i] = static_cast<char>((pe_offset >> (8 * i)) & 0xFF);
  if (pe_offset + 4 <= size) bytes.replace(pe_offset, 4, std::string("PE\0\0", 4));
  constexpr std::string_view kMarker = "Nullsoft Install System";
  if (marker_at != std::string::npos) bytes.replace(marker_at, kMarker.size(), kMarker);
  return bytes;
}

}  // namespace tovemar::updater::fixtures
