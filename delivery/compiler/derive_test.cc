/*
 * Tests the impact analysis by itself, then the whole derivation, then Compile, on small catalogs
 * from the fixture. The analysis tests edit a base and a head catalog, pass their canonical copies
 * to analyzeImpact, and compare the result as rows of text or the refusal as its full message.
 * compilerWith builds a compiler from an edited policy, and the policyID of a compiler goes into
 * the input, so the compiler has to exist before the input does. The later tests start from an
 * input that derives or compiles and alter a few fields to see what changes in the plan, its
 * readiness or its size bound.
 */
#include "delivery/compiler/compiler.h"
#include "delivery/compiler/derive.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/sha256.h"
#include "testsupport/compiler_fixture.h"
#include "testsupport/messages.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::messageOf;
using Rows = std::vector<std::string>;

// The edit runs on the policy before NewCompiler sees it, so the compiler's policyID and limits
// come from the edited policy. An empty function leaves the fixture's policy as it is.
Compiler compilerWith(const std::function<void(PolicySpec&)>& edit = {}) {
  Policy p = fixture::compilerPolicy();
  if (edit) edit(p.spec);
  auto c = NewCompiler(fixture::kEngine, fixture::trustedRegistry(), p);
  EXPECT_TRUE(c) << messageOf(c);
  // A compiler that could not be built has already failed the test through the EXPECT above; the
  // default one lets the caller run on without dereferencing an empty result.
  return c ? *c : Compiler{};
}

// One row per impacted component: "id bump run|order: reasons".
Rows rowsOf(const ImpactMap& impact) {
  // ImpactMap and its reason sets are ordered containers, so rows come out by component id and
  // reasons in byte order, whatever order the analysis found them in. Expected rows have to be
  // written in that order, for example "dependency:d1:after" ahead of "dependency:d1:before".
  Rows rows;
  for (const auto& [id, s] : impact) {
    std::string row = id + " " + s.bump + (s.execute ? " run:" : " order:");
    for (const auto& r : s.reasons) row += " " + r;
    rows.push_back(row);
  }
  return rows;
}

// Returns a reference into the catalog so that a case can edit the component in place. An unknown
// id records a failure and falls back to the first component, which needs the catalog to have at
// least one.
ComponentSpec& find(Catalog& c, std::string_view id) {
  for (auto& x : c.spec.components) {
    if (x.id == id) return x;
  }
  ADD_FAILURE() << "no component " << id;
  return c.spec.components[0];
}

// The new component owns the path prefix equal to its id, so after adding "old" a change to
// "old/x" belongs to it.
void addComponent(Catalog& c, std::string id) { c.spec.components.push_back(fixture::buildComponent(id, {id})); }

// The edit receives both catalogs before they are made canonical and may be empty, which leaves
// them equal. The changes are listed as the input would give them, in no required order and with
// repeats allowed.
struct ImpactCase {
  std::string name;
  std::function<void(Catalog& base, Catalog& head)> edit;
  std::vector<std::string> changes;
  Rows want;
  bool policyChange = false;
};

// Base and head start as two equal copies of the fixture's catalog, so a "catalog:" reason in a
// result can come only from the case's own edit.
void runImpactCases(const Compiler& compiler, const std::vector<ImpactCase>& cases) {
  for (const auto& c : cases) {
    Catalog base = fixture::compilerCatalog();
    Catalog head = fixture::compilerCatalog();
    if (c.edit) c.edit(base, head);
    // The input is built after the edit so that it holds the edited catalogs, the same ones whose
    // canonical copies are passed to the analysis.
    CompileInput in = fixture::compileInput(base, head, compiler.policyID);
    for (const auto& p : c.changes) in.spec.changes.push_back(fixture::change(p));
    auto got = analyzeImpact(compiler, in, canonicalCatalog(base), canonicalCatalog(head));
    // A failed ASSERT returns from this helper, so the cases after a refused one do not run; the
    // name in the message tells which case stopped the loop. A mere mismatch of rows goes on to
    // the next case.
    ASSERT_TRUE(got) << c.name << ": " << messageOf(got);
    EXPECT_EQ(rowsOf(got->impact), c.want) << c.name;
    EXPECT_EQ(got->policyChange, c.policyChange) << c.name;
  }
}

