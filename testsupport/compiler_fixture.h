// A policy and catalogs the plan compiler's tests build on: the shared
// policy fixture with a publishing action that declares the policy snapshot,
// and a small catalog that passes every policy check under it. Header-only
// and free of GoogleTest.
#pragma once

#include <string>
#include <utility>

#include "delivery/compiler/plan.h"
#include "delivery/declarations/artifacts.h"
#include "delivery/declarations/catalog.h"
#include "delivery/declarations/policy.h"
#include "testsupport/catalog_fixture.h"
#include "testsupport/policy_fixture.h"

namespace morvak::delivery::fixture {

inline constexpr char kEngine[] = "abababababababababababababababababababababababababababababababab";

// The policy fixture whose non-mutating "build" action also serves
// platform components and publishes the policy snapshot.
inline Policy compilerPolicy() {
  Policy p = policyFixture();
  for (auto& a : p.spec.actions) {
    if (a.id != "build") continue;
    a.componentTypes.push_back("platform");
    a.outputs.push_back({"policy", "digest", "provider", "policy-snapshot", true, true, false, 0, 0, 0});
  }
  return p;
}


inline ComponentSpec buildComponent(std::string id, json::List<std::string> owns, std::string type = "service") {
  ComponentSpec c = component(std::move(id), std::move(owns));
  c.type = std::move(type);
  c.stages = {buildStage("build")};
  return c;
}

// platform (owner of the policy snapshot), api (projected under versions/)
// and web (a counter), no dependencies, groups or retirements.
inline Catalog compilerCatalog() {
  ComponentSpec platform = buildComponent("platform", {"platform"}, "platform");
  platform.stages = {buildStage("publish")};
  ComponentSpec api = buildComponent("api", {"services/api", "versions/api"});
  api.bump = "minor";
  api.projection = ProjectionSpec{"versions/api", "coordinate-line-v1", "100644"};
  ComponentSpec web = buildComponent("web", {"web"});
  web.versionPolicy = "counter";
  web.initial = "1";
  CatalogSpec spec;
  spec.components = {api, platform, web};
  return fragmentCatalog(std::move(spec));
}

// The catalog above with every bump "none": its components may execute
// without asking for a new coordinate.
inline Catalog quietCatalog() {
  Catalog c = compilerCatalog();
  for (auto& component : c.spec.components) component.bump = "none";
  return c;
}

// A registry that anchors the executors of the policy's two actions.
inline TrustedArtifactRegistry trustedRegistry() {
  return {{"sha256:" + std::string(64, 'b'), {"TrustedArtifact", std::string(64, '1')}},
          {"sha256:" + std::string(64, 'd'), {"TrustedArtifact", std::string(64, '2')}}};
}

inline DependencySpec dependency(std::string id, std::string from, std::string to, std::string impact = "propagate",
                                 std::string bump = "patch") {
  return {std::move(id), std::move(from), std::move(to), std::move(impact), std::move(bump), "build", "build"};
}

// A compile input over base and head with an empty prior state of the
// given policy identity; changes and files are the caller's.
inline CompileInput compileInput(Catalog base, Catalog head, std::string activePolicy) {
  CompileInput in;
  in.apiVersion = "morvak/v1alpha2";
  in.kind = "CompileInput";
  Subject& s = in.spec.subject;
  s.repository = "acme/app";
  s.scope = "prod";
  s.protectedRef = "main";
  s.pullRequest = 7;
  s.baseCommit = std::string(40, '1');
  s.headCommit = std::string(40, '2');
  s.baseTree = std::string(40, '3');
  s.headTree = std::string(40, '4');
  s.resultTree = s.headTree;
  in.spec.base = std::move(base);
  in.spec.head = std::move(head);
  in.spec.changes = json::List<Change>::Empty();
  in.spec.files = json::List<FileState>::Empty();
  StateProjectionSpec& p = in.spec.prior.spec;
  in.spec.prior.apiVersion = "morvak/v1alpha2";
  in.spec.prior.kind = "StateProjection";
  p.scope = "prod";
  p.generation = 3;
  p.transition = std::string(64, 'c');
  p.admittedSource = std::string(40, '1');
  p.settledSource = std::string(40, '1');
  p.activePolicy = std::move(activePolicy);
  p.policyBarrier = "none";
  p.coordinates = json::List<CoordinateCursor>::Empty();
  p.debt = json::List<DebtItem>::Empty();
  return in;
}

inline Change change(std::string path) {
  return {std::move(path), "modified", "100644", "100644", std::string(40, 'a'), std::string(40, 'b')};
}

// A change to api's sources and web's over the quiet catalogs: both
// components execute, api's projection file is in place and nothing asks
// for a new coordinate.
inline CompileInput reviewedChange(std::string activePolicy) {
  CompileInput in = compileInput(quietCatalog(), quietCatalog(), std::move(activePolicy));
  in.spec.files = {{"versions/api", "100644", std::string(40, 'e'), "1.0.0\n"}};
  in.spec.prior.spec.coordinates = {{"web", "3"}, {"api", "1.0.0"}};
  in.spec.changes = {change("web/b"), change("services/api/a")};
  return in;
}

}  // namespace morvak::delivery::fixture
