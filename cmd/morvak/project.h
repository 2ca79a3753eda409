// The project verbs: `project inspect` reports what a repository's .morvak/
// declares; `project verify` binds that declaration to an operator-held
// installation and the policy it activated. Both only read files.
#pragma once

#include <cstdint>
#include <string>

#include "cmd/morvak/options.h"
#include "cmd/morvak/output.h"
#include "delivery/json/describe.h"

namespace morvak::cli {

// The answer of `project inspect`.
struct declared {
  std::string repository;
  std::string ref;
  std::string scope;
  json::List<std::string> documents;  // repository-relative, in reading order
  std::string catalogIdentity;
  std::int64_t components = 0;
  bool lock = false;
  std::int64_t pins = 0;
  MORVAK_JSON(declared, repository, ref, scope, documents, catalogIdentity, components, lock, pins)
};

// The answer of `project verify`.
struct confirmed {
  std::string repository;
  std::string ref;
  std::string scope;
  std::string catalogIdentity;
  std::string policy;  // the policy's content identity
  std::int64_t pins = 0;
  MORVAK_JSON(confirmed, repository, ref, scope, catalogIdentity, policy, pins)
};

// project inspect [--root DIR]
int projectInspect(Words words, Output& out, Output& err);
// project verify [--root DIR] --installation FILE --policy FILE
int projectVerify(Words words, Output& out, Output& err);

}  // namespace morvak::cli