// Covers the sources of a direct reason: an owned path, an authority path and a difference between
// the catalogs. The bumps in the rows are those of the components: api carries minor, web and
// platform patch, unless the case edits them.
TEST(AnalyzeImpact, ChangedPathsAndCatalogDiff) {
  const Compiler compiler = compilerWith();
  const std::vector<ImpactCase> cases = {
      {"nothing changed", {}, {}, {}},
      {"catalog and projection files", {}, {".morvak/catalog", ".morvak/catalog/a.json", "versions/api"}, {}},
      {"authority path",
       {},
       {"policy/rules.json"},
       {"platform patch run: authority:policy:policy/rules.json policy-snapshot:policy/rules.json"},
       true},
      {"no-effect paths", {}, {"docs/a.md", "README.md"}, {}},
      {"owned paths, each reason once",
       {},
       {"services/api/main.go", "web/index.html", "services/api/main.go"},
       {"api minor run: path:services/api/main.go", "web patch run: path:web/index.html"}},
      {"a path owned only in base",
       [](Catalog& base, Catalog& head) {
         // The component exists in base and is gone from head, so head must retire it or the
         // analysis refuses. The path "old/x" has an owner in base alone and still counts for it.
         // A retired component runs its cleanup, yet gets bump "none".
         addComponent(base, "old");
         head.spec.retirements = {{"old", {fixture::buildStage("cleanup")}}};
         base.spec.retirements = json::List<RetirementSpec>::Empty();
       },
       {"old/x"},
       {"old none run: catalog:retire path:old/x"}},
      {"owned in base and in head by two components",
       [](Catalog& base, Catalog& head) {
         // The path is matched against each catalog separately: "shared" gives it to web in base,
         // "shared/api" gives it to api in head. Both are impacted by the same path, and both also
         // show "catalog:update" because their owned prefixes changed.
         find(base, "web").owns = {"web", "shared"};
         find(head, "api").owns = {"services/api", "shared/api"};
       },
       {"shared/api/x"},
       {"api minor run: catalog:update path:shared/api/x", "web patch run: catalog:update path:shared/api/x"}},
      {"added and updated components",
       [](Catalog&, Catalog& head) {
         // An added component gets its own bump and the reason "catalog:add". For the updated one
         // the row shows major, so the bump is read from head and not from base, where web is
         // still patch.
         addComponent(head, "new");
         find(head, "web").bump = "major";
       },
       {},
       {"new patch run: catalog:add", "web major run: catalog:update"}},
  };
  runImpactCases(compiler, cases);
}

