// A word outside a closed set is refused with the set it may be taken from:
// one case for each list a refusal names, across the layers of delivery/.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "delivery/compiler/plan.h"
#include "delivery/declarations/action.h"
#include "delivery/declarations/catalog.h"
#include "delivery/declarations/installation.h"
#include "delivery/declarations/policy.h"
#include "delivery/declarations/project.h"
#include "delivery/declarations/stage.h"
#include "delivery/declarations/state.h"
#include "delivery/declarations/version.h"
#include "delivery/ledger/check_status.h"
#include "delivery/ledger/observation.h"
#include "delivery/records/attest.h"
#include "delivery/records/record.h"
#include "delivery/records/types.h"
#include "delivery/records/validate.h"
#include "testsupport/catalog_fixture.h"
#include "testsupport/messages.h"
#include "testsupport/policy_fixture.h"

namespace {
namespace MORVAK_TEST_UNIT {

using namespace morvak;
using namespace morvak::delivery;
using testsupport::messageOf;

// Starts from a fresh policy fixture, lets the caller change its spec and returns the text of the
// validation error. As nothing is shared between calls, one case cannot disturb another.
std::string policyWith(const std::function<void(PolicySpec&)>& change) {
  Policy policy = fixture::policyFixture();
  change(policy.spec);
  return messageOf(validatePolicy(policy));
}

// The same for a catalog: a new base catalog, the caller's change, then the message from
// validateCatalog.
std::string catalogWith(const std::function<void(CatalogSpec&)>& change) {
  Catalog catalog = fixture::baseCatalog();
  change(catalog.spec);
  return messageOf(validateCatalog(catalog));
}

// Binding and role are what the callers vary; the rest stays fixed so that a refusal can be put
// down to one of them. Both are strings, so swapped arguments would still compile.
FieldPolicy field(std::string binding, std::string role) {
  FieldPolicy f;
  f.name = "image";
  f.type = "digest";
  f.binding = std::move(binding);
  f.role = std::move(role);
  f.required = true;
  f.immutable = true;
  return f;
}

// The label is "inputs" for outputs too, which is why the output role case expects a text starting
// with inputs[0]. The output flag decides which roles are accepted: "source" is good for an input
// but not for an output.
std::string fieldsWith(FieldPolicy f, bool output) {
  return messageOf(validateFieldPolicies("inputs", json::List<FieldPolicy>{std::move(f)}, output));
}

// The refusal is a function, so a case does its work when the loop calls it, not while the table
// is built. The wanted text is compared whole, including the order of the accepted words.
struct RefusalCase {
  std::string name;
  std::function<std::string()> refusal;
  std::string want;
};

// Adding, removing or reordering a word in one of these sets changes the text here, so the case
// has to change along with the set.
TEST(Refusals, NameTheWordsTheyAccept) {
  // The tail of a project document: it opens with the comma after the kind and closes both the
  // spec and the document. The document kind case puts it behind a head with a wrong kind.
  const std::string env = R"(,"spec":{"repository":"acme/shop","ref":"main","scope":"shop"}})";
  // Similar lists differ by place, so one cannot be copied to another. A field takes nine types,
  // an effect proof eight, without string-list, and an observation seven, without secret-ref as
  // well. A component bump may be "none", but a semantic version bump may not. WritebackPatch can
  // be referenced, but it is not decoded as a ledger record.
  const std::vector<RefusalCase> cases = {
      {"observer check freshness",
       [] { return policyWith([](PolicySpec& s) { s.observers[0].checks[0].freshness = "300s"; }); },
       R"(observers[0].checks[0].freshness "300s" is unsupported (accepted: immutable, live-read))"},
      {"observer check expected type",
       [] { return policyWith([](PolicySpec& s) { s.observers[0].checks[0].expectedType = "secret-ref"; }); },
       R"(observers[0].checks[0].expectedType "secret-ref" is unsupported for an observation (accepted: digest, )"
       R"(semver, string, boolean, counter, integer, git-object))"},
      {"version policy scheme",
       [] { return policyWith([](PolicySpec& s) { s.versionPolicies[1].scheme = "calver"; }); },
       R"(versionPolicies[1].scheme "calver" is unsupported (accepted: semver, counter))"},
      {"authority class", [] { return policyWith([](PolicySpec& s) { s.authorityPrefixes[0].class_ = "root"; }); },
       R"(authorityPrefixes[0].class "root" is unsupported (accepted: policy, executor, classifier, observer, trust, )"
       R"(materializer))"},
      {"unknown changes", [] { return policyWith([](PolicySpec& s) { s.unknownChanges = "some"; }); },
       R"(delivery policy unknownChanges "some" is unsupported (accepted: refuse, all))"},
      {"effect proof binding",
       [] { return policyWith([](PolicySpec& s) { s.actions[0].effectProofs[1].expected.binding = "env"; }); },
       R"(actions[0].effectProofs[1].expected.binding "env" is unsupported (accepted: input, literal))"},
      {"effect proof type",
       [] { return policyWith([](PolicySpec& s) { s.actions[0].effectProofs[1].expected.type = "string-list"; }); },
       R"(actions[0].effectProofs[1].expected.type "string-list" is unsupported for an effect proof (accepted: )"
       R"(digest, semver, string, boolean, counter, integer, git-object, secret-ref))"},
      {"effect kind", [] { return policyWith([](PolicySpec& s) { s.actions[0].effectKinds[0] = "patch"; }); },
       R"(actions[0].effectKinds[0] "patch" is unsupported (accepted: create, update, replace, destroy))"},
      {"input binding", [] { return fieldsWith(field("env", "artifact"), false); },
       R"(inputs[0].binding "env" is unsupported (accepted: plan, subject-head, coordinate))"},
      {"input role", [] { return fieldsWith(field("plan", "evidence"), false); },
       R"(inputs[0].role "evidence" is unsupported for an input (accepted: artifact, coordinate, source, value, )"
       R"(secret-reference))"},
      {"output role", [] { return fieldsWith(field("provider", "source"), true); },
       R"(inputs[0].role "source" is unsupported for an output (accepted: artifact, policy-snapshot, evidence, )"
       R"(value))"},
      {"field type",
       [] {
         // "plan" and "value" are both accepted for an input, so the type set on the next line is
         // the one wrong word.
         FieldPolicy f = field("plan", "value");
         f.type = "float";
         return fieldsWith(f, false);
       },
       R"(inputs[0].type "float" is unsupported (accepted: digest, semver, string, boolean, counter, integer, )"
       R"(git-object, secret-ref, string-list))"},
      {"component bump", [] { return catalogWith([](CatalogSpec& s) { s.components[0].bump = "micro"; }); },
       R"(components[0].bump "micro" is unsupported (accepted: none, patch, minor, major))"},
      {"dependency impact", [] { return catalogWith([](CatalogSpec& s) { s.dependencies[0].impact = "soft"; }); },
       R"(dependencies[0].impact "soft" is unsupported (accepted: propagate, order-only))"},
      {"projection renderer",
       [] { return catalogWith([](CatalogSpec& s) { s.components[0].projection->renderer = "json"; }); },
       R"(components[0].projection.renderer "json" is unsupported (accepted: coordinate-line-v1))"},
      {"projection mode",
       [] { return catalogWith([](CatalogSpec& s) { s.components[0].projection->mode = "100755"; }); },
       R"(components[0].projection.mode "100755" is unsupported (accepted: 100644))"},
      {"check freshness",
       [] {
         // The fixture supplies the other parts of the check. The accepted words are the same two
         // that an observer check in a policy takes.
         CheckSpec check = fixture::check("registry", "manifest", "oci:registry.example/web");
         check.freshness = "hourly";
         return messageOf(validateCheckSpec("predicates[0]", check));
       },
       R"(predicates[0].freshness "hourly" is unsupported (accepted: immutable, live-read))"},
      {"value expression kind",
       [] {
         // Built as a literal and then given another kind, so its value is still that of a literal
         // when the kind is refused.
         ValueExpression e = fixture::literal("string", "x");
         e.kind = "env";
         return messageOf(validateValueExpression("inputs[0].value", e));
       },
       R"(inputs[0].value.kind "env" is unsupported (accepted: literal, output))"},
      {"stage effect kind",
       [] {
         // "delete" is refused although the set has a word of like meaning, "destroy": words are
         // matched as written, not by sense.
         return messageOf(validateEffectSpec("effects[0]", EffectSpec{"delete", "kube:prod/web", "gone"}));
       },
       R"(effects[0].kind "delete" is unsupported (accepted: create, update, replace, destroy))"},
      {"semantic version bump", [] { return messageOf(semverPolicy("semver").Propose("1.2.3", "none")); },
       R"(semantic version bump "none" is unsupported (accepted: major, minor, patch))"},
      {"typed value type",
       [] {
         // "String" differs from the accepted "string" in its first letter alone, so this also
         // shows that type names are compared with case.
         return messageOf(validateTypedValue("outputs[0]", false, TypedValue{"id", "String", "x", {}, {}}));
       },
       R"(outputs[0].type "String" is unsupported (accepted: digest, semver, string, boolean, counter, integer, )"
       R"(git-object, secret-ref, string-list))"},
      {"debt kind",
       [] {
         // No fixture is used here, so the envelope and spec are filled in by hand, with repeated
         // letters of 64 and 40 characters standing in for digests and git objects. The one debt
         // item has the unknown kind "chore".
         StateProjection p;
         p.apiVersion = kSchemaVersion;
         p.kind = StateProjection::kKind;
         // The values are given by position, so a field added to or moved within the spec shifts
         // those after it.
         p.spec = {"shop",
                   0,
                   std::string(64, 'a'),
                   std::string(40, 'b'),
                   std::string(40, 'b'),
                   std::string(64, 'c'),
                   "none",
                   json::List<CoordinateCursor>::Empty(),
                   json::List<DebtItem>{DebtItem{"d1", "web", "chore", "tidy up"}}};
         return messageOf(validateStateProjection(p));
       },
       R"(debt[0].kind "chore" is unsupported (accepted: source, postcondition, policy))"},
      {"change status",
       [] {
         // The text goes on after the accepted words with advice for adapters, since a rename is
         // expected to arrive as a deleted path and an added one.
         return messageOf(validateChange(
             "changes[0]", Change{"web/a", "renamed", "100644", "100644", std::string(40, 'a'), std::string(40, 'b')}));
       },
       R"(changes[0] status "renamed" is unsupported (accepted: added, deleted, modified); adapters must disable )"
       R"(rename detection)"},
      {"protected ref", [] { return messageOf(validateProtectedRef("project ref", "master")); },
       R"(project ref "master" is unsupported (accepted: main))"},
      {"record envelope apiVersion",
       [] { return messageOf(validateRecordEnvelope("v1", "TrustBundle", "TrustBundle")); },
       R"(TrustBundle apiVersion "v1" is unsupported (accepted: morvak/v1alpha2))"},
      {"document kind",
       [env] { return messageOf(DecodeProject(R"({"apiVersion":"morvak/v1alpha2","kind":"Projekt")" + env)); },
       R"(project document kind "Projekt" is unsupported (accepted: Project))"},
      {"reference kind", [] { return messageOf(validateRecordRef("payload", "Plan", std::string(64, 'a'))); },
       R"(payload.kind "Plan" is unsupported (accepted: RepositoryCatalog, DeliveryPolicy, DeliveryPlan, )"
       R"(WritebackPatch, StateSnapshot, StateTransition, Admission, Settlement, Checkpoint, RecoveryRecord, )"
       R"(Observation, DeliveryRun, StageTicket, AttemptReceipt, StageResult, StageAcceptance, CompletionReceipt, )"
       R"(ReleaseManifest, TrustBundle, TrustTransition, TrustedArtifact, GenesisCandidate, Genesis, DeliveryCheck))"},
      {"attestation algorithm",
       [] {
         // The other values have the right shape: 64 characters for digests, 128 for a 64-byte
         // signature in hex, and term 0, because a planner cannot carry a controller term.
         Attestation a;
         a.apiVersion = kSchemaVersion;
         a.kind = Attestation::kKind;
         a.spec = {{"TrustBundle", std::string(64, 'a')},
                   "planner",
                   std::string(64, 'b'),
                   0,
                   std::string(64, 'c'),
                   "rsa",
                   std::string(128, 'd')};
         // validate() takes no key and checks no signature, so a made-up one does not get in the
         // way of the algorithm refusal.
         return messageOf(a.validate());
       },
       R"(attestation algorithm "rsa" is unsupported (accepted: ed25519))"},
      {"decoded record kind",
       [] { return messageOf(DecodeRecord(R"({"apiVersion":"morvak/v1alpha2","kind":"WritebackPatch","spec":{}})")); },
       R"(ledger record kind "WritebackPatch" is unsupported (accepted: RepositoryCatalog, DeliveryPolicy, )"
       R"(DeliveryPlan, StateSnapshot, StateTransition, Admission, Settlement, Checkpoint, RecoveryRecord, )"
       R"(Observation, DeliveryRun, StageTicket, AttemptReceipt, StageResult, StageAcceptance, CompletionReceipt, )"
       R"(ReleaseManifest, TrustBundle, TrustTransition, TrustedArtifact, GenesisCandidate, Genesis, DeliveryCheck))"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports all the lists that differ,
  // and the case name tells which they are.
  for (const RefusalCase& c : cases) EXPECT_EQ(c.refusal(), c.want) << c.name;
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
