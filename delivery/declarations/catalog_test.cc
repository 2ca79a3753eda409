/*
 * Holds the catalog's rules, its record form, the merge of its fragments and its content identity
 * to fixed messages and hashes. The table tests compare the whole message, so each case fixes both
 * the wording and which rule speaks first when several are broken. The validation tables start
 * each case from a fresh fixture catalog and change a few members. The merge tests cut the same
 * fixture into two shares, encode each as canonical JSON, and expect the merge of the two to give
 * the fixture back. The identity tests set the record identity, which follows stored order,
 * against the content identity, which does not. The expected hashes are literals, so a change to
 * the fixture's content or to the canonical form means working them out again.
 */
#include "delivery/declarations/catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "delivery/json/canonical.h"
#include "delivery/records/record.h"
#include "testsupport/catalog_fixture.h"
#include "testsupport/messages.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::messageOf;
using testsupport::replaced;
using namespace fixture;

// The SHA-256 of the fixture's canonical JSON, worked out apart from this
// code: the same value written as JSON with sorted members and no blanks.
constexpr char kBaseIdentity[] = "fd561357dd95471fe6c89624a33811d6e612f8c94c48e515ad7a13dc27daebca";
// The fixture with its components in the other order, as stored.
constexpr char kReversedIdentity[] = "bb433887bef487f12edbf8e14f6cad1f1ac86cfa79607551385eac8020ee7082";
// The content identity of both: the copy with every list sorted.
constexpr char kBaseContent[] = "6261fd68c065f66a3bc37d504ee538e308b5cdd1b2e7d0b9afd800c7c16ae3a8";
// The content identity of richCatalog, and of it with a second entry in
// every top-level list.
constexpr char kRichContent[] = "628d31d9a8751fab80237614260e3234f8b6eb29f48e4206e98d93a1c8d0a064";
constexpr char kMoreContent[] = "893e4fa5b4ddb5ce93c5ae19524e10b9f73ee6e59113a1ab8cb2e846eb9cfb2c";

// Catalog members as one fragment document.
CatalogFragment fragment(std::string name, CatalogSpec spec) {
  // The bytes go through the real encoder, so the merge tests also cover the way from canonical
  // JSON back to a catalog.
  auto bytes = canonicalJSON(fixture::fragmentCatalog(std::move(spec)));
  // A non-fatal check, because gtest's ASSERT macros cannot be used in a function that returns a
  // value. The name tells which fragment failed to encode.
  EXPECT_TRUE(bytes) << name;
  // After a failed encoding the data is empty, which the decoder refuses as size 0, so such a
  // fragment cannot pass for a good one in a merge.
  return {std::move(name), bytes.value_or("")};
}

// The fixture in two fragments: a holds api and the bootstrap group, b the
// rest.
CatalogSpec shareA() {
  // Only components and bootstrap groups are assigned. The other two lists must still reach the
  // decoder as arrays, because decodeCatalogFragment refuses a null list; fragment() sends the
  // spec through fixture::fragmentCatalog before encoding it.
  const Catalog base = baseCatalog();
  CatalogSpec s;
  // The first component goes here and the second into shareB, so that appending a and then b
  // restores the fixture's own order and the merged catalog can be compared with it directly.
  s.components = {base.spec.components[0]};
  s.bootstrapGroups = base.spec.bootstrapGroups;
  return s;
}

// Not a valid catalog by itself: its dependency starts at api, which only shareA declares. The
// merge cases use that both ways, together with shareA to show that a dependency may cross
// fragments, and alone to get the unknown endpoint message.
CatalogSpec shareB() {
  const Catalog base = baseCatalog();
  CatalogSpec s;
  s.components = {base.spec.components[1]};
  s.dependencies = base.spec.dependencies;
  s.retirements = base.spec.retirements;
  return s;
}

