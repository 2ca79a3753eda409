#include "cmd/morvak/opener.h"

#include <utility>

#include "cmd/morvak/conventions.h"
#include "delivery/trust.h"

namespace morvak::cli {

std::expected<delivery::Verifier, int> loadTrust(std::string_view path, Output& err) {
  const auto file = readFile(path, err, kRecordFile);
  if (!file) return std::unexpected(kExitRefused);
  const auto decoded = kRecordFile.Decode(*file);
  if (!decoded) return std::unexpected(refuse(err, "the trust bundle is not an admissible record: %v", decoded.error()));
  const auto* bundle = delivery::recordAs<delivery::TrustBundle>(*decoded);
  if (bundle == nullptr) return std::unexpected(refuse(err, "the trust bundle is a %s", kindOf(*decoded->record)));
  auto verifier = delivery::NewVerifier(*bundle);
  if (!verifier) return std::unexpected(refuse(err, "this trust bundle cannot verify anything: %v", verifier.error()));
  return std::move(*verifier);
}

}  // namespace morvak::cli
