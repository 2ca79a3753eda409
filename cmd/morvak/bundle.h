// A trust bundle file a verb takes as its trust, read into the verifier it
// stands for. Its own attestations are neither required nor looked for;
// what to compare its scope and keys with is the verb's choice.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "cmd/morvak/output.h"
#include "delivery/ledger/store.h"
#include "delivery/records/trust.h"
#include "delivery/records/verifier.h"
#include "platform/context.h"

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

// The trust bundle file at path. On failure, a refusal on err (the file
// reader's own, or refusals' undecodable or otherKind) and kExitRefused.
std::expected<delivery::TrustBundle, int> readTrustBundle(std::string_view path, Output& err,
                                                         const BundleRefusals& refusals = kBundleOptionRefusals);

// The verifier of the bundle file at path. On failure, a refusal on err
// (the file reader's own, or one of refusals) and kExitRefused.
std::expected<delivery::Verifier, int> bundleVerifier(std::string_view path, Output& err,
                                                      const BundleRefusals& refusals = kBundleOptionRefusals);

// Where the chain went when the latest `trust` generation of scope at or
// before generation names a bundle other than the file at path: "the chain
// moved to another trust bundle at generation N, whose trust transition
// names TrustBundle/X, not the bundle given (Y)". Empty when it names that
// bundle, when no generation moved the trust, or when a read fails: it only
// explains a refusal already made, so it reads nothing else.
std::string chainMovedFrom(const delivery::Store& store, const Context& ctx, std::string_view scope,
                           std::int64_t generation, std::string_view path);

}  // namespace morvak::cli
