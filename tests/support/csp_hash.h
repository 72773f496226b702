// The policy's source for a script or style body, computed here on its own so
// tests check the served policy and the generated table against it.
#pragma once

#include <string>
#include <string_view>

namespace tovemar::testing {

// "'sha256-<standard base64 of the body's SHA-256>'".
std::string csp_hash_source(std::string_view body);

}  // namespace tovemar::testing
