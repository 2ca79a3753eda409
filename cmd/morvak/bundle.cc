#include "cmd/morvak/bundle.h"

#include <utility>

#include "cmd/morvak/conventions.h"
#include "delivery/records/record.h"
#include "delivery/records/trust.h"

namespace morvak::cli {

std::expected<delivery::Verifier, int> bundleVerifier(std::string_view path, Output& err,
                                                      const BundleRefusals& refusals) {
  const auto file = readFile(path, err, kRecordFile);
  if (!file) return std::unexpected(kExitRefused);
  const auto decoded = kRecordFile.Decode(*file);
  if (!decoded) return std::unexpected(refuse(err, refusals.undecodable, decoded.error()));
  const auto* bundle = delivery::recordAs<delivery::TrustBundle>(*decoded);
  if (bundle == nullptr) return std::unexpected(refuse(err, refusals.otherKind, kindOf(*decoded->record)));
  auto verifier = delivery::NewVerifier(*bundle);
  if (!verifier) return std::unexpected(refuse(err, refusals.noVerifier, verifier.error()));
  return std::move(*verifier);
}

}  // namespace morvak::cli