// Cases are grouped in the order the rules are judged. Where a case breaks two rules at once, the
// expected message is that of the earlier one, so moving a check within validateCatalog fails here
// even if every single rule still holds.
TEST(ValidateCatalog, RulesInOrder) {
  struct Case {
    std::string name;
    // Gets the spec of a copy made for this case alone, so it may change anything in it.
    std::function<void(CatalogSpec&)> mutate;
    // The complete message, or the empty string when the catalog must be accepted.
    std::string want;
  };
  const std::vector<Case> cases = {
      {"valid", [](CatalogSpec&) {}, ""},
      // 1. Components, before anything else.
      {"no components",
       [](CatalogSpec& s) {
         // Two faults, an empty component list and null bootstrap groups. The message about
         // components shows that they are judged first; the next case shows that a null list gets
         // the same words as an empty one.
         s.components = json::List<ComponentSpec>::Empty();
         s.bootstrapGroups.SetNull();
       },
       "repository catalog has no components"},
      {"absent components", [](CatalogSpec& s) { s.components.SetNull(); }, "repository catalog has no components"},
      // 2. Bootstrap groups.
      {"bootstrap groups absent",
       [](CatalogSpec& s) {
         // The bad component id in the next line would be reported by the component rules, so this
         // case proves that the bootstrap groups are judged before any component.
         s.bootstrapGroups.SetNull();
         s.components[0].id = "API";
       },
       "bootstrapGroups must be an explicit array"},
      {"bootstrap group", [](CatalogSpec& s) { s.bootstrapGroups = {"Core"}; },
       "bootstrapGroups[0] \"Core\" is not a canonical identifier"},
      {"bootstrap group repeated",
       [](CatalogSpec& s) {
         // Each entry is a canonical identifier, so the repeat is the only fault left to report.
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
         // Both members are bad. The policy is reported, which fixes the order of the two checks
         // within one component.
         s.components[0].versionPolicy = "Semver";
         s.components[0].initial = "";
       },
       "components[0].versionPolicy \"Semver\" is not a canonical identifier"},
      {"initial", [](CatalogSpec& s) { s.components[0].initial = " 1.0.0"; },
       "components[0].initial \" 1.0.0\" is not a canonical coordinate"},
      {"bump", [](CatalogSpec& s) { s.components[0].bump = "huge"; },
       "components[0].bump \"huge\" is unsupported (accepted: none, patch, minor, major)"},
      {"owns empty", [](CatalogSpec& s) { s.components[1].owns = json::List<std::string>::Empty(); },
       "components[1].owns has no repository prefixes"},
      {"owns absent", [](CatalogSpec& s) { s.components[1].owns.SetNull(); },
       "components[1].owns has no repository prefixes"},
      {"owned path", [](CatalogSpec& s) { s.components[0].owns[1] = "libs//api"; },
       "components[0].owns[1] \"libs//api\" is not a canonical repository path"},
      {"owned path repeated",
       [](CatalogSpec& s) {
         // Both entries are canonical paths owned by the same component, so this is a repeat
         // within one list and not an overlap between components.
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
       "components[0].projection.renderer \"json\" is unsupported (accepted: coordinate-line-v1)"},
      {"projection mode", [](CatalogSpec& s) { s.components[0].projection->mode = "100755"; },
       "components[0].projection.mode \"100755\" is unsupported (accepted: 100644)"},
      {"projection outside ownership",
       [](CatalogSpec& s) { s.components[0].projection->path = "services/apix/VERSION"; },
       "components[0].projection.path \"services/apix/VERSION\" is outside component ownership"},
      {"projection at an owned path",
       [](CatalogSpec& s) {
         // The path equals the owned prefix itself. It is accepted, so being inside ownership
         // includes being the owned path, not only lying below it.
         s.components[1].projection = ProjectionSpec{"web", "coordinate-line-v1", "100644"};
       },
       ""},
      // Also an overlap, but the per-component rule comes first.
      {"projection path repeated",
       [](CatalogSpec& s) {
         // The second component is made to own the path, because the projection copied in the next
         // line would otherwise lie outside its ownership and break that rule too.
         s.components[1].owns = {"services/api/VERSION"};
         s.components[1].projection = s.components[0].projection;
       },
       "components \"api\" and \"web\" repeat projection path \"services/api/VERSION\""},
      {"a later component's fault before an overlap",
       [](CatalogSpec& s) {
         // This path lies below services/api, which api owns, so an overlap exists as well. The
         // bad bump of components[1] is still reported, which means every component is checked
         // through before ownership is compared across components.
         s.components[1].owns = {"services/api/x"};
         s.components[1].bump = "";
       },
       "components[1].bump \"\" is unsupported (accepted: none, patch, minor, major)"},
      // 4. Ownership, found in path order, not list order.
      {"nested paths of one component", [](CatalogSpec& s) { s.components[0].owns.push_back("services/api/sub"); }, ""},
      {"whole segments only", [](CatalogSpec& s) { s.components[1].owns = {"libs/api-extra"}; }, ""},
      {"a prefix of another's path",
       [](CatalogSpec& s) {
         // In path order web comes before web/api, so the message names web first although api is
         // first in the list.
         s.components[0].owns = {"web/api"};
         // The fixture's projection at services/api/VERSION would lie outside the new ownership
         // and be refused before the overlap was looked for, so it is removed.
         s.components[0].projection.reset();
       },
       "component ownership web:web overlaps api:web/api"},
      {"the same path",
       [](CatalogSpec& s) {
         // Both components own libs/api, so the path alone cannot order the two; api is expected
         // first. The entry z ahead of it shows that the position within owns plays no part.
         s.components[1].owns = {"z", "libs/api"};
       },
       "component ownership api:libs/api overlaps web:libs/api"},
      // Ownership is judged before any dependency.
      {"overlap before a dependency",
       [](CatalogSpec& s) {
         // As a prefix of services/api, this path sorts before it, and web is named first. The bad
         // endpoint in the next line must stay unreported.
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
         s.dependencies.push_back(s.dependencies[0]);
         // With another stage the two records are different edges, so only the repeated id is
         // wrong.
         s.dependencies[1].afterStage = "build";
       },
       "repository catalog repeats dependency \"api-web\""},
      {"from", [](CatalogSpec& s) { s.dependencies[0].from = "API"; },
       "dependencies[0].from \"API\" is not a canonical identifier"},
      {"to", [](CatalogSpec& s) { s.dependencies[0].to = "1"; },
       "dependencies[0].to \"1\" is not a canonical identifier"},
      {"self-edge", [](CatalogSpec& s) { s.dependencies[0].to = "api"; }, "dependency \"api-web\" is a self-edge"},
      {"retired endpoint", [](CatalogSpec& s) { s.dependencies[0].to = "old"; },
       "dependencies[0].to \"old\" is not an active component of this catalog: dependency \"api-web\" names an "
       "unknown endpoint"},
      {"misspelt from endpoint", [](CatalogSpec& s) { s.dependencies[0].from = "apl"; },
       "dependencies[0].from \"apl\" is not an active component of this catalog: dependency \"api-web\" names an "
       "unknown endpoint"},
      {"impact", [](CatalogSpec& s) { s.dependencies[0].impact = "push"; },
       "dependencies[0].impact \"push\" is unsupported (accepted: propagate, order-only)"},
      {"empty bump", [](CatalogSpec& s) { s.dependencies[0].bump = ""; },
       "dependencies[0].bump \"\" is unsupported (accepted: none, patch, minor, major)"},
      {"propagating without a bump", [](CatalogSpec& s) { s.dependencies[0].bump = "none"; },
       "propagating dependency \"api-web\" has no bump intent"},
      {"order-only without a bump",
       [](CatalogSpec& s) {
         // A dependency that only orders stages carries no impact, so a bump of none is accepted
         // here, while the case above refuses it for a propagating one.
         s.dependencies[0].impact = "order-only";
         s.dependencies[0].bump = "none";
       },
       ""},
      {"one stage endpoint", [](CatalogSpec& s) { s.dependencies[0].beforeStage = ""; },
       "dependency \"api-web\" must bind both stage endpoints"},
      {"stage endpoint", [](CatalogSpec& s) { s.dependencies[0].afterStage = "Deploy"; },
       "dependencies[0].afterStage \"Deploy\" is not a canonical identifier"},
      {"unknown stage endpoint", [](CatalogSpec& s) { s.dependencies[0].beforeStage = "push"; },
       "dependencies[0].beforeStage \"push\" is not a stage of component \"web\" (its stages: build, deploy): "
       "dependency \"api-web\" names an unknown stage endpoint"},
      {"unknown after stage", [](CatalogSpec& s) { s.dependencies[0].afterStage = "deplyo"; },
       "dependencies[0].afterStage \"deplyo\" is not a stage of component \"api\" (its stages: build, deploy): "
       "dependency \"api-web\" names an unknown stage endpoint"},
      {"the same edge twice",
       [](CatalogSpec& s) {
         s.dependencies.push_back(s.dependencies[0]);
         // A new id alone does not make a new edge: components and both stages are still equal,
         // and the message names the two records by their ids.
         s.dependencies[1].id = "api-web-2";
       },
       "dependencies \"api-web\" and \"api-web-2\" repeat one stage edge"},
      {"the same components through other stages",
       [](CatalogSpec& s) {
         s.dependencies.push_back(s.dependencies[0]);
         s.dependencies[1].id = "api-web-2";
         // Changing one stage is enough to make the edge different, so an edge is identified by
         // its components together with its stages, and two components may be joined more than
         // once.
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
         s.components.push_back(component("docs", {"docs"}));
         // An explicit empty list is fine for an active component, while a null one is refused
         // further up. A retirement is stricter and must have at least one stage.
         s.components[2].stages = json::List<StageSpec>::Empty();
       },
       ""},
  };
  // A new base catalog for each case keeps one mutation from reaching the next, so cases can be
  // added or reordered freely.
  for (const auto& c : cases) {
    Catalog catalog = baseCatalog();
    c.mutate(catalog.spec);
    EXPECT_EQ(messageOf(validateCatalog(catalog)), c.want) << c.name;
  }
}

// Covers what validateRecord adds to validateCatalog: the check of apiVersion and kind, and the
// demand that the lists be explicit. The last case shows that the catalog rules still run after
// these.
TEST(CatalogRecord, ValidateRecord) {
  struct Case {
    std::string name;
    std::function<void(Catalog&)> mutate;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"valid", [](Catalog&) {}, ""},
      {"apiVersion before kind",
       [](Catalog& c) {
         // Both envelope members are wrong, and only apiVersion may be reported.
         c.apiVersion = "morvak/v1alpha1";
         c.kind = "Catalog";
       },
       "RepositoryCatalog apiVersion \"morvak/v1alpha1\" is unsupported (accepted: morvak/v1alpha2)"},
      {"kind", [](Catalog& c) { c.kind = "Catalog"; }, "record kind \"Catalog\" is not \"RepositoryCatalog\""},
      // validateCatalog alone takes these as empty.
      {"dependencies absent", [](Catalog& c) { c.spec.dependencies.SetNull(); },
       "repository catalog arrays must be explicit"},
      {"retirements absent", [](Catalog& c) { c.spec.retirements.SetNull(); },
       "repository catalog arrays must be explicit"},
      {"catalog rule", [](Catalog& c) { c.spec.components[0].bump = "x"; },
       "components[0].bump \"x\" is unsupported (accepted: none, patch, minor, major)"},
  };
  for (const auto& c : cases) {
    Catalog catalog = baseCatalog();
    c.mutate(catalog);
    EXPECT_EQ(messageOf(catalog.validateRecord()), c.want) << c.name;
  }
}

