// The plan verbs that work on files alone (compile, verify, render) and
// `version`. None opens a store, starts the custody signer or signs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/morvak/conventions.h"
#include "cmd/morvak/options.h"
#include "cmd/morvak/output.h"
#include "delivery/compiler/compiler.h"
#include "delivery/compiler/plan.h"
#include "delivery/declarations/policy.h"
#include "delivery/json/describe.h"

namespace morvak::cli {

// The answer of `version`.
struct identity {
  std::string version;     // the build's version text, trimmed
  std::string apiVersion;  // the schema version of every record and document
  std::string keyRoot;     // the root of every store key, without its "/"
  MORVAK_JSON(identity, version, apiVersion, keyRoot)
};

// The answer of `plan compile`.
struct compiled {
  std::string identity;
  std::string writebackIdentity;  // "" when the plan carries no patch
  std::int64_t stages = 0;
  std::string canonical;  // the plan record's canonical bytes, as text
  MORVAK_JSON(compiled, identity, writebackIdentity, stages, canonical)
};

// The documents a compile reads.
struct compileDocuments {
  delivery::Policy policy;
  delivery::CompileInput input;
};

// The refusal of a change the compiler refuses, its message the cause: plan
// compile and plan check write the same line for the same change.
inline constexpr std::string_view kNotCompiledFormat = "this change does not compile to an admissible plan: %v";

// The words <catalog> <policy> <input> read in the order policy, input,
// catalog, so that with several bad documents the policy is named. The
// input carries the base and head catalogs: the catalog file need only be
// readable, so it is opened and not read. Nothing after a refusal on err,
// which gives kExitRefused.
std::optional<compileDocuments> readCompileDocuments(const std::vector<std::string>& words, Output& err);

// NewCompiler for the verbs that take --engine; nothing after a refusal on
// err, which gives kExitRefused. An engine that is no bare digest is named
// as the fault before the compiler's own words.
std::optional<delivery::Compiler> buildCompiler(std::string_view engine, delivery::TrustedArtifactRegistry registry,
                                                const delivery::Policy& policy, Output& err);

// plan compile --engine DIGEST <catalog> <policy> <input>
int planCompile(Words words, Output& out, Output& err);
// plan verify <plan>; no options.
int planVerify(Words words, Output& out, Output& err);
// plan render <plan>; no options. Writes the Markdown view as it is.
int planRender(Words words, Output& out, Output& err);

// The build's version text with surrounding white space removed.
std::string buildVersion();

// Answers `version` with the identity line.
int reportIdentity(Output& out, Output& err);

}  // namespace morvak::cli