// Covers reasons that reach a component through others: changed dependency records, propagation
// along dependencies, and bootstrap groups. In these fixtures the first component named in a
// dependency is the source and the second is the one that propagation reaches.
TEST(AnalyzeImpact, DependenciesGroupsAndPropagation) {
  const Compiler compiler = compilerWith();
  // Applies one edit to both catalogs, so they stay equal and the rows show propagation alone,
  // without "before" or "after" reasons from a catalog difference.
  const auto both = [](std::function<void(Catalog&)> f) {
    return [f](Catalog& base, Catalog& head) {
      f(base);
      f(head);
    };
  };
  const std::vector<ImpactCase> cases = {
      {"bump-only dependency change",
       [](Catalog& base, Catalog& head) {
         // The record differs between the catalogs, so both ends get a reason for its old and its
         // new form. The source api is listed for ordering alone, with bump "none" and no run,
         // while web runs and takes major, the higher of patch and major.
         base.spec.dependencies = {fixture::dependency("d1", "api", "web", "propagate", "patch")};
         head.spec.dependencies = {fixture::dependency("d1", "api", "web", "propagate", "major")};
       },
       {},
       {"api none order: dependency:d1:after dependency:d1:before",
        "web major run: dependency:d1:after dependency:d1:before"}},
      {"both forms of a changed dependency propagate under one reason",
       [](Catalog& base, Catalog& head) {
         // Here the old form asks for more than the new one, so web ends at minor although head
         // says patch: the higher bump of the two forms wins. Both forms share the id d1, and the
         // reason "dependency:d1" appears once because reasons are a set.
         base.spec.dependencies = {fixture::dependency("d1", "api", "web", "propagate", "minor")};
         head.spec.dependencies = {fixture::dependency("d1", "api", "web", "propagate", "patch")};
       },
       {"services/api/x"},
       {"api minor run: dependency:d1:after dependency:d1:before path:services/api/x",
        "web minor run: dependency:d1 dependency:d1:after dependency:d1:before"}},
      {"propagation chain",
       both([](Catalog& c) {
         // Declared against the walk order, so the chain needs several passes.
         c.spec.dependencies = {fixture::dependency("a", "web", "platform", "propagate", "major"),
                                fixture::dependency("b", "api", "web", "propagate", "patch")};
       }),
       {"services/api/x"},
       {"api minor run: path:services/api/x", "platform major run: dependency:a",
        "web patch run: dependency:b"}},
      {"order-only dependency propagates nothing",
       both([](Catalog& c) { c.spec.dependencies = {fixture::dependency("b", "api", "web", "order-only", "none")}; }),
       {"services/api/x"},
       {"api minor run: path:services/api/x"}},
      {"propagation cycle ends",
       both([](Catalog& c) {
         // Two components that propagate to each other. The change to "a/x" starts a at patch,
         // "ab" carries patch to b, and "ba" then raises a to major. Another pass over "ab" would
         // give b patch again, so nothing changes and the walk has to stop there. b stays at patch
         // because the bump comes from the dependency record, not from the bump of its source.
         addComponent(c, "a");
         addComponent(c, "b");
         c.spec.dependencies = {fixture::dependency("ab", "a", "b", "propagate", "patch"),
                                fixture::dependency("ba", "b", "a", "propagate", "major")};
         c.spec.bootstrapGroups = {"base"};
       }),
       {"a/x"},
       {"a major run: dependency:ba path:a/x", "b patch run: dependency:ab"}},
      {"bootstrap selection differs",
       [](Catalog& base, Catalog& head) {
         // Both catalogs hold the cycle of a and b under the group "base", so that part is equal
         // on the two sides.
         for (Catalog* c : {&base, &head}) {
           addComponent(*c, "a");
           addComponent(*c, "b");
           addComponent(*c, "db");
           c->spec.dependencies = {fixture::dependency("ab", "a", "b", "order-only", "none"),
                                   fixture::dependency("ba", "b", "a", "order-only", "none")};
           c->spec.bootstrapGroups = {"base"};
         }
         // Head alone closes a second cycle, between db and api, and selects "core" for it. These
         // records are new, so their reasons have an "after" form and no "before".
         head.spec.dependencies.push_back(fixture::dependency("x1", "db", "api", "order-only", "none"));
         head.spec.dependencies.push_back(fixture::dependency("x2", "api", "db", "order-only", "none"));
         // The longer group list impacts the members of both cycles: a and b get "bootstrap:base"
         // although their own dependencies did not change. api and db get "bootstrap:core" next to
         // the two dependency reasons.
         head.spec.bootstrapGroups = {"core", "base"};
       },
       {},
       {"a patch run: bootstrap:base", "api minor run: bootstrap:core dependency:x1:after dependency:x2:after",
        "b patch run: bootstrap:base", "db patch run: bootstrap:core dependency:x1:after dependency:x2:after"}},
  };
  runImpactCases(compiler, cases);
}

// The same input is judged under two settings of unknownChanges. The path "misc/x" has no owner
// and no class in the policy, so the fixture's setting refuses the whole input, even though the
// other path is owned by api.
TEST(AnalyzeImpact, UnknownChanges) {
  const Compiler refuse = compilerWith();
  CompileInput in = fixture::compileInput(fixture::compilerCatalog(), fixture::compilerCatalog(), refuse.policyID);
  in.spec.changes = {fixture::change("services/api/x"), fixture::change("misc/x")};
  const Catalog c = canonicalCatalog(fixture::compilerCatalog());
  EXPECT_EQ(messageOf(analyzeImpact(refuse, in, c, c)),
            "changed path \"misc/x\" has no catalog or active-policy classification");

  // With "all", the unknown path becomes a reason for each of the three components instead of a
  // refusal. api keeps its own path reason beside it, so the wider scope adds to the direct impact
  // and does not replace it.
  const Compiler all = compilerWith([](PolicySpec& p) { p.unknownChanges = "all"; });
  auto got = analyzeImpact(all, in, c, c);
  ASSERT_TRUE(got) << messageOf(got);
  EXPECT_EQ(rowsOf(got->impact), (Rows{"api minor run: path:services/api/x unknown-scope:misc/x",
                                       "platform patch run: unknown-scope:misc/x", "web patch run: unknown-scope:misc/x"}));
}

