// A trust bundle file a verb takes as its trust, read into the verifier it
// stands for. Its own attestations are neither required nor looked for;
// what to compare its scope and keys with is the verb's choice.
#pragma once

#include <expected>
#include <string_view>

#include "cmd/morvak/output.h"
#include "delivery/records/verifier.h"

namespace morvak::cli {

// The refusals of the three steps, which differ by verb: the bytes are no
// admissible record (%v the cause), the record is of another kind (%s its
// kind), the bundle yields no verifier (%v the cause).
struct BundleRefusals {
  std::string_view undecodable;
  std::string_view otherKind;
  std::string_view noVerifier;
};

// The words of the verbs that name their bundle with --bundle.
inline constexpr BundleRefusals kBundleOptionRefusals{"decoding trust bundle: %v", "expected a TrustBundle, got %s",
                                                      "building verifier: %v"};

// The verifier of the bundle file at path. On failure, a refusal on err
// (the file reader's own, or one of refusals) and kExitRefused.
std::expected<delivery::Verifier, int> bundleVerifier(std::string_view path, Output& err,
                                                      const BundleRefusals& refusals = kBundleOptionRefusals);

}  // namespace morvak::cli
