#include "cmd/morvak/bundle.h"

#include <string>
#include <utility>

#include "cmd/morvak/conventions.h"
#include "cmd/morvak/misplaced.h"
#include "delivery/records/record.h"
#include "delivery/records/trust.h"

namespace morvak::cli {

std::expected<delivery::Verifier, int> bundleVerifier(std::string_view path, Output& err,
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
  auto verifier = delivery::NewVerifier(*bundle);
  if (!verifier) return std::unexpected(refuse(err, refusals.noVerifier, verifier.error()));
  return std::move(*verifier);
}

}  // namespace morvak::cli
