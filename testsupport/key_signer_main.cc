// A custody signer that holds a real private key, for tests and the worked
// example: `morvak-key-signer KEYFILE`, where KEYFILE is an Ed25519 private
// key in PEM (what `openssl genpkey -algorithm ed25519` writes). Reads one
// line of lowercase hexadecimal from standard input (nothing after its line
// feed), signs the decoded bytes with that key and prints the signature as
// lowercase hexadecimal and a line feed, exit 0.
//
// Anything else (no key file, a key that is not Ed25519, a malformed input):
// a message on standard error and exit 2. Only OpenSSL is used, so the
// program shares no code with what it serves.
//
// The signing verbs start their signer with no arguments: name a small
// script that runs this program with the key file, e.g.
//   #!/bin/sh
//   exec morvak-key-signer /path/to/trust-root.pem
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "testsupport/signer_io.h"

namespace {

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "key signer: %s\n", message.c_str());
  std::exit(2);
}

std::string ReadStdinOrDie() {
  std::string data;
  if (!morvak::testsupport::ReadAllStdin(data)) Die(std::string("cannot read standard input: ") + std::strerror(errno));
  return data;
}

int LowerHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> DecodeLowerHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = LowerHexValue(hex[i]);
    const int lo = LowerHexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

std::string EncodeLowerHex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xF]);
  }
  return out;
}

EVP_PKEY* LoadKey(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) Die(std::string("cannot open key file ") + path + ": " + std::strerror(errno));
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (key == nullptr) Die(std::string(path) + " holds no PEM private key");
  if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    Die(std::string(path) + " does not hold an Ed25519 private key");
  }
  return key;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) Die("usage: morvak-key-signer KEYFILE");
  // The key first: a signer without its key must not look like one that
  // was merely handed a bad input.
  EVP_PKEY* key = LoadKey(argv[1]);

  const std::string input = ReadStdinOrDie();
  if (input.empty() || input.back() != '\n') Die("input does not end with one line feed");
  const auto message = DecodeLowerHex(std::string_view(input).substr(0, input.size() - 1));
  if (!message) Die("input is not one line of lowercase hexadecimal");

  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  std::size_t sigLen = sizeof sig;
  // Pure Ed25519: no digest, no context.
  const bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestSign(ctx, sig, &sigLen, reinterpret_cast<const unsigned char*>(message->data()),
                                 message->size()) == 1 &&
                  sigLen == sizeof sig;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) Die("Ed25519 signing failed");
  morvak::testsupport::WriteAll(1, EncodeLowerHex(sig, sigLen) + "\n");
  return 0;
}
