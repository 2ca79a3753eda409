/*
 * Builds Ed25519 key files and the shell scripts that hand them to the real signer program.
 * WriteSignerKey makes the key, derives its public hex, then writes the PEM file, the public file
 * and a wrapper script. WriteSpySigner embeds only the PEM path of such a key, so that file must
 * still exist when the script runs. A failed step aborts the process.
 */
#include "testsupport/signer_keys.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "testsupport/unprivileged.h"

namespace morvak::testsupport {
namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "FATAL: %s\n", what.c_str());
  std::abort();
}

EVP_PKEY* makeKey(std::optional<std::string_view> seed) {
  EVP_PKEY* key = nullptr;
  if (seed) {
    if (seed->size() != 32) die("an Ed25519 seed is 32 bytes");
    // The seed is the raw private key itself, so equal seeds give equal key pairs.
    key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                       reinterpret_cast<const unsigned char*>(seed->data()), seed->size());
  } else {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  }
  if (key == nullptr) die("cannot make an Ed25519 key");
  return key;
}

std::string publicHexOf(EVP_PKEY* key) {
  unsigned char raw[32];
  std::size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &len) != 1 || len != sizeof raw) die("cannot read the public key");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : raw) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0xF]);
  }
  return hex;
}

}  // namespace

std::string KeySignerPath() { return MORVAK_KEY_SIGNER_VALUE; }

std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // A single-quoted shell string cannot hold a quote, so each one closes the string, adds an
      // escaped quote and reopens it: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::string WriteScript(const TempDir& dir, std::string_view rel, std::string_view body) {
  dir.File(rel, "#!/bin/sh\n" + std::string(body) + "\n");
  const std::string path = dir.at(rel);
  if (::chmod(path.c_str(), 0755) != 0) die("chmod " + path);
  return path;
}

SpySigner WriteSpySigner(const TempDir& dir, std::string_view rel, const SignerKey& key) {
  SpySigner out;
  out.command = dir.at(std::string(rel) + ".cmdline");
  out.environment = dir.at(std::string(rel) + ".environ");
  // Both tr calls read from /proc, leaving standard input unread for the signer, which exec puts
  // in the shell's place so that its exit status reaches the caller.
  out.path = WriteScript(dir, rel,
                         "/usr/bin/tr '\\000' ' ' < /proc/$PPID/cmdline > " + ShellQuote(out.command) +
                             "\n/usr/bin/tr '\\000' '\\n' < /proc/$PPID/environ > " + ShellQuote(out.environment) +
                             " 2>&1\nexec " + ShellQuote(UnprivilegedCopy(KeySignerPath())) + " " +
                             ShellQuote(key.privateKeyPath));
  return out;
}

SignerKey WriteSignerKey(const TempDir& dir, std::string_view name, std::optional<std::string_view> seed) {
  const std::string base(name);
  SignerKey out;
  out.privateKeyPath = dir.at(base + ".pem");
  out.publicKeyPath = dir.at(base + ".pub");

  EVP_PKEY* key = makeKey(seed);
  out.publicKeyHex = publicHexOf(key);
  std::FILE* f = std::fopen(out.privateKeyPath.c_str(), "wb");
  // The mode is narrowed while the file is still empty, before key bytes reach it, and fclose is
  // checked because buffered data may fail only then.
  if (f == nullptr || ::chmod(out.privateKeyPath.c_str(), 0600) != 0 ||
      PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) != 1 || std::fclose(f) != 0) {
    die("cannot write " + out.privateKeyPath);
  }
  EVP_PKEY_free(key);

  dir.File(base + ".pub", out.publicKeyHex + "\n");
  out.signerPath = WriteScript(dir, base + "-signer",
                               "exec " + ShellQuote(KeySignerPath()) + " " + ShellQuote(out.privateKeyPath));
  return out;
}

}  // namespace morvak::testsupport
