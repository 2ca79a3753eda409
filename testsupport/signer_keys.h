// Ed25519 keys on disk for the real-key custody signer (morvak-key-signer):
// made at run time with OpenSSL, so no private key of the tests is kept in
// the repository. Helpers abort the test binary on failure: a key that
// cannot be written proves nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "testsupport/temp_dir.h"

namespace morvak::testsupport {

// The files of one key, all under the directory they were written to.
struct SignerKey {
  std::string privateKeyPath;  // PEM (PKCS#8), mode 0600
  std::string publicKeyPath;   // the raw public key as 64 lowercase hex characters and a line feed
  std::string publicKeyHex;    // the same 64 characters, as OpenSSL reports the key
  std::string signerPath;      // an executable script running morvak-key-signer with privateKeyPath
};

// Writes <name>.pem, <name>.pub and <name>-signer under dir. Without a seed
// the key is fresh; with one (32 bytes) it is the key of that seed.
SignerKey WriteSignerKey(const TempDir& dir, std::string_view name,
                         std::optional<std::string_view> seed = std::nullopt);

// The path of the real-key custody signer program built with the tests.
std::string KeySignerPath();

// Writes an executable /bin/sh script at dir/rel whose body is `body`.
std::string WriteScript(const TempDir& dir, std::string_view rel, std::string_view body);

// body with single quotes around it, for a /bin/sh script.
std::string ShellQuote(std::string_view body);

// A custody signer that first writes down what it can read of the process
// that started it (the verb), then signs with key: what a signer of the
// same user could take from the verb.
struct SpySigner {
  std::string path;         // the executable script, dir/rel
  std::string command;      // dir/rel.cmdline: the verb's command line, NULs as blanks
  std::string environment;  // dir/rel.environ: the verb's environment, one entry a line, or why it is unreadable
};
SpySigner WriteSpySigner(const TempDir& dir, std::string_view rel, const SignerKey& key);

}  // namespace morvak::testsupport
