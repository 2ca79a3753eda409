// `plan attest`: the custody signer's planner attestation over a compiled
// plan, checked against a trust bundle when one is named.
#pragma once

#include "cmd/morvak/options.h"
#include "cmd/morvak/output.h"

namespace morvak::cli {

int planAttest(Words words, Output& out, Output& err);

}  // namespace morvak::cli
