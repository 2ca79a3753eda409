// Stand-in custody signer for tests. Reads one line of lowercase hexadecimal
// from standard input (and nothing after its line feed), signs the decoded
// bytes with Ed25519 and prints the signature as lowercase hexadecimal and a
// line feed. The 32-byte seed is given as 64 hex characters, in the file
// named by `--seed-file PATH` or else in MORVAK_TEST_SIGNER_SEED.
//
// MORVAK_TEST_SIGNER_MODE selects a behaviour:
//   ok (or unset)  the signature, lowercase, and a line feed
//   upper          the signature in uppercase
//   padded         the signature between blanks, tabs and empty lines
//   short          only the first 63 bytes of the signature
//   long           the signature and one more byte
//   odd            the signature less its last hex digit
//   nonhex         128 characters, the last one not hexadecimal
//   trailing       the signature line followed by a second line
//   empty          prints nothing, exits 0
//   fail           "test signer: refusing to sign" on standard error, exits 3
//   bigerr         MORVAK_TEST_SIGNER_ERR_BYTES (default 100000) bytes on
//                  standard error, byte i being kErrPattern[i % 37], exits 3
//   errflood       "e" characters on standard error until it is ended
//   signal         kills itself with SIGKILL once it has read its input
//   noread         closes standard input unread, a message on standard
//                  error, exits 4
//   echo-env       prints its environment, one entry per line, exits 0
//   echo-input     copies standard input to standard output unchanged
//   flood          the signature line, then 256 MiB of "0" characters,
//                  exits 0
//   linger         "test signer: lingering child PID" on standard error,
//                  then the signature as in ok, and exits 0, while a child
//                  it started keeps both outputs open and waits (a minute
//                  past the tests' wait limit at most, so a signer call
//                  that waited for it fails that bound in minutes and
//                  leaves nothing behind for long)
// A malformed input, a missing or bad seed, or an unknown mode: a message on
// standard error and exit 2. Only OpenSSL is used, so the program shares no
// code with what it tests.
#include <openssl/evp.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "testsupport/processes.h"
#include "testsupport/signer_io.h"

extern char** environ;

