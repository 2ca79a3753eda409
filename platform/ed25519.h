// Pure Ed25519 (RFC 8032): no pre-hash, no context.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvak {

// True only when signature (64 bytes) is a valid signature of message under
// public_key (32 bytes). Wrong lengths, keys that are not curve points and
// any library failure all give false.
bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature);

// The tool itself never holds a private key: every production signature comes
// from the custody signer program. These two exist only for the tests and the
// stand-in test signer.
//
// The 32-byte public key of a 32-byte seed; nothing when the seed is not 32
// bytes or the library fails.
std::optional<std::string> Ed25519PublicKeyFromSeed(std::string_view seed32);
// The 64-byte signature of message under the key of a 32-byte seed; nothing
// when the seed is not 32 bytes or the library fails.
std::optional<std::string> Ed25519Sign(std::string_view seed32, std::string_view message);

}  // namespace morvak