TEST(CatalogRecord, RoundTripsToTheSameBytes) {
  // Asked first, so that a kind missing from the decoders shows up by itself and not only as a
  // failed decode below.
  EXPECT_TRUE(isDecodableKind("RepositoryCatalog"));
  const Catalog catalog = baseCatalog();
  const auto encoded = EncodeRecord(&catalog);
  ASSERT_TRUE(encoded) << messageOf(encoded);
  // The record identity is taken over the catalog as stored. It differs from the content identity
  // of the same fixture, kBaseContent, which is taken over the sorted copy.
  EXPECT_EQ(encoded->identity, kBaseIdentity);
  const auto decoded = DecodeRecord(encoded->bytes);
  ASSERT_TRUE(decoded) << messageOf(decoded);
  EXPECT_EQ(decoded->identity, kBaseIdentity);
  const Catalog* back = recordAs<Catalog>(*decoded);
  // Stops the test when the decoded record is not a Catalog, before the pointer is dereferenced.
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(*back, catalog);
  // Equal members do not prove equal bytes, so the decoded catalog is encoded once more.
  // Identities are hashes of the bytes, and a member written differently the second time would
  // give the record another identity.
  const auto again = EncodeRecord(back);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bytes, encoded->bytes);
}

TEST(CatalogRecord, DecodeRefusesAnAbsentList) {
  Catalog catalog = baseCatalog();
  // Starts from the bytes of a valid record, so that the null put in below is the only thing wrong
  // with them.
  const auto encoded = EncodeRecord(&catalog);
  ASSERT_TRUE(encoded);
  std::string bytes = encoded->bytes;
  // The search relies on canonical JSON having no blanks between a name and its value. Sorted
  // members put retirements last in spec, and spec last in the document after apiVersion and kind,
  // so everything after the cut can be replaced by null and two closing braces.
  const std::string retirements = R"("retirements":[)";
  const auto at = bytes.find(retirements);
  ASSERT_NE(at, std::string::npos);
  // Cut the whole list out and put null in its place (the last member of spec).
  bytes = bytes.substr(0, at) + R"("retirements":null}})";
  EXPECT_EQ(messageOf(DecodeRecord(bytes)), "repository catalog arrays must be explicit");
}

