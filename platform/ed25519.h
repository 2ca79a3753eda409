// Pure Ed25519 (RFC 8032): no pre-hash, no context.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace morvak {

// True only when signature (64 bytes) is a valid signature of message under
// public_key (32 bytes). Wrong lengths, keys that are not curve points and
// any library failure all give false.
bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature);

// A public key set up once for many verifications: Ed25519Verify sets the
// key up again for every signature. Copies share the key; safe to use from
// several threads at once.
class Ed25519PublicKey {
 public:
  // Nothing when the key is not 32 bytes or the library fails. A key that
  // is not a curve point is still made: it verifies nothing.
  static std::optional<Ed25519PublicKey> FromRaw(std::string_view public_key);

  // Ed25519Verify of message and signature under this key.
  bool Verify(std::string_view message, std::string_view signature) const;

 private:
  struct Key;
  explicit Ed25519PublicKey(std::shared_ptr<const Key> key) : key_(std::move(key)) {}
  std::shared_ptr<const Key> key_;
};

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

// The key of one seed, derived once, for a test signer that signs many times
// with it (Ed25519Sign derives it again for every message). Copies share the
// key.
class Ed25519SeedKey {
 public:
  // Nothing when the seed is not 32 bytes or the library fails.
  static std::optional<Ed25519SeedKey> FromSeed(std::string_view seed32);

  const std::string& PublicKey() const;
  // The 64-byte signature of message, as Ed25519Sign gives it for the seed;
  // nothing when the library fails.
  std::optional<std::string> Sign(std::string_view message) const;

 private:
  struct Key;
  explicit Ed25519SeedKey(std::shared_ptr<const Key> key) : key_(std::move(key)) {}
  std::shared_ptr<const Key> key_;
};

}  // namespace morvak
