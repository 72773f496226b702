// The minisign verifier against a key pair and signatures made once by the
// minisign program: the prehashed form verifies, every altered part fails,
// the legacy form is refused.
#include <gtest/gtest.h>

#include "util/minisign.h"

namespace tovemar::minisign {
namespace {

// The key file form: a comment line, then the base64 line that can also be given by itself.
constexpr std::string_view kPublicKey =
    "untrusted comment: minisign public key 48185EC8D995FDEC\n"
    "RWTs/ZXZyF4YSOlMpoYjC5oTIFOTBjZwbh02eN7KHEAhNopOn5CmD50e\n";
constexpr std::string_view kMessage = "catalogue bytes\n";
// Line two signs the message and line four covers the trusted comment, so the two can fail
// separately.
constexpr std::string_view kSignature =
    "untrusted comment: signature from minisign secret key\n"
    "RUTs/ZXZyF4YSFCEjgzIqvtIQNZMC3aBtRlK1s1vwu8jNyGlHBKkPA6nmsz4e+QKLZfpwhOh3rUAplx+48DhnbFX2TO6ObIlUwg=\n"
    "trusted comment: fixture\n"
    "RYrScPKzw31As1S9F6uugYO1QnPzLqi9WYPXCpK0cU9v8eHyGsOyqYRv6pLhQsEIsk+3hJAkIHNfhWd9n1viCg==\n";
// Made with the same key, but its second line starts with RWTs where the accepted form has RUTs.
constexpr std::string_view kLegacySignature =
    "untrusted comment: signature from minisign secret key\n"
    "RWTs/ZXZyF4YSFeoYFtTEsoBjfFr2yPmQunntXTg9atQo8xMh3CDCKIggE3W8r4xGDr5SB0UXJi3W/m1ILD8LwWqR5W7X9Y/Ogs=\n"
    "trusted comment: fixture\n"
    "fsJylDYL/pauc3n+0tlSNewXCzhVx36AqmrC5HglE2ysYZhWqqiBj6pivH5tp6W35hBcr1mOX1Z30Au/AHApAA==\n";

// TRY returns a decoding error at once, so malformed input and a failed verification reach the
// caller through the same Status.
Status check(std::string_view key, std::string_view message, std::string_view signature) {
  const auto k = TRY(decode_public_key(key));
  const auto s = TRY(decode_signature(signature));
  return verify(k, s, message);
}

TEST(UtilMinisign, VerifiesThePrehashedFormAndRefusesEveryAlteration) {
  EXPECT_TRUE(check(kPublicKey, kMessage, kSignature));
  // The bare base64 line serves as well as the key file.
  EXPECT_TRUE(check("RWTs/ZXZyF4YSOlMpoYjC5oTIFOTBjZwbh02eN7KHEAhNopOn5CmD50e", kMessage, kSignature));

  std::string altered_comment(kSignature);
  // The replacement has the same length and leaves line two alone. The message signature still
  // fits, and the failure must come from the fourth line.
  altered_comment.replace(altered_comment.find("fixture"), 7, "fixturf");
  std::string other_key_id(kSignature);
  // Changes the first character after RUTs, which falls in the key id, so the mismatch is reported
  // before any signature is checked.
  other_key_id[other_key_id.find("RUTs") + 4] = 't';
  struct Case {
    std::string_view message;
    std::string signature;
    std::string error;
  };
  // The last case has four lines and so passes the line count. Its signature lines are far too
  // short as well, but the missing comment is reported first.
  const Case cases[] = {
      {"catalogue bytes!", std::string(kSignature), "signature verification failed"},
      {kMessage, altered_comment, "the trusted comment's signature does not verify"},
      {kMessage, other_key_id, "the signature was made with another key"},
      {kMessage, std::string(kLegacySignature), "legacy signatures over the raw bytes are not accepted"},
      {kMessage, "untrusted comment: x\nRUTs\n", "a signature file holds four lines"},
      {kMessage, "no comment\nRUTs\ntrusted comment: x\nAA==\n", "the untrusted comment line is missing"},
  };
  for (const auto& c : cases) {
    const auto result = check(kPublicKey, c.message, c.signature);
    // Must stop the test here, as error() may not be read from a successful result.
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
  // Four base64 characters give three bytes, well formed but short of 42. Asterisks are outside
  // the alphabet and fail earlier, in the decoding.
  EXPECT_EQ(decode_public_key("RWTs").error(), "a public key holds 42 bytes");
  EXPECT_EQ(decode_public_key("***").error(), "invalid base64 in the public key");
}

}  // namespace
}  // namespace tovemar::minisign
