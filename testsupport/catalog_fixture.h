// Catalog fixtures shared by the catalog's tests and the fuzz seeds: a
// small valid catalog and one with every list of a stage filled out of
// canonical order. Header-only and free of GoogleTest.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "delivery/declarations/catalog.h"
#include "delivery/declarations/stage.h"

namespace morvak::delivery::fixture {

inline StageSpec stage(std::string id, json::List<std::string> needs = json::List<std::string>::Empty()) {
  StageSpec s;
  s.id = std::move(id);
  s.action = "run";
  s.needs = std::move(needs);
  s.inputs.SetPresent();
  s.locks.SetPresent();
  s.effects.SetPresent();
  s.predicates.SetPresent();
  s.postconditions.SetPresent();
  s.resolvesDebt.SetPresent();
  return s;
}

// A stage of the build action.
inline StageSpec buildStage(std::string id, std::vector<std::string> needs = {}) {
  StageSpec s = stage(std::move(id), json::List<std::string>(std::move(needs)));
  s.action = "build";
  return s;
}

inline ComponentSpec component(std::string id, json::List<std::string> owns) {
  ComponentSpec c;
  c.id = std::move(id);
  c.type = "service";
  c.owns = std::move(owns);
  c.bump = "patch";
  c.versionPolicy = "semver";
  c.initial = "1.0.0";
  c.stages = {stage("build")};
  return c;
}

// Two components joined by one dependency, one bootstrap group, one
// retirement.
inline Catalog baseCatalog() {
  Catalog c;
  c.apiVersion = "morvak/v1alpha2";
  c.kind = "RepositoryCatalog";
  ComponentSpec api = component("api", {"services/api", "libs/api"});
  api.bump = "minor";
  api.projection = ProjectionSpec{"services/api/VERSION", "coordinate-line-v1", "100644"};
  api.stages = {stage("build"), stage("deploy", {"api/build"})};
  ComponentSpec web = component("web", {"web"});
  web.type = "site";
  web.versionPolicy = "counter";
  web.initial = "1";
  web.stages = {stage("build"), stage("deploy")};
  c.spec.components = {api, web};
  c.spec.dependencies = {{"api-web", "api", "web", "propagate", "patch", "deploy", "deploy"}};
  c.spec.bootstrapGroups = {"core"};
  c.spec.retirements = {{"old", {stage("cleanup")}}};
  return c;
}

inline ValueExpression literal(std::string type, std::string value) {
  return {"literal", std::move(type), std::move(value), "", ""};
}

inline CheckSpec check(std::string observer, std::string kind, std::string resource) {
  return {std::move(observer), std::move(kind), std::move(resource), "immutable", literal("string", "ok")};
}

// The fixture with every list of one stage filled out of canonical order.
inline Catalog richCatalog() {
  Catalog c = baseCatalog();
  StageSpec& d = c.spec.components[0].stages[1];
  d.needs = {"api/build", "api/assemble"};
  d.inputs = {{"version", literal("semver", "1.0.0")}, {"image", {"output", "digest", "", "api/build", "image"}}};
  d.locks = {"lock:web", "lock:db"};
  d.effects = {{"create", "svc:b", "b"}, {"update", "svc:a", "a"}};
  d.predicates = {check("o2", "a", "a"), check("o1", "z", "z")};
  d.postconditions = {check("o1", "a", "s"), check("o1", "b", "r")};
  d.resolvesDebt = {"debt-b", "debt-a"};
  return c;
}

// A catalog record around spec, its top-level lists present even when
// empty: one fragment of a catalog.
inline Catalog fragmentCatalog(CatalogSpec spec) {
  Catalog c;
  c.apiVersion = "morvak/v1alpha2";
  c.kind = "RepositoryCatalog";
  c.spec = std::move(spec);
  c.spec.components.SetPresent();
  c.spec.dependencies.SetPresent();
  c.spec.bootstrapGroups.SetPresent();
  c.spec.retirements.SetPresent();
  return c;
}

}  // namespace morvak::delivery::fixture
