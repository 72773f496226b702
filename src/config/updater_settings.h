// The updater's settings from the built-in configuration. The variables
// TOVEMAR_UPDATER_ENDPOINT and TOVEMAR_UPDATER_PUBKEY, when set, take their
// place (a test signs with a key it made itself).
#pragma once

#include <string>

namespace tovemar::config {

std::string updater_endpoint();
// The standard Base64 of the minisign public-key file; may be empty.
std::string updater_public_key();

}  // namespace tovemar::config