TEST(DecodeCatalogFragment, DocumentForm) {
  // Ends with a comma, so each document built on it has to add its spec and the closing brace.
  const std::string kEnvelope = R"({"apiVersion":"morvak/v1alpha2","kind":"RepositoryCatalog",)";
  // Breaks several catalog rules on purpose: it has no components, its dependency runs from x to
  // x, and impact, bump and both stages are empty. Decoding must accept it all the same, since a
  // single fragment is held to the document form alone.
  const std::string kOnlyDependencies =
      kEnvelope + R"("spec":{"components":[],"dependencies":[{"id":"d","from":"x","to":"x","impact":"","bump":"",)" +
      R"("afterStage":"","beforeStage":""}],"bootstrapGroups":[],"retirements":[]}})";
  struct Case {
    std::string name;
    std::string data;
    std::string want;
  };
  // The two documents of a refused size, nothing at all and a run of blanks, are not JSON either,
  // yet the message speaks of the size, so the size is checked before parsing. Trailing blanks are
  // allowed in JSON and count as bytes, which is how a document of exactly 1048576 bytes can still
  // decode.
  const std::vector<Case> cases = {
      // The catalog rules wait for the merge.
      {"a share of a catalog", kOnlyDependencies, ""},
      {"empty", "", "a.json size 0 is outside 1..1048576 bytes"},
      // Blanks after the document bring it to the bound exactly.
      {"exactly the bound", kOnlyDependencies + std::string(1048576 - kOnlyDependencies.size(), ' '), ""},
      {"too long", std::string(1048577, ' '), "a.json size 1048577 is outside 1..1048576 bytes"},
      {"no spec", R"({"apiVersion":"morvak/v1alpha2","kind":"RepositoryCatalog"})",
       "decoding a.json: missing JSON field \"spec\" at $"},
      {"apiVersion", replaced(kOnlyDependencies, "v1alpha2", "v1"),
       "a.json apiVersion \"morvak/v1\" is unsupported (accepted: morvak/v1alpha2)"},
      {"kind", replaced(kOnlyDependencies, "RepositoryCatalog", "Catalog"),
       "a.json kind \"Catalog\" is unsupported (accepted: RepositoryCatalog)"},
      {"null dependencies",
       kEnvelope + R"("spec":{"components":[],"dependencies":null,"bootstrapGroups":[],"retirements":[]}})",
       "a.json arrays must be explicit"},
  };
  for (const auto& c : cases) EXPECT_EQ(messageOf(decodeCatalogFragment("a.json", c.data)), c.want) << c.name;
}

