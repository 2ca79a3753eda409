/*
 * Checks the two graph functions of the delivery compiler: the search for strongly connected
 * components and the rule that ties dependency cycles to bootstrap groups. The small cases build a
 * catalog through catalogOf from ids, edges and selected groups, while the long chain fills the
 * component map and dependency list directly. Exact output order and exact messages are compared,
 * so a change in visiting order or in the order of the rules fails here even if the same cycles
 * are still found.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/compiler/compiler.h"
#include "delivery/compiler/graph.h"
#include "testsupport/catalog_fixture.h"
#include "testsupport/messages.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::messageOf;
using Edges = std::vector<std::pair<std::string, std::string>>;
using Groups = std::vector<std::string>;

// Builds a catalog in which each id owns its own directory under src. Dependencies are numbered
// from d0 in edge order, so an edge listed twice becomes two records with different ids.
Catalog catalogOf(const std::vector<std::string>& ids, const Edges& edges, Groups selected) {
  Catalog c = fixture::fragmentCatalog({});
  for (const auto& id : ids) c.spec.components.push_back(fixture::component(id, {"src/" + id}));
  int n = 0;
  for (const auto& [from, to] : edges) {
    c.spec.dependencies.push_back(
        {"d" + std::to_string(n++), from, to, "order-only", "none", "build", "build"});
  }
  c.spec.bootstrapGroups = json::List<std::string>(std::move(selected));
  return c;
}

// The ids are given from g down to a while the expected order starts from a, so the result must
// not follow the catalog's listing. The edge from a to b occurs twice, as d0 and d6, and must not
// change the outcome.
TEST(StronglyConnectedComponents, CompletionOrderWithSortedVisits) {
  // a -> b -> c -> a forms one cycle; c -> d; e alone; f <-> g.
  const Catalog c = catalogOf({"g", "f", "e", "d", "c", "b", "a"},
                              {{"a", "b"}, {"b", "c"}, {"c", "d"}, {"c", "a"}, {"f", "g"}, {"g", "f"}, {"a", "b"}}, {});
  const auto got = stronglyConnectedComponents(catalogComponents(c), c.spec.dependencies);
  // Worked by hand: from a, d completes first, then the cycle popped from
  // the top of the stack (c, b, a); then e; then f's cycle (g, f).
  const std::vector<std::vector<std::string>> want = {{"d"}, {"c", "b", "a"}, {"e"}, {"g", "f"}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(stronglyConnectedComponents({}, {}).empty());
}

// A walk that recursed once per component would need 100000 nested calls here.
TEST(StronglyConnectedComponents, LongChainNeedsNoDeepStack) {
  std::vector<std::string> ids;
  Edges edges;
  // Adding 1000000 gives every number seven digits, n1000000 to n1099999, so string order equals
  // numeric order.
  for (int i = 0; i < 100000; ++i) ids.push_back("n" + std::to_string(1000000 + i));
  for (std::size_t i = 0; i + 1 < ids.size(); ++i) edges.emplace_back(ids[i], ids[i + 1]);
  edges.emplace_back(ids.back(), ids.front());  // closes one cycle over everything
  ComponentMap components;
  json::List<DependencySpec> deps = json::List<DependencySpec>::Empty();
  for (const auto& id : ids) components.emplace(id, ComponentSpec{});
  // All records share the id d, so the search must not depend on distinct dependency ids.
  for (const auto& [from, to] : edges) deps.push_back({"d", from, to, "order-only", "none", "b", "b"});
  const auto got = stronglyConnectedComponents(components, deps);
  // Stops the test here on a wrong count, because the next line reads the first element.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), ids.size());
}

TEST(ValidateBootstrapCycles, RulesInOrder) {
  // These are the groups the compiler knows; a case then selects some of them through its catalog.
  // The id zz is deliberately not registered, which makes selecting it the inactive case.
  Compiler compiler;
  for (const BootstrapGroupPolicy& g : {BootstrapGroupPolicy{"ab", {"a", "b"}}, BootstrapGroupPolicy{"bm", {"b", "m"}},
                                        BootstrapGroupPolicy{"cd", {"c", "d"}}, BootstrapGroupPolicy{"mz", {"m", "z"}},
                                        BootstrapGroupPolicy{"ghost", {"a", "q"}}}) {
    compiler.bootstrapGroups.emplace(g.id, g);
  }
  // Leaves out q, which the ghost group names, so that selecting ghost reaches the missing member
  // rule.
  const std::vector<std::string> all = {"a", "b", "c", "d", "m", "z"};
  struct Case {
    std::string name;
    Edges edges;
    Groups selected;
    std::string want;
  };
  const Case cases[] = {
      {"no dependencies, no groups", {}, {}, ""},
      {"acyclic", {{"a", "b"}, {"b", "c"}, {"a", "c"}}, {}, ""},
      {"cycle without group", {{"a", "b"}, {"b", "a"}}, {}, "component dependency cycle [a b] has no exact active bootstrap group"},
      {"exact group", {{"a", "b"}, {"b", "a"}}, {"ab"}, ""},
      {"cycle larger than group", {{"a", "b"}, {"b", "c"}, {"c", "a"}}, {"ab"},
       "component dependency cycle [a b c] has no exact active bootstrap group"},
      {"group without cycle", {{"a", "b"}}, {"ab"}, "bootstrap group \"ab\" does not collapse one exact dependency cycle"},
      {"unrelated cycle", {{"a", "b"}, {"b", "a"}, {"d", "c"}, {"c", "d"}}, {"ab"},
       "component dependency cycle [c d] has no exact active bootstrap group"},
      {"overlap", {}, {"ab", "bm"}, "bootstrap groups \"ab\" and \"bm\" overlap at \"b\""},
      {"inactive group before cycles", {{"a", "b"}, {"b", "a"}}, {"zz"}, "catalog selects inactive bootstrap group \"zz\""},
      {"missing member", {}, {"ghost"}, "bootstrap group \"ghost\" names missing component \"q\""},
      // Roots and successors in ascending order: from a, the cycle m, z
      // completes before the one of a and b.
      {"first completed cycle wins", {{"a", "m"}, {"m", "z"}, {"z", "m"}, {"a", "b"}, {"b", "a"}}, {},
       "component dependency cycle [m z] has no exact active bootstrap group"},
      {"smallest uncollapsed group", {}, {"cd", "ab"}, "bootstrap group \"ab\" does not collapse one exact dependency cycle"},
      {"two exact groups", {{"a", "b"}, {"b", "a"}, {"c", "d"}, {"d", "c"}}, {"ab", "cd"}, ""},
  };
  // One compiler serves all cases, so what a case selects must come from its own catalog and not
  // carry over to the next.
  for (const auto& c : cases) {
    EXPECT_EQ(messageOf(compiler.validateBootstrapCycles(catalogOf(all, c.edges, c.selected))), c.want) << c.name;
  }
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
