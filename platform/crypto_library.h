// libcrypto, loaded at its first use rather than when the program starts,
// so a verb that hashes and verifies nothing (`morvak version`) maps none
// of it: the functions the platform calls, each resolved once, under their
// own names and with OpenSSL's own declared types.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace morvak {

struct CryptoLibrary {
  decltype(&::ERR_clear_error) ERR_clear_error;
  decltype(&::ERR_error_string_n) ERR_error_string_n;
  decltype(&::ERR_get_error) ERR_get_error;
  decltype(&::EVP_DigestFinal_ex) EVP_DigestFinal_ex;
  decltype(&::EVP_DigestInit_ex2) EVP_DigestInit_ex2;
  decltype(&::EVP_DigestSign) EVP_DigestSign;
  decltype(&::EVP_DigestSignInit) EVP_DigestSignInit;
  decltype(&::EVP_DigestUpdate) EVP_DigestUpdate;
  decltype(&::EVP_DigestVerify) EVP_DigestVerify;
  decltype(&::EVP_DigestVerifyInit) EVP_DigestVerifyInit;
  decltype(&::EVP_EncodeBlock) EVP_EncodeBlock;
  decltype(&::EVP_MD_CTX_free) EVP_MD_CTX_free;
  decltype(&::EVP_MD_CTX_new) EVP_MD_CTX_new;
  decltype(&::EVP_MD_fetch) EVP_MD_fetch;
  decltype(&::EVP_PKEY_free) EVP_PKEY_free;
  decltype(&::EVP_PKEY_get_raw_public_key) EVP_PKEY_get_raw_public_key;
  decltype(&::EVP_PKEY_new_raw_private_key) EVP_PKEY_new_raw_private_key;
  decltype(&::EVP_PKEY_new_raw_public_key) EVP_PKEY_new_raw_public_key;
  decltype(&::EVP_sha256) EVP_sha256;
  decltype(&::HMAC) HMAC;
  decltype(&::RAND_bytes) RAND_bytes;
};

// The library, loaded and resolved at the first call. A process that
// cannot load it ends through LibraryCannotBeLoaded (platform/library.h),
// the failure naming the library: a digest has no failure to return.
const CryptoLibrary& Crypto();

}  // namespace morvak