// Merges the same two shares in both orders. Members are appended in the order given, so the
// stored catalogs and their record identities differ, while the content identity must be the same
// for both.
TEST(MergeCatalog, OrderChangesOnlyTheRecordIdentity) {
  const auto ab = MergeCatalog({fragment("a.json", shareA()), fragment("b.json", shareB())});
  ASSERT_TRUE(ab) << messageOf(ab);
  // Full equality, which also shows that the merge fills in the envelope and loses no member.
  EXPECT_EQ(*ab, baseCatalog());
  const auto ba = MergeCatalog({fragment("b.json", shareB()), fragment("a.json", shareA())});
  ASSERT_TRUE(ba) << messageOf(ba);
  // With b first its only component, web, takes index 0, which is the reversed order that
  // kReversedIdentity stands for.
  EXPECT_EQ(ba->spec.components[0].id, "web");
  const auto abRecord = RecordIdentityOf(*ab);
  const auto baRecord = RecordIdentityOf(*ba);
  ASSERT_TRUE(abRecord && baRecord);
  EXPECT_EQ(*abRecord, kBaseIdentity);
  EXPECT_EQ(*baRecord, kReversedIdentity);
  // Checked before the value, because value_or in the next line would turn an error into an empty
  // string and hide its message.
  EXPECT_EQ(messageOf(CatalogIdentity(*ab)), "");
  EXPECT_EQ(CatalogIdentity(*ab).value_or(""), kBaseContent);
  EXPECT_EQ(CatalogIdentity(*ba).value_or(""), kBaseContent);
}

