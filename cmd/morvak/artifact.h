// `artifact verify`: proves that a provenance document describes exactly
// the build a TrustedArtifact record pins. Reads no store, verifies no
// signature, and reports the artifact's status without judging it.
#pragma once

#include <string>

#include "cmd/morvak/options.h"
#include "cmd/morvak/output.h"
#include "delivery/json/describe.h"

namespace morvak::cli {

// The answer of `artifact verify`.
struct artifactProof {
  std::string kind;
  std::string identity;
  std::string coordinate;
  std::string digest;
  std::string status;
  json::List<std::string> supportedSchemas;
  MORVAK_JSON(artifactProof, kind, identity, coordinate, digest, status, supportedSchemas)
};

// artifact verify <artifact> <provenance>; no options.
int artifactVerify(Words words, Output& out, Output& err);

}  // namespace morvak::cli
