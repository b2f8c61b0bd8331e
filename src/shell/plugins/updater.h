// Verification of update bundles against the updater's public key
// (minisign format: Ed25519 over the bundle or its BLAKE2b-512 hash, plus a
// signature over the trusted comment). Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace velkor::shell {

// `signature_b64` is the base64 of a minisign signature file and
// `pubkey_b64` the base64 of a minisign public key file, as an update
// endpoint and the configuration give them.
VoidResult verify_update_signature(std::string_view bundle, std::string_view signature_b64,
                                   std::string_view pubkey_b64);

}  // namespace velkor::shell
