// `genesis import`: the reviewed, fail-closed genesis import. It reads the
// candidate, its attestations and the records the candidate names, builds
// the verifier and the custody signer (which sees only the minimal signer
// environment), opens the local or the S3 backend named by --backend, and
// hands everything to ImportGenesis; the answer names the scope and the
// stored candidate, transition and checkpoint.
#pragma once

#include <string>

#include "cmd/morvak/environment.h"
#include "cmd/morvak/options.h"
#include "cmd/morvak/output.h"
#include "delivery/json/describe.h"

namespace morvak::cli {

// The answer: the scope and the bare identities of what the import stored.
struct genesisResult {
  std::string scope;
  std::string candidate;
  std::string transition;
  std::string checkpoint;
  MORVAK_JSON(genesisResult, scope, candidate, transition, checkpoint)
};

// The S3 credentials are read from invocation's environment and reach no
// message and no child.
int genesisImport(Words words, Invocation& invocation, Output& out, Output& err);

}  // namespace morvak::cli