// impactList is the form that goes into the plan. Before and after tell in which catalog the
// component exists, so an added one has no before and a retired one has no after.
TEST(AnalyzeImpact, ImpactList) {
  const Compiler compiler = compilerWith();
  Catalog base = fixture::compilerCatalog();
  Catalog head = fixture::compilerCatalog();
  addComponent(base, "old");
  // Accompanies the removal of "old" from head, without which the analysis would refuse the input
  // before it built a list.
  head.spec.retirements = {{"old", {fixture::buildStage("cleanup")}}};
  addComponent(head, "new");
  CompileInput in = fixture::compileInput(base, head, compiler.policyID);
  // Given in reverse order on purpose: the expected row lists "web/a" first, so the reasons have
  // to come out sorted. api and platform have no reason and must be missing from the list.
  in.spec.changes = {fixture::change("web/b"), fixture::change("web/a")};
  auto got = analyzeImpact(compiler, in, canonicalCatalog(base), canonicalCatalog(head));
  ASSERT_TRUE(got) << messageOf(got);
  std::vector<std::string> rows;
  for (const auto& i : got->impactList) {
    std::string row = i.component + (i.before ? " before" : "") + (i.after ? " after" : "") +
                      (i.retired ? " retired" : "") + ":";
    for (const auto& r : i.reasons) row += " " + r;
    rows.push_back(row);
  }
  EXPECT_EQ(rows, (Rows{"new after: catalog:add", "old before retired: catalog:retire", "web before after: path:web/a path:web/b"}));
  EXPECT_FALSE(got->catalogsEqual);
}

