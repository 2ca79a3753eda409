// Delivery plan fixtures shared by the plan record's tests and the fuzz
// seeds: a valid plan without stages, and one that fills every part of a
// plan (two stages, a writeback patch, a policy activation). Header-only and
// free of GoogleTest.
#pragma once

#include <string>
#include <utility>

#include "delivery/compiler/plan.h"
#include "testsupport/catalog_fixture.h"

namespace morvak::delivery::fixture {

inline Subject planSubject() {
  return {"acme/shop",           "shop.prod",           "main",
          42,                    std::string(40, 'a'),  std::string(40, 'c'),
          std::string(40, 'd'),  std::string(40, 'e'),  std::string(40, 'e')};
}

// A stage of component api with every list present and empty.
inline PlanStage planStage(std::string stageId, json::List<std::string> needs = json::List<std::string>::Empty()) {
  PlanStage s;
  s.id = "api/" + stageId;
  s.component = "api";
  s.action = std::move(stageId);
  s.provider = "ci";
  s.executor = "sha256:" + std::string(64, 'b');
  s.executorArtifact = {"TrustedArtifact", std::string(64, '1')};
  s.credentialClass = "builder";
  s.needs = std::move(needs);
  s.inputs.SetPresent();
  s.outputs.SetPresent();
  s.locks.SetPresent();
  s.permissions.SetPresent();
  s.effects.SetPresent();
  s.predicates.SetPresent();
  s.postconditions.SetPresent();
  s.resolvesDebt.SetPresent();
  s.retryClass = "standard";
  s.timeoutSeconds = 60;
  return s;
}

// No stages, no changes, no writeback: a no-effect plan.
inline Plan minimalPlan() {
  Plan p;
  p.apiVersion = "morvak/v1alpha2";
  p.kind = "DeliveryPlan";
  PlanSpec& s = p.spec;
  s.subject = planSubject();
  s.engine = std::string(64, '3');
  s.baseCatalog = std::string(64, '4');
  s.headCatalog = std::string(64, '4');
  s.activePolicy = std::string(64, '6');
  s.priorState = std::string(64, '7');
  s.priorGeneration = 7;
  s.statePrecondition = {std::string(40, 'a'), std::string(40, 'a'), "none", true};
  s.changes.SetPresent();
  s.impact.SetPresent();
  s.coordinateProposals.SetPresent();
  s.stages.SetPresent();
  s.debt.SetPresent();
  s.noEffect = true;
  s.blastRadius.components.SetPresent();
  s.blastRadius.creates.SetPresent();
  s.blastRadius.updates.SetPresent();
  s.blastRadius.replacements.SetPresent();
  s.blastRadius.destroys.SetPresent();
  s.blastRadius.permissions.SetPresent();
  return p;
}

// Every part of a plan filled: a build stage and a deploy stage that needs
// it and declares one effect, a coordinate proposal, carried debt, a
// writeback patch and the policy activation.
inline Plan richPlan() {
  Plan p = minimalPlan();
  PlanSpec& s = p.spec;
  s.headCatalog = std::string(64, '5');
  s.statePrecondition.admissionReady = false;
  s.materialization = MaterializationState{std::string(64, '8'), std::string(64, '9')};
  s.changes = {{"services/api/main.go", "modified", "100644", "100644", std::string(40, '1'), std::string(40, '2')}};
  s.impact = {{"api", true, true, false, {"path:services/api/main.go"}}};
  s.coordinateProposals = {{"api", "semver", "minor", "2.0.1", "2.1.0", {"api/build.image"}}};
  PlanStage deploy = planStage("deploy", {"api/build"});
  deploy.provider = "kube";
  deploy.executor = "sha256:" + std::string(64, 'd');
  deploy.credentialClass = "deployer";
  deploy.inputs = {{"image", {"output", "digest", "", "api/build", "image"}}, {"version", literal("semver", "2.1.0")}};
  deploy.outputs = {{"release", "digest", "provider", "evidence", true, true, false, 0, 0, 0}};
  deploy.locks = {"lock:prod"};
  deploy.permissions = {{"kube:prod", {"get", "update"}}};
  deploy.effects = {{"update", "kube:prod/api", "roll out api"}};
  deploy.predicates = {check("registry", "tag", "oci:registry.example/api")};
  deploy.postconditions = {check("registry", "manifest", "oci:registry.example/api")};
  deploy.resolvesDebt = {"api-src"};
  deploy.timeoutSeconds = 600;
  s.stages = {planStage("build"), deploy};
  s.debt = {{"web-smoke", "web", "carry", ""}};
  s.policyActivation = OutputSlotRef{"api/deploy", "release"};
  s.noEffect = false;
  WritebackPatch w;
  w.apiVersion = "morvak/v1alpha2";
  w.kind = "WritebackPatch";
  w.spec = {std::string(64, 'f'), std::string(40, 'c'), "catalog-projections-v1",
            {{"services/api/VERSION", "100644", std::string(40, '5'), std::string(64, 'a'), std::string(64, 'b'),
              "2.1.0\n"}}};
  s.writeback = std::move(w);
  BlastRadius& b = s.blastRadius;
  b.components = {"api"};
  b.updates = {"kube:prod/api"};
  b.permissions = {{"api/deploy", "kube:prod", {"get", "update"}}};
  b.stages = 2;
  b.allocations = 1;
  return p;
}

// The rich plan with every list inside its writeback and blast radius null,
// which a plan read back may carry.
inline Plan nullListsPlan() {
  Plan p = richPlan();
  p.spec.writeback->spec.writes = json::List<WritebackFile>();
  p.spec.blastRadius = BlastRadius{};
  return p;
}

}  // namespace morvak::delivery::fixture