TEST(MergeCatalog, Refusals) {
  // Takes the spec by value and returns the changed copy, so a share can be extended inside a case
  // without touching any other.
  const auto withComponent = [](CatalogSpec s, std::string id, std::string owns) {
    s.components.push_back(component(std::move(id), {std::move(owns)}));
    return s;
  };
  const auto withGroup = [](CatalogSpec s, std::string group) {
    s.bootstrapGroups.push_back(std::move(group));
    return s;
  };
  CatalogSpec twiceRetired = shareB();
  // The retirement is repeated here and a bootstrap group is repeated where the case uses it, so
  // one fragment has two clashing claims and the message tells which kind is claimed first.
  twiceRetired.retirements.push_back(twiceRetired.retirements[0]);
  struct Case {
    std::string name;
    std::vector<CatalogFragment> fragments;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no documents", {}, "a repository catalog has no documents"},
      // Counted before any fragment is read.
      {"too many documents", std::vector<CatalogFragment>(1025, CatalogFragment{"x.json", ""}),
       "a repository catalog has 1025 documents, limit 1024"},
      {"a fragment's own fault",
       {fragment("a.json", shareA()), {"b.json", ""}},
       "b.json size 0 is outside 1..1048576 bytes"},
      {"component in two fragments",
       {fragment("a.json", shareA()), fragment("b.json", withComponent(shareB(), "api", "x"))},
       "component \"api\" is declared in both a.json and b.json"},
      {"dependency in two fragments",
       {fragment("a.json", shareB()), fragment("b.json",
                                               [] {
                                                 // The two shares have no component, group or
                                                 // retirement in common, so adding the dependency
                                                 // list of the one to the other leaves that
                                                 // dependency as the only clash.
                                                 CatalogSpec s = shareA();
                                                 s.dependencies = shareB().dependencies;
                                                 return s;
                                               }())},
       "dependency \"api-web\" is declared in both a.json and b.json"},
      {"retirement in two fragments",
       {fragment("a.json", shareB()), fragment("b.json",
                                               [] {
                                                 // The same arrangement as in the case above, with
                                                 // the retirement as the only id claimed twice.
                                                 CatalogSpec s = shareA();
                                                 s.retirements = shareB().retirements;
                                                 return s;
                                               }())},
       "retirement \"old\" is declared in both a.json and b.json"},
      {"bootstrap group in two fragments",
       {fragment("a.json", shareA()), fragment("b.json", withGroup(shareB(), "core"))},
       "bootstrap group \"core\" is declared in both a.json and b.json"},
      // A repeat inside one fragment names it twice, before the catalog
      // rules could.
      {"component twice in one fragment",
       {fragment("a.json", withComponent(shareA(), "api", "x")), fragment("b.json", shareB())},
       "component \"api\" is declared in both a.json and a.json"},
      {"bootstrap group twice in one fragment",
       {fragment("a.json", withGroup(shareA(), "core"))},
       "bootstrap group \"core\" is declared in both a.json and a.json"},
      // Claims go components, dependencies, retirements, bootstrap groups.
      {"retirement claimed before bootstrap group",
       {fragment("b.json", withGroup(withGroup(twiceRetired, "g"), "g"))},
       "retirement \"old\" is declared in both b.json and b.json"},
      // Four name spaces: a dependency may share a component's id.
      {"a component id used by a dependency",
       {fragment("a.json", shareA()), fragment("b.json",
                                               [] {
                                                 // The id equals that of a component from a.json.
                                                 // Claims are keyed by kind as well as id, so the two
                                                 // do not clash.
                                                 CatalogSpec s = shareB();
                                                 s.dependencies[0].id = "api";
                                                 return s;
                                               }())},
       ""},
      // The merged catalog is held to the catalog rules; a dependency may
      // name components of another fragment. A broken element is named by
      // its fragment and its place there, before the merged catalog's words.
      {"merged catalog rule", {fragment("a.json", shareB())},
       "a.json (its dependencies[0]): dependencies[0].from \"api\" is not an active component of this catalog: "
       "dependency \"api-web\" names an unknown endpoint"},
      {"a component of the second fragment",
       {fragment("a.json", shareA()), fragment("b.json",
                                               [] {
                                                 CatalogSpec s = shareB();
                                                 // The message holds two indexes. a.json contributes
                                                 // one component, so the first of b.json is
                                                 // components[1] in the merged catalog, and taking
                                                 // off the start of 1 gives components[0] within
                                                 // b.json.
                                                 s.components[0].bump = "huge";
                                                 return s;
                                               }())},
       "b.json (its components[0]): components[1].bump \"huge\" is unsupported (accepted: none, patch, minor, major)"},
      {"a retirement after a fragment of none",
       {fragment("a.json", shareA()), fragment("b.json",
                                               [] {
                                                 CatalogSpec s = shareB();
                                                 // a.json has no retirements, so both fragments begin
                                                 // at index 0 of the merged list. The search for the
                                                 // owner of retirements[0] must pass over the empty
                                                 // fragment and name b.json.
                                                 s.retirements[0].stages = json::List<StageSpec>::Empty();
                                                 return s;
                                               }())},
       "b.json (its retirements[0]): retirement \"old\" has no stages"},
      // An overlap is between two components, each named already.
      {"ownership across fragments", {fragment("a.json", shareA()), fragment("b.json", withComponent(shareB(), "db", "libs/api/db"))},
       "component ownership api:libs/api overlaps db:libs/api/db"},
  };
  for (const auto& c : cases) EXPECT_EQ(messageOf(MergeCatalog(c.fragments)), c.want) << c.name;
}