// The cases follow the order of the checks in the analysis: work budget, catalogs against the
// policy, prior coordinates, limits on the union of the catalogs, then retirements. Each compares
// the whole message, so an input that trips an earlier check than intended fails its case.
TEST(AnalyzeImpact, RefusalsInOrder) {
  const Compiler compiler = compilerWith();
  const Compiler narrow = compilerWith([](PolicySpec& p) {
    // The fixture's catalog has three components, so it fits this limit exactly and one added
    // component makes the union four.
    p.limits.maxComponents = 3;
    p.limits.maxDependencies = 1;
  });
  const Compiler fanOut = compilerWith([](PolicySpec& p) { p.limits.maxFanOut = 1; });
  // The two budgets stop at different charges. 200 is one byte short of the 201 for the change
  // itself. 237 lets the change through and then refuses its reason, since 201 + 37 = 238.
  const Compiler tiny = compilerWith([](PolicySpec& p) { p.limits.maxPlanBytes = 200; });
  // The one change costs 201 bytes and its reason 37.
  const Compiler reasons = compilerWith([](PolicySpec& p) { p.limits.maxPlanBytes = 237; });
  // Names a component that neither catalog has, which makes it a historical retirement when base
  // holds it and an unfounded one when head alone does.
  const RetirementSpec gone{"gone", {fixture::buildStage("cleanup")}};
  // The edit gets the complete input, so a case may alter the catalogs, the prior state or both.
  // The compiler is held by pointer because several cases share one.
  struct Case {
    std::string name;
    const Compiler* compiler;
    std::function<void(CompileInput&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {"reviewed changes over budget", &tiny, [](CompileInput&) {},
       "delivery plan expansion for reviewed changes exceeds 200-byte work budget"},
      {"a reason over budget", &reasons, [](CompileInput&) {},
       "delivery plan impact expansion exceeds 237-byte work budget"},
      {"base catalog policy", &compiler,
       [](CompileInput& in) { in.spec.base.spec.components.erase(in.spec.base.spec.components.begin() + 1); },
       "base catalog authority: authority prefix \"executors\" selects missing component \"platform\""},
      {"head catalog policy", &compiler, [](CompileInput& in) { find(in.spec.head, "web").versionPolicy = "x"; },
       "head catalog authority: component \"web\" selects inactive version policy \"x\""},
      {"prior coordinate", &compiler,
       [](CompileInput& in) {
         // The first entry names a component that is in no catalog, and its unreadable value is
         // passed over without a refusal. The message must therefore be about api, whose "1.2"
         // lacks the third part.
         in.spec.prior.spec.coordinates = {{"nobody", "junk"}, {"api", "1.2"}};
       },
       "prior coordinate for component \"api\" violates semver policy: current coordinate \"1.2\" is not "
       "<major>.<minor>.<patch>"},
      {"prior coordinate under the head's version policy", &compiler,
       [](CompileInput& in) {
         // Head moves web to semver, and the prior coordinate "4" is judged by that policy and
         // refused. The initial value changes along with it, so that head's own start coordinate
         // has the three parts that semver wants.
         ComponentSpec& web = find(in.spec.head, "web");
         web.versionPolicy = "semver";
         web.initial = "1.0.0";
         in.spec.prior.spec.coordinates = {{"web", "4"}};
       },
       "prior coordinate for component \"web\" violates semver policy: current coordinate \"4\" is not "
       "<major>.<minor>.<patch>"},
      {"component union", &narrow, [](CompileInput& in) { addComponent(in.spec.head, "new"); },
       "base/head component union has 4 components, limit 3"},
      {"dependency union", &narrow,
       [](CompileInput& in) {
         // One id in two different forms counts as two records, because the union keeps both when
         // they differ. That makes 2 against a limit of 1, although each catalog alone has a
         // single dependency.
         in.spec.base.spec.dependencies = {fixture::dependency("d", "api", "web")};
         in.spec.head.spec.dependencies = {fixture::dependency("d", "api", "web", "propagate", "major")};
       },
       "base/head dependency union has 2 records, limit 1"},
      {"dependency union fan-out", &fanOut,
       [](CompileInput& in) {
         // Fan-out is counted over the same union, so the two forms of "d" give the source api two
         // outgoing records while each catalog by itself stays within the limit of 1.
         in.spec.base.spec.dependencies = {fixture::dependency("d", "api", "web")};
         in.spec.head.spec.dependencies = {fixture::dependency("d", "api", "web", "propagate", "major")};
       },
       "base/head dependency union source \"api\" has fan-out 2, limit 1"},
      {"historical retirement removed", &compiler, [&](CompileInput& in) { in.spec.base.spec.retirements = {gone}; },
       "historical retirement \"gone\" was removed"},
      {"historical retirement changed", &compiler,
       [&](CompileInput& in) {
         // The retirement is in both catalogs but its stage differs. Once the component has left
         // base, its retirement is a fixed record that head must carry on unchanged.
         in.spec.base.spec.retirements = {gone};
         in.spec.head.spec.retirements = {{"gone", {fixture::buildStage("purge")}}};
       },
       "historical retirement \"gone\" changed after its source component was removed"},
      {"new retirement without removal", &compiler, [&](CompileInput& in) { in.spec.head.spec.retirements = {gone}; },
       "new retirement \"gone\" does not accompany removal of its base component"},
      {"removal without retirement", &compiler, [](CompileInput& in) { addComponent(in.spec.base, "old"); },
       "base component \"old\" was removed without an explicit head retirement"},
  };
  // The edit comes after the change is set and before the canonical copies are made, so an edited
  // catalog reaches both the input and the arguments of analyzeImpact.
  for (const auto& c : cases) {
    CompileInput in = fixture::compileInput(fixture::compilerCatalog(), fixture::compilerCatalog(), c.compiler->policyID);
    in.spec.changes = {fixture::change("services/api/x")};
    c.edit(in);
    EXPECT_EQ(messageOf(analyzeImpact(*c.compiler, in, canonicalCatalog(in.spec.base), canonicalCatalog(in.spec.head))),
              c.want)
        << c.name;
  }
}

// The catalogs are equal and the projection file agrees with the prior coordinate, so the changed
// authority path is the one thing left to act on. The policy change needs a mutation effect on a
// stage, and the quiet catalog has none to offer.
TEST(Derive, AuthorityChangeNeedsAMutatingStage) {
  const Compiler compiler = compilerWith();
  const Catalog c = canonicalCatalog(fixture::quietCatalog());
  CompileInput in = fixture::compileInput(c, c, compiler.policyID);
  in.spec.files = {{"versions/api", "100644", std::string(40, 'e'), "1.0.0\n"}};
  in.spec.prior.spec.coordinates = {{"api", "1.0.0"}};
  in.spec.changes = {fixture::change("executors/run.sh")};
  // No stage of this plan declares an effect.
  EXPECT_EQ(messageOf(compiler.derive(in, c, c)),
            "a plan that changes the policy needs an effect, and the policy snapshot's stage platform/publish declares "
            "none: add the policy's mutation to that stage's effects in the catalog: authority-changing plan has no "
            "active-policy mutation effect");
}

// A plan counts as without effect when the catalogs are equal, no writeback is needed and no stage
// has an effect. The first case shows that impacted components alone do not change that.
TEST(Derive, NoEffect) {
  const Compiler compiler = compilerWith();
  struct Case {
    std::string name;
    std::function<void(CompileInput&)> edit;
    bool noEffect;
    bool writeback;
  };
  const Case cases[] = {
      {"equal catalogs, owned paths changed",
       [](CompileInput& in) { in.spec.changes = {fixture::change("services/api/x"), fixture::change("web/y")}; }, true,
       false},
      {"catalogs differ", [](CompileInput& in) { find(in.spec.head, "web").owns = {"web", "web2"}; }, false, false},
      {"writeback patch", [](CompileInput& in) { in.spec.files[0].content = "0.9.0\n"; }, false, true},
  };
  for (const auto& c : cases) {
    CompileInput in = fixture::compileInput(fixture::quietCatalog(), fixture::quietCatalog(), compiler.policyID);
    // The file content is the prior coordinate "1.0.0" plus a newline, so the projection is up to
    // date. The writeback case sets it to "0.9.0" and the derivation then has to produce a patch.
    in.spec.files = {{"versions/api", "100644", std::string(40, 'e'), "1.0.0\n"}};
    in.spec.prior.spec.coordinates = {{"api", "1.0.0"}};
    c.edit(in);
    auto d = compiler.derive(in, canonicalCatalog(in.spec.base), canonicalCatalog(in.spec.head));
    ASSERT_TRUE(d) << c.name << ": " << messageOf(d);
    EXPECT_EQ(d->noEffect, c.noEffect) << c.name;
    EXPECT_EQ(d->writeback.has_value(), c.writeback) << c.name;
    // The patch and its identity come together: the identity is empty exactly when there is no
    // patch.
    EXPECT_EQ(d->writebackIdentity.empty(), !c.writeback) << c.name;
  }
}


// An input that compiles: api's projection holds its cursor, and no
// component asks for a new coordinate.
CompileInput compilable(const Compiler& compiler) { return fixture::reviewedChange(compiler.policyID); }

// Follows one input through Compile and compares the plan with values worked out separately from
// the same input. The stale projection forces a writeback, so the optional writeback part is
// covered as well.
TEST(Compile, AssemblesThePlan) {
  const Compiler compiler = compilerWith();
  CompileInput in = compilable(compiler);
  in.spec.files[0].content = "0.9.0\n";  // needs a write
  in.spec.materialization = MaterializationState{std::string(64, '7'), std::string(64, '6')};
  auto got = compiler.Compile(in);
  ASSERT_TRUE(got) << messageOf(got);
  const PlanSpec& p = got->plan.spec;
  EXPECT_EQ(got->plan.apiVersion, "morvak/v1alpha2");
  EXPECT_EQ(got->plan.kind, "DeliveryPlan");
  EXPECT_EQ(p.engine, fixture::kEngine);
  EXPECT_EQ(p.baseCatalog, *CatalogIdentity(in.spec.base));
  EXPECT_EQ(p.activePolicy, compiler.policyID);
  EXPECT_EQ(p.priorGeneration, 3);
  ASSERT_EQ(p.changes.size(), 2u);
  EXPECT_EQ(p.changes[0].path, "services/api/a");  // sorted for the plan
  ASSERT_TRUE(p.materialization);
  EXPECT_EQ(p.materialization->cycle, std::string(64, '7'));
  ASSERT_TRUE(p.writeback);
  EXPECT_EQ(got->writebackIdentity, canonicalDigest(*p.writeback)->identity);
  // The pending writeback alone keeps the plan from being ready for admission.
  EXPECT_FALSE(p.statePrecondition.admissionReady);
  // The identity is the hash of the canonical bytes, so the bytes, the plan and the identity have
  // to agree. A field set after the bytes were made would show up here.
  EXPECT_EQ(got->canonical, *canonicalJSON(got->plan));
  EXPECT_EQ(got->identity, Sha256Hex(got->canonical));

  // The prior state is named by its sorted copy.
  const StateProjection sorted = canonicalStateProjection(in.spec.prior);
  EXPECT_EQ(p.priorState, canonicalDigest(sorted)->identity);
  // Shows that the fixture's prior state is not in sorted order. If it were, the comparison above
  // would pass without proving that Compile sorts it.
  EXPECT_NE(p.priorState, canonicalDigest(in.spec.prior)->identity);

  // The same input must give the same bytes again, since the identity of a plan rests on them.
  auto again = compiler.Compile(in);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->canonical, got->canonical);
  EXPECT_EQ(again->view, got->view);
}

