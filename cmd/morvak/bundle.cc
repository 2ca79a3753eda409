#include "cmd/morvak/bundle.h"

#include <string>
#include <utility>

#include "cmd/morvak/conventions.h"
#include "cmd/morvak/misplaced.h"
#include "delivery/ledger/slots.h"
#include "delivery/records/record.h"
#include "delivery/records/trust.h"
#include "platform/format.h"
#include "platform/sha256.h"

namespace morvak::cli {

std::expected<delivery::TrustBundle, int> readTrustBundle(std::string_view path, Output& err,
                                                         const BundleRefusals& refusals) {
  const auto file = readFile(path, err, kRecordFile);
  if (!file) return std::unexpected(kExitRefused);
  const auto decoded = kRecordFile.Decode(*file);
  if (!decoded) {
    // The verb's own words after the file's kind, when it is another's.
    return std::unexpected(refuse(err, "%s" + std::string(refusals.undecodable),
                                  misplacedDocument(file->bytes, delivery::TrustBundle::kKind), decoded.error()));
  }
  const auto* bundle = delivery::recordAs<delivery::TrustBundle>(*decoded);
  if (bundle == nullptr) return std::unexpected(refuse(err, refusals.otherKind, kindOf(*decoded->record)));
  return *bundle;
}

std::expected<delivery::Verifier, int> bundleVerifier(std::string_view path, Output& err,
                                                      const BundleRefusals& refusals) {
  const auto bundle = readTrustBundle(path, err, refusals);
  if (!bundle) return std::unexpected(bundle.error());
  auto verifier = delivery::NewVerifier(*bundle);
  if (!verifier) return std::unexpected(refuse(err, refusals.noVerifier, verifier.error()));
  return std::move(*verifier);
}

std::string chainMovedFrom(const delivery::Store& store, const Context& ctx, std::string_view scope,
                           std::int64_t generation, std::string_view path) {
  StringOutput unsaid;  // a refusal of this read is not the verb's
  const auto given = readFile(path, unsaid, kRecordFile);
  if (!given) return {};
  const std::string givenIdentity = Sha256Hex(given->bytes);
  for (std::int64_t g = generation; g >= 0; --g) {
    const auto slot = delivery::ReadTransitionSlot(store, ctx, scope, g);
    if (!slot) return {};
    if (slot->spec.operation != "trust") continue;
    for (const delivery::RecordRef& ref : slot->spec.records) {
      if (ref.kind != delivery::TrustBundle::kKind) continue;
      if (ref.identity == givenIdentity) return {};
      return Sprintf(
          "the chain moved to another trust bundle at generation %d, whose trust transition names TrustBundle/%s, "
          "not the bundle given (%s)",
          g, ref.identity, givenIdentity);
    }
  }
  return {};
}

}  // namespace morvak::cli
