// `plan check`: one advisory check of a reviewed change against a prior
// state in a local store, with plan and check attested as planner through
// the custody signer and stored beside their attestations.
#pragma once

#include "cmd/morvak/options.h"
#include "cmd/morvak/output.h"

namespace morvak::cli {

int planCheck(Words words, Output& out, Output& err);

}  // namespace morvak::cli