// The table pins one rule: a plan is ready when it has no writeback, the barrier is "none", and it
// either has no effect or starts from a settled base commit. An unsettled source therefore blocks
// the effectful plan of the fourth row and not the first one.
TEST(Compile, AdmissionReadiness) {
  const Compiler compiler = compilerWith();
  struct Case {
    std::string name;
    bool patch;
    bool effectful;  // the catalogs differ
    std::string barrier;
    bool settled;  // settledSource equals the subject's baseCommit
    bool ready;
  };
  const Case cases[] = {
      {"no effect, unsettled", false, false, "none", false, true},
      {"no effect, settled", false, false, "none", true, true},
      {"effectful, settled", false, true, "none", true, true},
      {"effectful, unsettled", false, true, "none", false, false},
      {"barrier", false, false, std::string(64, 'b'), true, false},
      {"patch", true, false, "none", true, false},
      {"patch, effectful", true, true, "none", true, false},
  };
  for (const auto& c : cases) {
    CompileInput in = compilable(compiler);
    if (c.patch) in.spec.files[0].content = "0.9.0\n";
    if (c.effectful) find(in.spec.head, "web").owns = {"web", "web2"};
    in.spec.prior.spec.policyBarrier = c.barrier;
    // Settled means that the prior state's settledSource equals the subject's base commit; the
    // other branch uses a value of the same length that differs from it.
    in.spec.prior.spec.settledSource = c.settled ? in.spec.subject.baseCommit : std::string(40, '9');
    auto got = compiler.Compile(in);
    ASSERT_TRUE(got) << c.name << ": " << messageOf(got);
    EXPECT_EQ(got->plan.spec.statePrecondition.admissionReady, c.ready) << c.name;
    // The barrier is copied into the precondition whatever the verdict, so a reader of the plan
    // can see what blocked it.
    EXPECT_EQ(got->plan.spec.statePrecondition.policyBarrier, c.barrier) << c.name;
  }
}

