/*
 * Loads libcrypto at run time and gives out one shared table of its functions. The first call of
 * Crypto runs load, which opens the library under the version of the OpenSSL headers in use and
 * resolves each function into the member of the same name. A failure goes to
 * LibraryCannotBeLoaded.
 */
#include "platform/crypto_library.h"

#include <openssl/opensslv.h>

#include <string_view>

#include "platform/library.h"

// Two steps, because # does not expand its argument: with OPENSSL_SHLIB_VERSION defined as 3 this
// gives "3", while the inner macro alone would give the macro's name.
#define MORVAK_CRYPTO_TEXT(x) MORVAK_CRYPTO_TEXT_(x)
#define MORVAK_CRYPTO_TEXT_(x) #x

namespace morvak {
namespace {

constexpr std::string_view kWhat = "the cryptography library";

Result<CryptoLibrary> load() {
  MORVAK_ASSIGN_OR_RETURN(void* library,
                          OpenLibrary("libcrypto.so." MORVAK_CRYPTO_TEXT(OPENSSL_SHLIB_VERSION), kWhat));
  CryptoLibrary c{};
#define MORVAK_RESOLVE(name) MORVAK_TRY(ResolveFunction(library, kWhat, c.name, #name))
  MORVAK_RESOLVE(ERR_clear_error);
  MORVAK_RESOLVE(ERR_error_string_n);
  MORVAK_RESOLVE(ERR_get_error);
  MORVAK_RESOLVE(EVP_DigestFinal_ex);
  MORVAK_RESOLVE(EVP_DigestInit_ex2);
  MORVAK_RESOLVE(EVP_DigestSign);
  MORVAK_RESOLVE(EVP_DigestSignInit);
  MORVAK_RESOLVE(EVP_DigestUpdate);
  MORVAK_RESOLVE(EVP_DigestVerify);
  MORVAK_RESOLVE(EVP_DigestVerifyInit);
  MORVAK_RESOLVE(EVP_EncodeBlock);
  MORVAK_RESOLVE(EVP_MD_CTX_free);
  MORVAK_RESOLVE(EVP_MD_CTX_new);
  MORVAK_RESOLVE(EVP_MD_fetch);
  MORVAK_RESOLVE(EVP_PKEY_free);
  MORVAK_RESOLVE(EVP_PKEY_get_raw_public_key);
  MORVAK_RESOLVE(EVP_PKEY_new_raw_private_key);
  MORVAK_RESOLVE(EVP_PKEY_new_raw_public_key);
  MORVAK_RESOLVE(EVP_sha256);
  MORVAK_RESOLVE(HMAC);
  MORVAK_RESOLVE(RAND_bytes);
#undef MORVAK_RESOLVE
  return c;
}

}  // namespace

const CryptoLibrary& Crypto() {
  // Initialised once, even when several threads make the first call together.
  static const CryptoLibrary loaded = [] {
    Result<CryptoLibrary> c = load();
    if (!c) LibraryCannotBeLoaded(c.error());
    return *c;
  }();
  return loaded;
}

}  // namespace morvak
