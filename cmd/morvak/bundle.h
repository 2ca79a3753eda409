// The trust bundle a signing or checking verb names with --bundle, read into
// the verifier it stands for. Its own attestations are neither required nor
// looked for; what to compare its scope and keys with is the verb's choice.
#pragma once

#include <expected>
#include <string_view>

#include "cmd/morvak/output.h"
#include "delivery/verifier.h"

namespace morvak::cli {

// The verifier of the bundle file at path. On failure, a refusal on err
// ("decoding trust bundle: %v", "expected a TrustBundle, got %s", "building
// verifier: %v", or the file reader's own) and kExitRefused.
std::expected<delivery::Verifier, int> bundleVerifier(std::string_view path, Output& err);

}  // namespace morvak::cli
