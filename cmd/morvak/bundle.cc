#include "cmd/morvak/bundle.h"

#include <utility>

#include "cmd/morvak/conventions.h"
#include "delivery/record.h"
#include "delivery/trust.h"

namespace morvak::cli {

std::expected<delivery::Verifier, int> bundleVerifier(std::string_view path, Output& err) {
  const auto file = readFile(path, err, kRecordFile);
  if (!file) return std::unexpected(kExitRefused);
  const auto decoded = kRecordFile.Decode(*file);
  if (!decoded) return std::unexpected(refuse(err, "decoding trust bundle: %v", decoded.error()));
  const auto* bundle = delivery::recordAs<delivery::TrustBundle>(*decoded);
  if (bundle == nullptr) return std::unexpected(refuse(err, "expected a TrustBundle, got %s", kindOf(*decoded->record)));
  auto verifier = delivery::NewVerifier(*bundle);
  if (!verifier) return std::unexpected(refuse(err, "building verifier: %v", verifier.error()));
  return std::move(*verifier);
}

}  // namespace morvak::cli