TEST(Compile, Refusals) {
  const Compiler compiler = compilerWith();
  CompileInput in = compilable(compiler);
  // The prior state must have been written under the policy that the compiler holds; a different
  // policy identity is refused.
  in.spec.prior.spec.activePolicy = std::string(64, 'f');
  EXPECT_EQ(messageOf(compiler.Compile(in)), "prior state active policy " + std::string(64, 'f') +
                                                 " does not match compiler policy " + compiler.policyID);

  // The plan's bound: its size from a roomy compile, then at and one below.
  // No change runs a stage, so the work budget (which charges each stage
  // three times) stays below the plan's own size and the plan bound is met
  // first.
  const auto quiet = [](const Compiler& c) {
    // Takes the compiler as a parameter because the input carries its policyID. An input made for
    // the roomy compiler would be refused by a bounded one over the policy, before the size is
    // looked at.
    CompileInput q = compilable(c);
    q.spec.changes = json::List<Change>::Empty();
    return q;
  };
  auto roomy = compiler.Compile(quiet(compiler));
  ASSERT_TRUE(roomy) << messageOf(roomy);
  const auto size = static_cast<std::int64_t>(roomy->canonical.size());
  // The bound is inclusive: a plan of exactly the limit passes and one byte less refuses it. This
  // works because the plan names its policy by an identity whose length does not vary with the
  // limit, so the measured size holds for both bounded compilers.
  for (const std::int64_t limit : {size, size - 1}) {
    const Compiler bounded = compilerWith([&](PolicySpec& p) { p.limits.maxPlanBytes = limit; });
    auto got = bounded.Compile(quiet(bounded));
    if (limit == size) {
      EXPECT_TRUE(got) << messageOf(got);
    } else {
      EXPECT_EQ(messageOf(got), "delivery plan exceeds its canonical byte bound: canonical JSON exceeds " +
                                    std::to_string(limit) + " bytes");
    }
  }
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