namespace {

constexpr char kErrPattern[] = "0123456789abcdefghijklmnopqrstuvwxyz\n";

[[noreturn]] void Die(int code, const std::string& message) {
  std::fprintf(stderr, "test signer: %s\n", message.c_str());
  std::exit(code);
}

std::string ReadStdinOrDie() {
  std::string data;
  if (!morvak::testsupport::ReadAllStdin(data)) Die(2, std::string("cannot read standard input: ") + std::strerror(errno));
  return data;
}

int HexValue(char c, bool lower_only) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (!lower_only && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> DecodeHex(std::string_view hex, bool lower_only) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexValue(hex[i], lower_only);
    const int lo = HexValue(hex[i + 1], lower_only);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

std::string EncodeHex(std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

std::string Trim(std::string s) {
  const char* ws = " \t\r\n";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

std::string LoadSeed(int argc, char** argv) {
  std::string hex;
  if (argc == 3 && std::string_view(argv[1]) == "--seed-file") {
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) Die(2, std::string("cannot read seed file ") + argv[2]);
    hex.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    hex = Trim(hex);
  } else if (argc != 1) {
    Die(2, "usage: morvak-test-signer [--seed-file PATH]");
  } else {
    const char* env = std::getenv("MORVAK_TEST_SIGNER_SEED");
    if (env == nullptr) Die(2, "no seed: set MORVAK_TEST_SIGNER_SEED or pass --seed-file");
    hex = env;
  }
  auto seed = DecodeHex(hex, false);
  if (!seed || seed->size() != 32) Die(2, "the seed is not 32 bytes of hexadecimal");
  return *seed;
}

std::string Sign(const std::string& seed, const std::string& message) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  if (key == nullptr) Die(2, "cannot load the Ed25519 seed");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  std::size_t sig_len = sizeof sig;
  const bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestSign(ctx, sig, &sig_len,
                                 reinterpret_cast<const unsigned char*>(message.data()),
                                 message.size()) == 1 &&
                  sig_len == 64;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) Die(2, "Ed25519 signing failed");
  return std::string(reinterpret_cast<const char*>(sig), sig_len);
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode_env = std::getenv("MORVAK_TEST_SIGNER_MODE");
  const std::string mode = mode_env != nullptr ? mode_env : "ok";

  if (mode == "echo-env") {
    for (char** e = environ; *e != nullptr; ++e) {
      morvak::testsupport::WriteAll(1, *e);
      morvak::testsupport::WriteAll(1, "\n");
    }
    return 0;
  }
  if (mode == "noread") {
    ::close(0);
    Die(4, "closed standard input unread");
  }

  const std::string input = ReadStdinOrDie();
  if (mode == "echo-input") {
    morvak::testsupport::WriteAll(1, input);
    return 0;
  }
  if (mode == "fail") {
    morvak::testsupport::WriteAll(2, "test signer: refusing to sign\n");
    return 3;
  }
  if (mode == "bigerr") {
    const char* count_env = std::getenv("MORVAK_TEST_SIGNER_ERR_BYTES");
    const std::size_t count = count_env != nullptr ? std::strtoull(count_env, nullptr, 10) : 100000;
    std::string err(count, '\0');
    for (std::size_t i = 0; i < count; ++i) err[i] = kErrPattern[i % (sizeof kErrPattern - 1)];
    morvak::testsupport::WriteAll(2, err);
    return 3;
  }
  if (mode == "errflood") {
    const std::string es(64 * 1024, 'e');
    for (;;) morvak::testsupport::WriteAll(2, es);
  }
  if (mode == "signal") {
    ::raise(SIGKILL);
    return 2;
  }
  if (mode == "empty") return 0;
  if (mode == "linger") {
    const pid_t child = ::fork();
    if (child < 0) Die(2, std::string("cannot fork: ") + std::strerror(errno));
    if (child == 0) {
      ::alarm(static_cast<unsigned>(morvak::testsupport::kLingerLimit.count()));
      for (;;) ::pause();
    }
    morvak::testsupport::WriteAll(2, "test signer: lingering child " + std::to_string(child) + "\n");
  }

  // The protocol: lowercase hexadecimal, one line feed, end of input.
  if (input.empty() || input.back() != '\n') Die(2, "input does not end with one line feed");
  const auto message = DecodeHex(std::string_view(input).substr(0, input.size() - 1), true);
  if (!message) Die(2, "input is not one line of lowercase hexadecimal");

  const std::string sig = Sign(LoadSeed(argc, argv), *message);
  const std::string hex = EncodeHex(sig, false);
  std::string out;
  if (mode == "ok" || mode == "linger") {
    out = hex + "\n";
  } else if (mode == "upper") {
    out = EncodeHex(sig, true) + "\n";
  } else if (mode == "padded") {
    out = " \t\n" + hex + "\n\n \t\n";
  } else if (mode == "short") {
    out = hex.substr(0, 126) + "\n";
  } else if (mode == "long") {
    out = hex + "00\n";
  } else if (mode == "odd") {
    out = hex.substr(0, 127) + "\n";
  } else if (mode == "nonhex") {
    out = hex.substr(0, 127) + "g\n";
  } else if (mode == "trailing") {
    out = hex + "\nmore\n";
  } else if (mode == "flood") {
    morvak::testsupport::WriteAll(1, hex + "\n");
    const std::string zeros(1024 * 1024, '0');
    for (int i = 0; i < 256; ++i) morvak::testsupport::WriteAll(1, zeros);
    return 0;
  } else {
    Die(2, "unknown MORVAK_TEST_SIGNER_MODE " + mode);
  }
  morvak::testsupport::WriteAll(1, out);
  return 0;
}
