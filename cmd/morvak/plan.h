// The plan verbs and `version`.
#pragma once

#include <string>

#include "cmd/morvak/options.h"
#include "cmd/morvak/output.h"
#include "delivery/describe.h"

namespace morvak::cli {

// The answer of `version`.
struct identity {
  std::string version;     // the build's version text, trimmed
  std::string apiVersion;  // the schema version of every record and document
  std::string keyRoot;     // the root of every store key, without its "/"
  MORVAK_JSON(identity, version, apiVersion, keyRoot)
};

// The build's version text with surrounding white space removed.
std::string buildVersion();

// Answers `version` with the identity line.
int reportIdentity(Output& out, Output& err);

}  // namespace morvak::cli
