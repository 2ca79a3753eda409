#include "platform/ed25519.h"

#include <cstddef>
#include <memory>
#include <utility>

#include "platform/crypto_library.h"

namespace morvak {
namespace {

constexpr std::size_t kPublicKeySize = 32;
constexpr std::size_t kSeedSize = 32;
constexpr std::size_t kSignatureSize = 64;

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { Crypto().EVP_PKEY_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { Crypto().EVP_MD_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

const unsigned char* Bytes(std::string_view s) {
  // An empty view may carry a null pointer; hand OpenSSL a valid one anyway.
  static const unsigned char kEmpty = 0;
  return s.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(s.data());
}

// A refusal leaves entries on the thread's OpenSSL error queue; drop them so
// they never surface in an unrelated later call.
template <class T>
T Refuse(T value) {
  Crypto().ERR_clear_error();
  return value;
}

PkeyPtr PrivateKey(std::string_view seed32) {
  if (seed32.size() != kSeedSize) return nullptr;
  return PkeyPtr(Crypto().EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(seed32), seed32.size()));
}

}  // namespace

namespace {

PkeyPtr PublicKey(std::string_view public_key) {
  if (public_key.size() != kPublicKeySize) return nullptr;
  // The raw key is not decoded here; a non-point key fails inside the verify.
  return PkeyPtr(
      Crypto().EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(public_key), public_key.size()));
}

// The context is this call's alone; the key is only read, as OpenSSL lets
// any number of threads do with one key at once.
bool VerifyWith(EVP_PKEY* pkey, std::string_view message, std::string_view signature) {
  if (signature.size() != kSignatureSize) return false;
  MdCtxPtr ctx(Crypto().EVP_MD_CTX_new());
  if (!ctx) return Refuse(false);
  if (Crypto().EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey) != 1) return Refuse(false);
  // 1 is a verifying signature; 0 a bad one and negative values errors.
  if (Crypto().EVP_DigestVerify(ctx.get(), Bytes(signature), signature.size(), Bytes(message), message.size()) != 1) {
    return Refuse(false);
  }
  return true;
}

}  // namespace

bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
  PkeyPtr pkey = PublicKey(public_key);
  if (!pkey) return Refuse(false);
  return VerifyWith(pkey.get(), message, signature);
}

// Frees its key itself, as Ed25519SeedKey::Key does.
struct Ed25519PublicKey::Key {
  explicit Key(EVP_PKEY* k) : pkey(k) {}
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { Crypto().EVP_PKEY_free(pkey); }

  EVP_PKEY* pkey;
};

std::optional<Ed25519PublicKey> Ed25519PublicKey::FromRaw(std::string_view public_key) {
  if (public_key.size() != kPublicKeySize) return std::nullopt;
  PkeyPtr pkey = PublicKey(public_key);
  if (!pkey) return Refuse(std::optional<Ed25519PublicKey>());
  return Ed25519PublicKey(std::make_shared<const Key>(pkey.release()));
}

bool Ed25519PublicKey::Verify(std::string_view message, std::string_view signature) const {
  return VerifyWith(key_->pkey, message, signature);
}

namespace {

std::optional<std::string> PublicKeyOf(EVP_PKEY* pkey) {
  std::string out(kPublicKeySize, '\0');
  std::size_t len = out.size();
  if (Crypto().EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
      len != kPublicKeySize) {
    return Refuse(std::optional<std::string>());
  }
  return out;
}

std::optional<std::string> SignWith(EVP_PKEY* pkey, std::string_view message) {
  MdCtxPtr ctx(Crypto().EVP_MD_CTX_new());
  if (!ctx) return Refuse(std::optional<std::string>());
  if (Crypto().EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey) != 1) {
    return Refuse(std::optional<std::string>());
  }
  std::string out(kSignatureSize, '\0');
  std::size_t len = out.size();
  if (Crypto().EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, Bytes(message),
                              message.size()) != 1 ||
      len != kSignatureSize) {
    return Refuse(std::optional<std::string>());
  }
  return out;
}

}  // namespace

std::optional<std::string> Ed25519PublicKeyFromSeed(std::string_view seed32) {
  PkeyPtr pkey = PrivateKey(seed32);
  if (!pkey) return Refuse(std::optional<std::string>());
  return PublicKeyOf(pkey.get());
}

std::optional<std::string> Ed25519Sign(std::string_view seed32, std::string_view message) {
  PkeyPtr pkey = PrivateKey(seed32);
  if (!pkey) return Refuse(std::optional<std::string>());
  return SignWith(pkey.get(), message);
}

// Frees its key itself: a member of the file-local PkeyPtr would give a
// class the other files see a member of a type only this file knows.
struct Ed25519SeedKey::Key {
  Key(EVP_PKEY* k, std::string pub) : pkey(k), publicKey(std::move(pub)) {}
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { Crypto().EVP_PKEY_free(pkey); }

  EVP_PKEY* pkey;
  std::string publicKey;
};

std::optional<Ed25519SeedKey> Ed25519SeedKey::FromSeed(std::string_view seed32) {
  PkeyPtr pkey = PrivateKey(seed32);
  if (!pkey) return Refuse(std::optional<Ed25519SeedKey>());
  std::optional<std::string> publicKey = PublicKeyOf(pkey.get());
  if (!publicKey) return std::nullopt;
  return Ed25519SeedKey(std::make_shared<const Key>(pkey.release(), *std::move(publicKey)));
}

const std::string& Ed25519SeedKey::PublicKey() const { return key_->publicKey; }

std::optional<std::string> Ed25519SeedKey::Sign(std::string_view message) const {
  return SignWith(key_->pkey, message);
}

}  // namespace morvak