// The merger keeps nothing of the fragments it was given: each name and
// bytes are dropped right after Add, and a later claim still names the
// fragment that made the first.
TEST(CatalogMerger, OneFragmentAtATime) {
  auto merger = CatalogMerger::Start(3);
  ASSERT_TRUE(merger) << messageOf(merger);
  for (const CatalogFragment& f : {fragment("a.json", shareA()), fragment("b.json", shareB())}) {
    // Name and data are copied into strings of the loop body so that they can be overwritten once
    // Add has returned.
    std::string name = f.Name;
    std::string data = f.Data;
    EXPECT_EQ(messageOf(merger->Add(name, data)), "") << f.Name;
    // Overwriting at the same length changes the characters in place. A view kept by the merger
    // would then read a run of x, and the clash checked after the loop could not name a.json.
    name.assign(name.size(), 'x');
    data.assign(data.size(), 'x');
  }
  const CatalogFragment again = fragment("c.json", shareA());
  EXPECT_EQ(messageOf(merger->Add(again.Name, again.Data)), "component \"api\" is declared in both a.json and c.json");

  // A new merger is needed, because a failed Add ends the first one.
  auto whole = CatalogMerger::Start(2);
  ASSERT_TRUE(whole);
  for (const CatalogFragment& f : {fragment("a.json", shareA()), fragment("b.json", shareB())}) {
    ASSERT_EQ(messageOf(whole->Add(f.Name, f.Data)), "") << f.Name;
  }
  // Finish can be called only on an rvalue, since it consumes the merger, hence the move. The
  // merger is not used again after it.
  const auto merged = std::move(*whole).Finish();
  ASSERT_TRUE(merged) << messageOf(merged);
  EXPECT_EQ(*merged, baseCatalog());

  EXPECT_EQ(messageOf(CatalogMerger::Start(0)), "a repository catalog has no documents");
  EXPECT_EQ(messageOf(CatalogMerger::Start(1025)), "a repository catalog has 1025 documents, limit 1024");
}

// Builds a catalog with at least two entries in each list under test, then reverses one list per
// case. The content identity must stay the same and the record identity must change.
TEST(CatalogIdentity, IndependentOfListOrder) {
  const Catalog rich = richCatalog();
  // CatalogIdentity does not validate but expects a valid catalog, so the fixture is checked
  // before its hash is compared.
  ASSERT_EQ(messageOf(validateCatalog(rich)), "");
  ASSERT_EQ(CatalogIdentity(rich).value_or(""), kRichContent);
  // Already canonical, the record identity is the content identity.
  EXPECT_EQ(RecordIdentityOf(canonicalCatalog(rich)).value_or(""), kRichContent);

  // Two entries in every top-level list and in a retirement's stages.
  Catalog more = rich;
  more.spec.dependencies.push_back(more.spec.dependencies[0]);
  // The copied dependency needs an id of its own and, in the next line, another stage. Otherwise
  // the catalog would break the rules against repeated ids and repeated edges and the validation
  // below would stop the test.
  more.spec.dependencies[1].id = "api-web-2";
  more.spec.dependencies[1].afterStage = "build";
  more.spec.bootstrapGroups.push_back("edge");
  // Two stages, given out of sorted order, so that the case for a retirement's stages has
  // something to reverse.
  more.spec.retirements.push_back({"older", {stage("purge"), stage("archive")}});
  ASSERT_EQ(messageOf(validateCatalog(more)), "");
  ASSERT_EQ(CatalogIdentity(more).value_or(""), kMoreContent);

  // Reversing a list of fewer than two entries would change nothing. The check that the record
  // identity differs catches such a case, which would otherwise pass without testing anything.
  const auto reverse = [](auto& list) { std::reverse(list.begin(), list.end()); };
  struct Case {
    std::string name;
    std::function<void(CatalogSpec&)> mutate;
  };
  const std::vector<Case> cases = {
      {"components", [&](CatalogSpec& s) { reverse(s.components); }},
      {"owns", [&](CatalogSpec& s) { reverse(s.components[0].owns); }},
      {"stages", [&](CatalogSpec& s) { reverse(s.components[0].stages); }},
      {"needs", [&](CatalogSpec& s) { reverse(s.components[0].stages[1].needs); }},
      {"inputs", [&](CatalogSpec& s) { reverse(s.components[0].stages[1].inputs); }},
      {"locks", [&](CatalogSpec& s) { reverse(s.components[0].stages[1].locks); }},
      {"effects", [&](CatalogSpec& s) { reverse(s.components[0].stages[1].effects); }},
      {"predicates", [&](CatalogSpec& s) { reverse(s.components[0].stages[1].predicates); }},
      {"postconditions", [&](CatalogSpec& s) { reverse(s.components[0].stages[1].postconditions); }},
      {"resolvesDebt", [&](CatalogSpec& s) { reverse(s.components[0].stages[1].resolvesDebt); }},
      {"dependencies", [&](CatalogSpec& s) { reverse(s.dependencies); }},
      {"bootstrapGroups", [&](CatalogSpec& s) { reverse(s.bootstrapGroups); }},
      {"retirements", [&](CatalogSpec& s) { reverse(s.retirements); }},
      {"retirement stages", [&](CatalogSpec& s) { reverse(s.retirements[1].stages); }},
  };
  for (const auto& c : cases) {
    // Each case reverses a list in its own copy, so what changes the record identity is that one
    // list and nothing from an earlier case.
    Catalog changed = more;
    c.mutate(changed.spec);
    EXPECT_EQ(CatalogIdentity(changed).value_or(""), kMoreContent) << c.name;
    // As stored, the order belongs to the record.
    EXPECT_NE(RecordIdentityOf(changed).value_or(""), RecordIdentityOf(more).value_or("")) << c.name;
  }
}

