// What the verbs that read a local store or take one trust bundle as their
// trust share: the trust loader. Each step writes its own refusal to err and
// hands back the exit code, so a calling verb only returns it.
#pragma once

#include <expected>
#include <string_view>

#include "cmd/morvak/output.h"
#include "delivery/verifier.h"

namespace morvak::cli {

// The verifier of the trust bundle file at path. The bundle's own
// attestations are neither required nor looked for, and its scope is
// compared with nothing: whoever names the file chooses the trust. On
// failure, a refusal on err and kExitRefused.
std::expected<delivery::Verifier, int> loadTrust(std::string_view path, Output& err);

}  // namespace morvak::cli
