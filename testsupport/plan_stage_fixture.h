// A compiler and catalog pieces for the tests of stage derivation,
// coordinates and effect checks. The compiler's tables are filled directly;
// every stage made here keeps within its action's rules, so the stage policy
// checks pass it. Header-only and free of GoogleTest.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "delivery/compiler/compiler.h"
#include "delivery/declarations/policy.h"
#include "delivery/declarations/version.h"
#include "delivery/records/limits.h"
#include "testsupport/catalog_fixture.h"

namespace morvak::delivery::fixture {

// Digests of executors and images carry the "sha256:" prefix; the artifact ids below are the bare
// 64 hex characters and the commit is 40. The fill characters differ among the prefixed digests,
// so a swapped executor or image shows up in a comparison.
inline const std::string kBuildExecutor = "sha256:" + std::string(64, 'b');
inline const std::string kDeployExecutor = "sha256:" + std::string(64, 'd');
inline const std::string kBuildArtifact = std::string(64, '1');
inline const std::string kDeployArtifact = std::string(64, '2');
inline const std::string kHeadCommit = std::string(40, 'c');
inline const std::string kImageDigest = "sha256:" + std::string(64, 'a');

// Four strings and then two bools go by position, so the compiler accepts swapped arguments
// without complaint. The order is name, type, binding, role, required, immutable.
inline FieldPolicy field(std::string name, std::string type, std::string binding, std::string role, bool required,
                         bool immutable) {
  FieldPolicy f;
  f.name = std::move(name);
  f.type = std::move(type);
  f.binding = std::move(binding);
  f.role = std::move(role);
  f.required = required;
  f.immutable = immutable;
  return f;
}

// The expected value comes from one of the stage's own inputs: the expectation names that input
// and leaves its literal value empty. literalProof fills the same two places the other way round.
inline EffectProof inputProof(std::string effectKind, std::string observer, std::string kind, std::string type,
                              std::string input) {
  return EffectProof{std::move(effectKind), std::move(observer), std::move(kind),
                     ProofExpectation{"input", std::move(type), "", std::move(input)}};
}

inline EffectProof literalProof(std::string effectKind, std::string observer, std::string kind, std::string type,
                                std::string value) {
  return EffectProof{std::move(effectKind), std::move(observer), std::move(kind),
                     ProofExpectation{"literal", std::move(type), std::move(value), ""}};
}

// "build" cannot mutate: it takes the head commit and yields an image
// digest (the artifact slot) and notes. "deploy" mutates resources under db,
// dbx and oci:registry.example, takes a plan-bound image and the proposed
// coordinate, and its effects are observed by "registry" and "forge".
inline ActionPolicy buildAction() {
  ActionPolicy a;
  a.id = "build";
  a.componentTypes = json::List<std::string>{"service", "job"};
  a.provider = "ci";
  a.executor = kBuildExecutor;
  a.credentialClass = "builder";
  a.inputs = json::List<FieldPolicy>{field("source", "git-object", "subject-head", "source", true, true)};
  // The optional notes come before the required image, so a reader of these outputs finds the
  // artifact slot by its name or role and not by its position.
  a.outputs = json::List<FieldPolicy>{field("notes", "string", "provider", "value", false, false),
                                      field("image", "digest", "provider", "artifact", true, true)};
  a.permissions = json::List<PermissionGrant>{PermissionGrant{"ci:cache", json::List<std::string>{"read", "get"}}};
  // Empty() gives a list that is present with no elements, whereas a default-constructed
  // json::List is null. Lists without entries are therefore set explicitly here.
  a.effectKinds = json::List<std::string>::Empty();
  a.effectPredicates = json::List<EffectProof>::Empty();
  a.effectProofs = json::List<EffectProof>::Empty();
  a.resourcePrefixes = json::List<std::string>::Empty();
  a.secretPrefixes = json::List<std::string>::Empty();
  a.lockPrefixes = json::List<std::string>{"lock"};
  a.observerIds = json::List<std::string>{"forge"};
  a.retryClass = "standard";
  a.timeoutSeconds = 60;
  return a;
}

inline ActionPolicy deployAction() {
  ActionPolicy a;
  a.id = "deploy";
  a.componentTypes = json::List<std::string>{"service"};
  a.provider = "kube";
  a.executor = kDeployExecutor;
  a.credentialClass = "deployer";
  // Both inputs are required, but their values have different origins: deployStage supplies image
  // itself, while version is bound to the coordinate and is not among the inputs that deployStage
  // writes.
  a.inputs = json::List<FieldPolicy>{field("image", "digest", "plan", "artifact", true, true),
                                     field("version", "semver", "coordinate", "coordinate", true, true)};
  a.outputs = json::List<FieldPolicy>{field("release", "digest", "provider", "evidence", true, true)};
  a.permissions =
      json::List<PermissionGrant>{PermissionGrant{"kube:prod", json::List<std::string>{"update", "get"}},
                                  PermissionGrant{"db", json::List<std::string>{"write"}}};
  // Each kind listed here has one entry in effectProofs, and update also has a predicate with the
  // same content as its proof. The observer, check kind and type named in a proof match a check
  // that stageCompiler gives that observer, so change the two together.
  a.effectKinds = json::List<std::string>{"update", "create"};
  a.effectPredicates = json::List<EffectProof>{inputProof("update", "registry", "manifest", "digest", "image")};
  a.effectProofs = json::List<EffectProof>{inputProof("update", "registry", "manifest", "digest", "image"),
                                           literalProof("create", "forge", "status", "string", "success")};
  // As plain text "db" is also the start of "dbx". A resource such as dbx/t begins with both
  // strings, but compared by whole path segments it lies under dbx alone.
  a.resourcePrefixes = json::List<std::string>{"db", "dbx", "oci:registry.example"};
  a.secretPrefixes = json::List<std::string>::Empty();
  a.lockPrefixes = json::List<std::string>{"lock"};
  a.observerIds = json::List<std::string>{"registry", "forge"};
  a.retryClass = "standard";
  a.timeoutSeconds = 600;
  return a;
}

// Every observer made here has the same executor digest, so tests can tell observers apart by id,
// checks and prefixes but not by executor.
inline ObserverPolicy observer(std::string id, std::vector<ObserverCheckPolicy> checks,
                               std::vector<std::string> prefixes) {
  return ObserverPolicy{std::move(id), "sha256:" + std::string(64, 'e'),
                        json::List<ObserverCheckPolicy>(std::move(checks)),
                        json::List<std::string>(std::move(prefixes))};
}

inline Compiler stageCompiler() {
  Compiler c;
  c.engine = std::string(64, '9');
  c.policy.spec.limits = kHardLimits;
  c.policy.spec.policySnapshot = PolicySnapshot{"platform", "publish", "policy"};
  c.policy.spec.versionPolicies =
      json::List<VersionPolicySpec>{VersionPolicySpec{"semver", "semver"}, VersionPolicySpec{"counter", "counter"}};
  // Built from the list assigned just above, so that assignment has to come first; a version
  // policy added to the spec after this line would not reach this table.
  c.versionPolicies = builtinVersionPolicies(c.policy.spec.versionPolicies);
  // The keys repeat the ids set inside buildAction and deployAction, and nothing ties the two
  // together. Renaming an action means changing its id, its key here and the action name that
  // deployStage writes.
  c.actions.emplace("build", buildAction());
  c.actions.emplace("deploy", deployAction());
  // The registry's prefixes are exactly deploy's three resource prefixes. The forge below covers
  // those as well and adds forge:repo, which deploy does not list.
  c.observers.emplace("registry", observer("registry",
                                           {ObserverCheckPolicy{"tag", "string", "live-read"},
                                            ObserverCheckPolicy{"manifest", "digest", "immutable"}},
                                           {"db", "dbx", "oci:registry.example"}));
  c.observers.emplace("forge", observer("forge", {ObserverCheckPolicy{"status", "string", "live-read"}},
                                        {"forge:repo", "db", "dbx", "oci:registry.example"}));
  // The key is the full executor string with its "sha256:" prefix, exactly as the action holds it,
  // while the record reference carries the bare id. An action given a new executor needs its own
  // entry here.
  c.trustedArtifacts.emplace(kBuildExecutor, RecordRef{"TrustedArtifact", kBuildArtifact});
  c.trustedArtifacts.emplace(kDeployExecutor, RecordRef{"TrustedArtifact", kDeployArtifact});
  return c;
}

inline EffectSpec effect(std::string kind, std::string resource) {
  return EffectSpec{std::move(kind), std::move(resource), "changes " + resource};
}


// A stage of the deploy action, its image given as a literal.
inline StageSpec deployStage(std::string id, std::vector<EffectSpec> effects, std::vector<std::string> needs = {}) {
  // Starts from buildStage and then replaces the action, inputs and effects, so every other field
  // keeps what buildStage gave it, and a change there reaches deploy stages too.
  StageSpec s = buildStage(std::move(id), std::move(needs));
  s.action = "deploy";
  // The whole input list is replaced, not extended, so nothing bound by buildStage remains. The
  // name and type agree with the image field of deployAction.
  s.inputs = json::List<InputBinding>{
      InputBinding{"image", ValueExpression{"literal", "digest", kImageDigest, "", ""}}};
  s.effects = json::List<EffectSpec>(std::move(effects));
  return s;
}

inline ComponentSpec component(std::string id, std::string type, std::vector<StageSpec> stages,
                               std::string bump = "minor") {
  ComponentSpec c;
  c.id = std::move(id);
  c.type = std::move(type);
  // Reads c.id because the parameter id has already been moved from. A component made with id
  // "api" thus owns the single path "api".
  c.owns = json::List<std::string>{c.id};
  c.bump = std::move(bump);
  // Names one of the two version policies that stageCompiler declares, and the initial version
  // below is written in that policy's form.
  c.versionPolicy = "semver";
  c.initial = "1.0.0";
  c.stages = json::List<StageSpec>(std::move(stages));
  return c;
}

inline Subject subject() {
  Subject s;
  s.repository = "acme/shop";
  s.scope = "prod";
  s.protectedRef = "main";
  s.pullRequest = 7;
  s.baseCommit = std::string(40, 'a');
  s.headCommit = kHeadCommit;
  s.baseTree = std::string(40, 'e');
  s.headTree = std::string(40, 'f');
  // Copied from headTree, so it has to follow that assignment. The result tree equals the head
  // tree and differs from the base tree.
  s.resultTree = s.headTree;
  return s;
}

inline ImpactMap executing(std::initializer_list<std::pair<std::string, std::string>> componentsAndBumps) {
  ImpactMap m;
  // Each pair becomes one entry marked true as executing, with a single made-up reason: {"api",
  // "minor"} gives api the reason "path api" and the bump minor. A repeated id overwrites the
  // earlier entry.
  for (const auto& [id, bump] : componentsAndBumps) m[id] = impactState{{"path " + id}, bump, true};
  return m;
}

inline ComponentMap componentMap(std::vector<ComponentSpec> components) {
  ComponentMap m;
  // The id is read from the same component that is handed over; std::move is only a cast, so c.id
  // is still intact when the call binds its arguments. Unlike executing, emplace keeps the first
  // of two components with the same id and drops the later one without a failure, so give each
  // component its own id.
  for (auto& c : components) m.emplace(c.id, std::move(c));
  return m;
}

}  // namespace morvak::delivery::fixture