// The two catalogs differ in three places, retirements, dependencies and one stage's locks, each
// null in the one and empty in the other. This covers lists at the top level as well as inside a
// stage.
TEST(CatalogIdentity, NullAndEmptyAgreeButProjectionsDoNot) {
  Catalog withEmpty = baseCatalog();
  withEmpty.spec.retirements = json::List<RetirementSpec>::Empty();
  withEmpty.spec.components[0].stages[0].locks = json::List<std::string>::Empty();
  // Copied while the dependencies are still those of the fixture. Each copy then clears them in
  // its own way, null below and an empty list further down.
  Catalog withNull = withEmpty;
  withNull.spec.retirements.SetNull();
  withNull.spec.dependencies.SetNull();
  withNull.spec.components[0].stages[0].locks.SetNull();
  withEmpty.spec.dependencies = json::List<DependencySpec>::Empty();
  // The two fallbacks differ, so that two failed encodings cannot count as equal identities.
  EXPECT_EQ(CatalogIdentity(withNull).value_or("a"), CatalogIdentity(withEmpty).value_or("b"));
  // As written, though, null and [] are different values.
  EXPECT_NE(canonicalJSON(withNull).value_or(""), canonicalJSON(withEmpty).value_or(""));
  // A null list is written out as null and not left out, so the member stays visible in the bytes
  // that are hashed.
  EXPECT_NE(canonicalJSON(withNull).value_or("").find(R"("retirements":null)"), std::string::npos);

  Catalog withProjection = baseCatalog();
  withProjection.spec.components[1].projection = ProjectionSpec{"web/VERSION", "coordinate-line-v1", "100644"};
  EXPECT_NE(CatalogIdentity(withProjection).value_or("a"), kBaseContent);
}

// Uses a catalog with unsorted lists and sets two of them to null, one inside a stage and one at
// the top level, to see both turned into empty lists.
TEST(CanonicalCatalog, SortedDeepCopy) {
  Catalog input = richCatalog();
  input.spec.components[1].stages[0].locks.SetNull();
  input.spec.dependencies.SetNull();
  // A separate copy to compare with afterwards, since the call under test must not sort or fill in
  // the lists of its argument.
  const Catalog before = input;
  const Catalog c = canonicalCatalog(input);
  EXPECT_EQ(input, before);  // the argument is left as it was

  EXPECT_FALSE(c.spec.dependencies.is_null());
  EXPECT_TRUE(c.spec.dependencies.empty());
  EXPECT_FALSE(c.spec.components[1].stages[0].locks.is_null());
  EXPECT_EQ(c.spec.components[0].owns, (json::List<std::string>{"libs/api", "services/api"}));
  // The projection is carried over as it is, since it is a single value with nothing to sort.
  EXPECT_EQ(c.spec.components[0].projection, input.spec.components[0].projection);
  EXPECT_FALSE(c.spec.components[1].projection.has_value());  // null stays null
  const StageSpec& d = c.spec.components[0].stages[1];
  EXPECT_EQ(d.needs, (json::List<std::string>{"api/assemble", "api/build"}));
  EXPECT_EQ(d.inputs[0].name, "image");
  // Effects by resource, then kind: a (update) before b (create).
  EXPECT_EQ(d.effects[0].resource, "svc:a");
  // Checks by observer whatever the rest; then resource before kind.
  EXPECT_EQ(d.predicates, (json::List<CheckSpec>{check("o1", "z", "z"), check("o2", "a", "a")}));
  // The observers are equal, so the next key decides. The last argument is the resource and r
  // comes before s, which puts the check of kind b ahead of the one of kind a.
  EXPECT_EQ(d.postconditions, (json::List<CheckSpec>{check("o1", "b", "r"), check("o1", "a", "s")}));
  EXPECT_EQ(d.resolvesDebt, (json::List<std::string>{"debt-a", "debt-b"}));

  // Called with a list that was never given a value; the result must still be a real list, because
  // canonical form has no null lists.
  const json::List<StageSpec> stages = canonicalStages(json::List<StageSpec>());
  EXPECT_FALSE(stages.is_null());
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
