/*
 * Carries out the plan verbs, which compile a policy and an input into a plan, re-encode a plan
 * record or render it, and reports the program's identity. Each verb checks its words first, then
 * reads, decodes and works, and writes its answer only when every step has succeeded. The helpers
 * that return an optional write the refusal themselves, so on an empty result a caller returns
 * kExitRefused and writes nothing more. Wrong words end in a usage exit instead.
 */
#include "cmd/morvak/plan.h"

#include <optional>
#include <utility>

#include "cmd/morvak/conventions.h"
#include "cmd/morvak/dispatch.h"
#include "cmd/morvak/misplaced.h"
#include "delivery/compiler/compiler.h"
#include "delivery/compiler/plan.h"
#include "delivery/compiler/render.h"
#include "delivery/declarations/artifacts.h"
#include "delivery/declarations/policy.h"
#include "delivery/records/key.h"
#include "delivery/records/limits.h"
#include "delivery/records/record.h"
#include "delivery/records/validate.h"
#include "delivery/records/verifier.h"

#ifndef MORVAK_VERSION
#error "the build passes MORVAK_VERSION, the text of the version file"
#endif

namespace morvak::cli {

// Trims white space at both ends and keeps any inside. For " 1.2\n" the first kept index is 1 and
// the last is 3, so substr(1, 3) gives "1.2".
std::string buildVersion() {
  std::string_view v = MORVAK_VERSION;
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = v.find_first_not_of(kSpace);
  // A text of blanks only has no first index; without this return substr would be called with npos
  // and throw.
  if (first == std::string_view::npos) return "";
  v = v.substr(first, v.find_last_not_of(kSpace) - first + 1);
  return std::string(v);
}

namespace {

constexpr std::int64_t kViewLimit = 1048576;

// The plan record that verify and render name, decoded; nothing after a
// refusal, which gives kExitRefused.
std::optional<delivery::DecodedRecord> readPlan(const std::string& path, Output& err) {
  // The path is read, decoded and then tested for its kind, and the first step that fails writes
  // the one refusal.
  const auto file = readFile(path, err, kRecordFile);
  if (!file) return std::nullopt;
  auto decoded = kRecordFile.Decode(*file);
  if (!decoded) {
    refuse(err, "%sthis is not an admissible record: %v", misplacedDocument(file->bytes, delivery::Plan::kKind),
           decoded.error());
    return std::nullopt;
  }
  // Decoding also admits records of other kinds, so the kind is tested here; the callers rely on
  // it and use their own recordAs result without a null test.
  if (delivery::recordAs<delivery::Plan>(*decoded) == nullptr) {
    refuse(err, "this is a %s, not a delivery plan", kindOf(*decoded->record));
    return std::nullopt;
  }
  return *std::move(decoded);
}

}  // namespace

// Needs at least three words, which the caller must have checked: words[1] is the policy and
// words[2] the compile input, and both come back decoded.
std::optional<compileDocuments> readCompileDocuments(const std::vector<std::string>& words, Output& err) {
  const auto policyFile = readFile(words[1], err, kPolicyFile);
  if (!policyFile) return std::nullopt;
  auto policy = kPolicyFile.Decode(*policyFile);
  if (!policy) {
    refuse(err, "%sthe active policy is not admissible: %v",
           misplacedDocument(policyFile->bytes, delivery::Policy::kKind), policy.error());
    return std::nullopt;
  }
  const auto inputFile = readFile(words[2], err, kCompileInputFile);
  if (!inputFile) return std::nullopt;
  auto input = kCompileInputFile.Decode(*inputFile);
  if (!input) {
    refuse(err, "%sthe compile input is not admissible: %v",
           misplacedDocument(inputFile->bytes, delivery::CompileInput::kKind), input.error());
    return std::nullopt;
  }
  // The first word's file is only checked, and nothing of it goes into the result. Coming last, it
  // is reported only when the policy and the input are both admissible.
  if (!checkFile(words[0], err)) return std::nullopt;
  return compileDocuments{*std::move(policy), *std::move(input)};
}

// Building is tried first, and the engine text is examined only after a failure, to choose the
// message. The registry is moved into the attempt, so it cannot be used for another.
std::optional<delivery::Compiler> buildCompiler(std::string_view engine, delivery::TrustedArtifactRegistry registry,
                                                const delivery::Policy& policy, Output& err) {
  auto compiler = delivery::NewCompiler(engine, std::move(registry), policy);
  if (compiler) return *std::move(compiler);
  // An all-zero engine gets its own message, then a text that is no digest at all; when neither
  // applies, the message leaves the engine out and gives only the cause.
  if (delivery::isZeroDigest(engine)) {
    refuse(err,
           "--engine %q is the all-zero digest, which names no engine and is refused; give the engine's own bare "
           "digest: the compiler cannot be built from this policy: %v",
           engine, compiler.error());
  } else if (!delivery::validateDigest("delivery engine", engine)) {
    refuse(err, "--engine %q is not the engine's bare digest: the compiler cannot be built from this policy: %v",
           engine, compiler.error());
  } else {
    refuse(err, "the compiler cannot be built from this policy: %v", compiler.error());
  }
  return std::nullopt;
}

int planCompile(Words words, Output& out, Output& err) {
  std::string engine;
  OptionSet set("plan compile");
  set.Text("engine", &engine, "DIGEST", "the delivery engine identity this compilation is attributed to");
  const auto positional = set.Parse(words, err);
  if (!positional) return kExitUsage;
  // The count is tested before --engine, so a line wrong in both ways gets the usage of the verb.
  if (positional->size() != 3) return verbUsage(err, "plan", "compile");
  // "--engine=" parses well but leaves the text empty, so it is refused here like a missing
  // option, before any file is read.
  if (engine.empty()) {
    say(err,
        "REFUSING: --engine names the compiler build this plan is attributed to; a plan that cannot say what "
        "compiled it cannot be reproduced\n");
    return kExitUsage;
  }
  const auto documents = readCompileDocuments(*positional, err);
  if (!documents) return kExitRefused;
  // Both references point into documents, which has to live until the compilation is done.
  const delivery::Policy& policy = documents->policy;
  const delivery::CompileInput& input = documents->input;

  // No store here to resolve anchors from: only a policy that anchors no
  // trusted artifact gets a registry, the empty one.
  const delivery::Verifier empty;
  const delivery::AttestationsByIdentity noAttestations;
  auto registry = delivery::BuildTrustedArtifactRegistry(empty, json::List<delivery::TrustedArtifact>::Empty(),
                                                         &noAttestations, policy);
  if (!registry) {
    return refuse(err, "this command cannot resolve the active policy's trusted artifact registry: %v",
                  registry.error());
  }
  const auto compiler = buildCompiler(engine, *std::move(registry), policy, err);
  if (!compiler) return kExitRefused;
  const auto result = compiler->Compile(input);
  if (!result) return refuse(err, kNotCompiledFormat, result.error());

  // The answer is filled only from a successful result; the stage count is the size of the plan's
  // stage list.
  compiled answer;
  answer.identity = result->identity;
  answer.writebackIdentity = result->writebackIdentity;
  answer.stages = static_cast<std::int64_t>(result->plan.spec.stages.size());
  answer.canonical = result->canonical;
  return emit(out, err, answer);
}

// The bytes in the answer come from encoding the decoded plan again, not from the file, while the
// identity is the one found in decoding.
int planVerify(Words words, Output& out, Output& err) {
  if (words.size() != 1) return verbUsage(err, "plan", "verify");
  const auto decoded = readPlan(words[0], err);
  if (!decoded) return kExitRefused;
  // Not null, since readPlan has tested the kind. It points into decoded, which must stay alive as
  // long as the plan is used.
  const auto* plan = delivery::recordAs<delivery::Plan>(*decoded);
  const auto encoded = delivery::EncodeRecord(plan);
  if (!encoded) return refuse(err, "re-encoding the plan: %v", encoded.error());
  return emit(out, err, inspected{kindOf(*plan), decoded->identity, encoded->bytes});
}

// The whole view is made before anything is written, so a refused rendering leaves the output
// stream empty. It goes out through writeExact as text, not through emit like the other answers.
int planRender(Words words, Output& out, Output& err) {
  if (words.size() != 1) return verbUsage(err, "plan", "render");
  const auto decoded = readPlan(words[0], err);
  if (!decoded) return kExitRefused;
  const auto* plan = delivery::recordAs<delivery::Plan>(*decoded);
  const auto view = delivery::RenderMarkdown(decoded->identity, kViewLimit, *plan);
  if (!view) return refuse(err, "rendering the plan: %v", view.error());
  return writeExact(out, err, *view);
}

int reportIdentity(Output& out, Output& err) {
  std::string_view root = delivery::kKeyRoot;
  // Drops a single slash at the end, so "a/b/" would be reported as "a/b"; a root without one is
  // reported unchanged.
  if (root.ends_with('/')) root.remove_suffix(1);
  return emit(out, err, identity{buildVersion(), delivery::kSchemaVersion, std::string(root)});
}

}  // namespace morvak::cli
