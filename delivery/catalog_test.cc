/*
 * Pins the order and exact refusal text of the catalog rules, and the encoded form of a catalog.
 * Each test starts from a new baseCatalog(), which the rules accept, and the table tests apply one
 * change to it and compare the resulting message with the wanted one, where an empty text means
 * acceptance. The first table calls validateCatalog, the second validateRecord, which also judges
 * the header and insists on explicit lists. The last two tests take the same fixture through
 * EncodeRecord and DecodeRecord. The fixture is therefore shared ground: editing it changes the
 * pinned hash and can change the indexes and names quoted in the messages.
 */
#include "delivery/catalog.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "delivery/record.h"
#include "testsupport/messages.h"

namespace morvak::delivery {
namespace {

using testing::messageOf;

// The SHA-256 of the fixture's canonical JSON, worked out apart from this
// code: the same value written as JSON with sorted members and no blanks.
constexpr char kBaseIdentity[] = "fd561357dd95471fe6c89624a33811d6e612f8c94c48e515ad7a13dc27daebca";

// A default-constructed list is absent, which is a different value from an empty one, so every
// list left without entries is marked present here. The default for needs is an explicit empty
// list for the same reason.
StageSpec stage(std::string id, json::List<std::string> needs = json::List<std::string>::Empty()) {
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

// Gives a component whose fields pass every rule, with one build stage and no projection. The
// caller still has to choose owned paths that no other component of the catalog covers.
ComponentSpec component(std::string id, json::List<std::string> owns) {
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
Catalog baseCatalog() {
  // The header fields lie outside the spec, so the mutations of the first table, which receive
  // only the spec, cannot reach them.
  Catalog c;
  c.apiVersion = "morvak/v1alpha2";
  c.kind = "RepositoryCatalog";
  ComponentSpec api = component("api", {"services/api", "libs/api"});
  api.bump = "minor";
  // The projected file lies under the owned prefix services/api. A case that replaces api's owned
  // paths must also move or drop the projection, or the ownership rule for projections refuses the
  // catalog first.
  api.projection = ProjectionSpec{"services/api/VERSION", "coordinate-line-v1", "100644"};
  // Stage ids are bare, but needs name a stage together with its component, hence "api/build" and
  // not "build".
  api.stages = {stage("build"), stage("deploy", {"api/build"})};
  ComponentSpec web = component("web", {"web"});
  web.type = "site";
  // A counter policy starts from "1" where the semver default starts from "1.0.0", so policy and
  // initial are replaced together.
  web.versionPolicy = "counter";
  web.initial = "1";
  web.stages = {stage("build"), stage("deploy")};
  // The order is relied on below: index 0 is api and index 1 is web, both in the mutations and in
  // messages such as "components[1].id".
  c.spec.components = {api, web};
  // In order: id, from, to, impact, bump and the two stage endpoints. Both components have a build
  // and a deploy stage, so a case can switch an endpoint to "build" and still name a real stage.
  c.spec.dependencies = {{"api-web", "api", "web", "propagate", "patch", "deploy", "deploy"}};
  c.spec.bootstrapGroups = {"core"};
  // "old" must not be the id of a listed component, since a retirement that is still active is
  // refused.
  c.spec.retirements = {{"old", {stage("cleanup")}}};
  return c;
}

// Validation stops at one message, so a case with two faults shows which rule is judged first. The
// numbered groups in the table follow that order.
TEST(ValidateCatalog, RulesInOrder) {
  struct Case {
    std::string name;
    std::function<void(CatalogSpec&)> mutate;
    std::string want;
  };
  // A case with an empty want guards the other side of a rule: a change that looks close to a
  // fault but has to be accepted.
  const std::vector<Case> cases = {
      {"valid", [](CatalogSpec&) {}, ""},
      // 1. Components, before anything else.
      {"no components",
       [](CatalogSpec& s) {
         // Both lists are at fault here. The wanted message is about components, which proves that
         // their presence is judged before the bootstrap groups.
         s.components = json::List<ComponentSpec>::Empty();
         s.bootstrapGroups.SetNull();
       },
       "repository catalog has no components"},
      {"absent components", [](CatalogSpec& s) { s.components.SetNull(); }, "repository catalog has no components"},
      // 2. Bootstrap groups.
      {"bootstrap groups absent",
       [](CatalogSpec& s) {
         // The second fault, the id "API", would be refused by the component rules. Getting the
         // bootstrap message instead fixes the order of the two groups.
         s.bootstrapGroups.SetNull();
         s.components[0].id = "API";
       },
       "bootstrapGroups must be an explicit array"},
      {"bootstrap group", [](CatalogSpec& s) { s.bootstrapGroups = {"Core"}; },
       "bootstrapGroups[0] \"Core\" is not a canonical identifier"},
      {"bootstrap group repeated",
       [](CatalogSpec& s) {
         s.bootstrapGroups = {"core", "core"};
       },
       "bootstrapGroups repeats \"core\""},
      // 3. Each component, all its rules before the next one.
      {"component id", [](CatalogSpec& s) { s.components[1].id = "Web"; },
       "components[1].id \"Web\" is not a canonical identifier"},
      {"component repeated", [](CatalogSpec& s) { s.components[1].id = "api"; },
       "repository catalog repeats component \"api\""},
      {"type", [](CatalogSpec& s) { s.components[0].type = ""; },
       "components[0].type \"\" is not a canonical identifier"},
      {"version policy before initial",
       [](CatalogSpec& s) {
         // Two faults in one component: the version policy is reported and the empty initial is
         // not, so the policy is judged first.
         s.components[0].versionPolicy = "Semver";
         s.components[0].initial = "";
       },
       "components[0].versionPolicy \"Semver\" is not a canonical identifier"},
      {"initial", [](CatalogSpec& s) { s.components[0].initial = " 1.0.0"; },
       "components[0].initial \" 1.0.0\" is not a canonical coordinate"},
      {"bump", [](CatalogSpec& s) { s.components[0].bump = "huge"; }, "components[0].bump \"huge\" is unsupported"},
      {"owns empty", [](CatalogSpec& s) { s.components[1].owns = json::List<std::string>::Empty(); },
       "components[1].owns has no repository prefixes"},
      {"owns absent", [](CatalogSpec& s) { s.components[1].owns.SetNull(); },
       "components[1].owns has no repository prefixes"},
      {"owned path", [](CatalogSpec& s) { s.components[0].owns[1] = "libs//api"; },
       "components[0].owns[1] \"libs//api\" is not a canonical repository path"},
      {"owned path repeated",
       [](CatalogSpec& s) {
         // The repeat is inside one component, so it is reported as a repeated entry of that list
         // and not as an overlap between two owners.
         s.components[1].owns = {"web", "web"};
       },
       "components[1].owns repeats \"web\""},
      {"stages absent", [](CatalogSpec& s) { s.components[1].stages.SetNull(); },
       "components[1].stages must be an explicit array"},
      {"stage", [](CatalogSpec& s) { s.components[0].stages[1].needs = {"web/build"}; },
       "stage api/deploy directly needs cross-component stage \"web/build\"; use a dependency record"},
      {"projection path", [](CatalogSpec& s) { s.components[0].projection->path = "/VERSION"; },
       "components[0].projection.path \"/VERSION\" is not a canonical repository path"},
      {"projection renderer", [](CatalogSpec& s) { s.components[0].projection->renderer = "json"; },
       "components[0].projection.renderer \"json\" is unsupported"},
      {"projection mode", [](CatalogSpec& s) { s.components[0].projection->mode = "100755"; },
       "components[0].projection.mode \"100755\" is unsupported"},
      {"projection outside ownership",
       [](CatalogSpec& s) { s.components[0].projection->path = "services/apix/VERSION"; },
       "components[0].projection.path \"services/apix/VERSION\" is outside component ownership"},
      {"projection at an owned path",
       [](CatalogSpec& s) {
         // The projection path equals the owned prefix "web" itself. Ownership therefore covers
         // the prefix as well as what lies below it.
         s.components[1].projection = ProjectionSpec{"web", "coordinate-line-v1", "100644"};
       },
       ""},
      // Also an overlap, but the per-component rule comes first.
      {"projection path repeated",
       [](CatalogSpec& s) {
         // Web has to own the file it projects to, so that the rule on projections outside
         // ownership cannot be what refuses this case.
         s.components[1].owns = {"services/api/VERSION"};
         s.components[1].projection = s.components[0].projection;
       },
       "components \"api\" and \"web\" repeat projection path \"services/api/VERSION\""},
      {"a later component's fault before an overlap",
       [](CatalogSpec& s) {
         // services/api/x lies below api's services/api, an overlap, yet the empty bump wins.
         // Ownership across components is compared only after the rules of each single component
         // have passed.
         s.components[1].owns = {"services/api/x"};
         s.components[1].bump = "";
       },
       "components[1].bump \"\" is unsupported"},
      // 4. Ownership, found in path order, not list order.
      {"nested paths of one component", [](CatalogSpec& s) { s.components[0].owns.push_back("services/api/sub"); }, ""},
      {"whole segments only", [](CatalogSpec& s) { s.components[1].owns = {"libs/api-extra"}; }, ""},
      {"a prefix of another's path",
       [](CatalogSpec& s) {
         // "web" sorts before "web/api", so web's path is named first in the message although api
         // comes first in the component list.
         s.components[0].owns = {"web/api"};
         // With services/api no longer owned, the projection to services/api/VERSION would be
         // refused before ownership is compared.
         s.components[0].projection.reset();
       },
       "component ownership web:web overlaps api:web/api"},
      {"the same path",
       [](CatalogSpec& s) {
         // "z" is put first so that the clash is not at the head of web's list. It must be found
         // by comparing paths, not by comparing entries at equal positions.
         s.components[1].owns = {"z", "libs/api"};
       },
       "component ownership api:libs/api overlaps web:libs/api"},
      // Ownership is judged before any dependency.
      {"overlap before a dependency",
       [](CatalogSpec& s) {
         // "services" covers api's services/api, and the dependency's from is malformed too. The
         // overlap is the message that has to come out.
         s.components[1].owns = {"services"};
         s.dependencies[0].from = "API";
       },
       "component ownership web:services overlaps api:services/api"},
      // 5. Dependencies.
      {"dependency id", [](CatalogSpec& s) { s.dependencies[0].id = ""; },
       "dependencies[0].id \"\" is not a canonical identifier"},
      {"dependency id shared with a component", [](CatalogSpec& s) { s.dependencies[0].id = "api"; }, ""},
      {"dependency repeated",
       [](CatalogSpec& s) {
         // The copy keeps the id but gets another stage endpoint on the next line. It is then a
         // different edge, so only the repeated id can cause the refusal.
         s.dependencies.push_back(s.dependencies[0]);
         s.dependencies[1].afterStage = "build";
       },
       "repository catalog repeats dependency \"api-web\""},
      {"from", [](CatalogSpec& s) { s.dependencies[0].from = "API"; },
       "dependencies[0].from \"API\" is not a canonical identifier"},
      {"to", [](CatalogSpec& s) { s.dependencies[0].to = "1"; },
       "dependencies[0].to \"1\" is not a canonical identifier"},
      {"self-edge", [](CatalogSpec& s) { s.dependencies[0].to = "api"; }, "dependency \"api-web\" is a self-edge"},
      {"retired endpoint", [](CatalogSpec& s) { s.dependencies[0].to = "old"; },
       "dependency \"api-web\" names an unknown endpoint"},
      {"impact", [](CatalogSpec& s) { s.dependencies[0].impact = "push"; },
       "dependencies[0].impact \"push\" is unsupported"},
      {"empty bump", [](CatalogSpec& s) { s.dependencies[0].bump = ""; }, "dependencies[0].bump \"\" is unsupported"},
      {"propagating without a bump", [](CatalogSpec& s) { s.dependencies[0].bump = "none"; },
       "propagating dependency \"api-web\" has no bump intent"},
      {"order-only without a bump",
       [](CatalogSpec& s) {
         // The bump "none" is refused for a propagating dependency in the case above. Changing the
         // impact to "order-only" is all that makes it acceptable.
         s.dependencies[0].impact = "order-only";
         s.dependencies[0].bump = "none";
       },
       ""},
      {"one stage endpoint", [](CatalogSpec& s) { s.dependencies[0].beforeStage = ""; },
       "dependency \"api-web\" must bind both stage endpoints"},
      {"stage endpoint", [](CatalogSpec& s) { s.dependencies[0].afterStage = "Deploy"; },
       "dependencies[0].afterStage \"Deploy\" is not a canonical identifier"},
      {"unknown stage endpoint", [](CatalogSpec& s) { s.dependencies[0].beforeStage = "push"; },
       "dependency \"api-web\" names an unknown stage endpoint"},
      {"the same edge twice",
       [](CatalogSpec& s) {
         // The copy gets an id of its own, so the id rule passes and the refusal comes from the
         // identical endpoints and stages. The message names both ids, the earlier entry first.
         s.dependencies.push_back(s.dependencies[0]);
         s.dependencies[1].id = "api-web-2";
       },
       "dependencies \"api-web\" and \"api-web-2\" repeat one stage edge"},
      {"the same components through other stages",
       [](CatalogSpec& s) {
         // Compared with the case above, one stage endpoint differs as well. An edge is identified
         // by its components together with its stages, so two records may join the same pair of
         // components.
         s.dependencies.push_back(s.dependencies[0]);
         s.dependencies[1].id = "api-web-2";
         s.dependencies[1].afterStage = "build";
       },
       ""},
      {"dependencies absent", [](CatalogSpec& s) { s.dependencies.SetNull(); }, ""},
      // 6. Retirements.
      {"retired component", [](CatalogSpec& s) { s.retirements[0].component = "Old"; },
       "retirements[0].component \"Old\" is not a canonical identifier"},
      {"retirement repeated", [](CatalogSpec& s) { s.retirements.push_back(s.retirements[0]); },
       "repository catalog repeats retirement \"old\""},
      {"retirement still active", [](CatalogSpec& s) { s.retirements[0].component = "web"; },
       "retirement \"web\" is still an active component"},
      {"retirement without stages", [](CatalogSpec& s) { s.retirements[0].stages = json::List<StageSpec>::Empty(); },
       "retirement \"old\" has no stages"},
      {"retirement stages absent", [](CatalogSpec& s) { s.retirements[0].stages.SetNull(); },
       "retirement \"old\" has no stages"},
      {"retirement stage", [](CatalogSpec& s) { s.retirements[0].stages[0].action = ""; },
       "retirements[0].stages[0].action \"\" is not a canonical identifier"},
      {"retirements absent", [](CatalogSpec& s) { s.retirements.SetNull(); }, ""},
      {"component with no stages",
       [](CatalogSpec& s) {
         // The new component owns a path that nobody else has. An explicit empty stage list is
         // accepted for a component, while an absent one is refused, and a retirement needs at
         // least one stage.
         s.components.push_back(component("docs", {"docs"}));
         s.components[2].stages = json::List<StageSpec>::Empty();
       },
       ""},
  };
  // Every case gets its own copy of the fixture, so no mutation carries over into the next one.
  // EXPECT lets the remaining cases run after a mismatch, and the case name tells them apart.
  for (const auto& c : cases) {
    Catalog catalog = baseCatalog();
    c.mutate(catalog.spec);
    EXPECT_EQ(messageOf(validateCatalog(catalog)), c.want) << c.name;
  }
}

TEST(CatalogRecord, ValidateRecord) {
  struct Case {
    std::string name;
    // Receives the whole catalog and not just the spec, because apiVersion and kind are changed
    // here too.
    std::function<void(Catalog&)> mutate;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"valid", [](Catalog&) {}, ""},
      {"apiVersion before kind",
       [](Catalog& c) {
         // Both header fields are wrong, and only the apiVersion message may appear. The next case
         // changes kind alone to show that it is judged as well.
         c.apiVersion = "morvak/v1alpha1";
         c.kind = "Catalog";
       },
       "RepositoryCatalog apiVersion \"morvak/v1alpha1\" is unsupported"},
      {"kind", [](Catalog& c) { c.kind = "Catalog"; }, "record kind \"Catalog\" is not \"RepositoryCatalog\""},
      // validateCatalog alone takes these as empty.
      {"dependencies absent", [](Catalog& c) { c.spec.dependencies.SetNull(); },
       "repository catalog arrays must be explicit"},
      {"retirements absent", [](Catalog& c) { c.spec.retirements.SetNull(); },
       "repository catalog arrays must be explicit"},
      {"catalog rule", [](Catalog& c) { c.spec.components[0].bump = "x"; }, "components[0].bump \"x\" is unsupported"},
  };
  for (const auto& c : cases) {
    Catalog catalog = baseCatalog();
    c.mutate(catalog);
    // Goes through the member function, which adds the header and explicit-list rules. The last
    // case of the table shows that the rules of validateCatalog still apply behind them.
    EXPECT_EQ(messageOf(catalog.validateRecord()), c.want) << c.name;
  }
}

TEST(CatalogRecord, RoundTripsToTheSameBytes) {
  EXPECT_TRUE(isDecodableKind("RepositoryCatalog"));
  const Catalog catalog = baseCatalog();
  const auto encoded = EncodeRecord(&catalog);
  ASSERT_TRUE(encoded) << messageOf(encoded);
  // The identity is compared with a constant worked out independently, so a change of member
  // order, spacing or field names in the encoder fails here even when encoding and decoding still
  // agree with each other.
  EXPECT_EQ(encoded->identity, kBaseIdentity);
  const auto decoded = DecodeRecord(encoded->bytes);
  ASSERT_TRUE(decoded) << messageOf(decoded);
  EXPECT_EQ(decoded->identity, kBaseIdentity);
  const Catalog* back = recordAs<Catalog>(*decoded);
  ASSERT_NE(back, nullptr);
  // Equality shows that decoding lost no field that the comparison covers. Encoding the decoded
  // value again then shows that it leads back to the same bytes.
  EXPECT_EQ(*back, catalog);
  const auto again = EncodeRecord(back);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bytes, encoded->bytes);
}

TEST(CatalogRecord, DecodeRefusesAnAbsentList) {
  Catalog catalog = baseCatalog();
  const auto encoded = EncodeRecord(&catalog);
  ASSERT_TRUE(encoded);
  std::string bytes = encoded->bytes;
  const std::string retirements = R"("retirements":[)";
  const auto at = bytes.find(retirements);
  // Without this check a missing member would make substr keep the whole text, and the test would
  // go on with malformed JSON instead of an absent list.
  ASSERT_NE(at, std::string::npos);
  // Cut the whole list out and put null in its place (it ends the spec).
  bytes = bytes.substr(0, at) + R"("retirements":null}})";
  // Decoding applies the same explicit-list rule as validateRecord, with the same message, so null
  // cannot enter through the encoded form.
  EXPECT_EQ(messageOf(DecodeRecord(bytes)), "repository catalog arrays must be explicit");
}

}  // namespace
}  // namespace morvak::delivery
