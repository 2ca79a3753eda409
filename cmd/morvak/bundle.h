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

// What the chain's trust says of generation, which the bundle at path
// (read into trust) does not prove, to go before the frozen scope's
// refusal. The bundle in force at a generation is the new bundle of the
// TrustTransition of the latest `trust` generation at or before it, which
// that generation lists too. When it is another than the bundle given and
// no later `trust` generation moves to the bundle given: "the chain moved
// to another trust bundle at generation N, whose trust transition names
// TrustBundle/X, not the bundle given (Y); verify with the bundle the chain
// names: ". Else, when the generation's transition or snapshot is attested
// only in an epoch the bundle given revokes, that, with the fix. Empty
// otherwise, and when a read fails: it only explains a refusal already
// made, so it reads nothing else.
std::string trustClause(const delivery::Store& store, const Context& ctx, std::string_view scope,
                        std::int64_t generation, const delivery::Verifier& trust, std::string_view path);

}  // namespace morvak::cli
