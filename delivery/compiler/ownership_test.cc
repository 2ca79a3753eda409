/*
 * Checks how changed paths are matched to owning components and authority prefixes, and how the
 * dependency records of two catalogs are merged. The path tests are tables that set a true
 * containing prefix beside near misses such as a longer first segment or a parent directory. The
 * merge test fixes which records count as equal, the order of the result, and that merging nothing
 * still gives a present list.
 */
#include "delivery/compiler/ownership.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "testsupport/catalog_fixture.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using Ids = std::vector<std::string>;

// std::move is only a cast here: the map entry copies its key from c.id before the component
// itself is moved into the value, so the id is still intact when read.
ComponentMap mapOf(std::vector<ComponentSpec> components) {
  ComponentMap m;
  for (auto& c : components) m.emplace(c.id, std::move(c));
  return m;
}

TEST(ComponentOwnership, OwnersAcrossBothCatalogsOnWholeSegments) {
  // The core component owns src in both maps, while lib owns a directory below it only in head, so
  // one path can gather owners from both catalogs.
  const ComponentMap base = mapOf({fixture::component("core", {"src"}), fixture::component("docs", {"doc/a"})});
  const ComponentMap head = mapOf({fixture::component("lib", {"src/b"}), fixture::component("core", {"src"})});
  const componentOwnership o = newComponentOwnership({&base, &head});
  struct Case {
    std::string path;
    Ids want;
  };
  const Case cases[] = {
      {"src/b/x", {"core", "lib"}},  // a base prefix and a deeper head prefix
      {"src/b", {"core", "lib"}},    // equal to an owned prefix
      {"src/c", {"core"}},
      {"src", {"core"}},  // owned by both catalogs, listed once
      {"srcx/a.txt", {}},
      {"doc", {}},  // a parent of an owned prefix is not owned
      {"doc/a/b", {"docs"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(o.owners(c.path), c.want) << c.path;
}

TEST(AuthorityForPath, FindsTheContainingPrefix) {
  Compiler compiler;
  // Both members have to be filled: authorityForPath finds the prefix in the index and then looks
  // its details up in the map, reporting no match if either lacks it.
  for (const AuthorityPrefix& a : {AuthorityPrefix{"policy", "policy", "platform"},
                                   AuthorityPrefix{"tools/executors", "executor", "runner"}}) {
    compiler.authorityIndex.add(a.path);
    compiler.authorities.emplace(a.path, a);
  }
  struct Case {
    std::string path;
    AuthorityMatch want;
  };
  const Case cases[] = {
      {"policy", {"policy", "policy", "platform", true}},
      {"policy/rules.json", {"policy", "policy", "platform", true}},
      {"tools/executors/x/y", {"tools/executors", "executor", "runner", true}},
      {"tools/other", {}},  // shares only the first segment
      {"policyx", {}},
      {"tools", {}},
  };
  // All fields are compared, so a miss must also leave path, class and component empty.
  for (const auto& c : cases) {
    const AuthorityMatch got = compiler.authorityForPath(c.path);
    EXPECT_EQ(got.found, c.want.found) << c.path;
    EXPECT_EQ(got.path, c.want.path) << c.path;
    EXPECT_EQ(got.class_, c.want.class_) << c.path;
    EXPECT_EQ(got.component, c.want.component) << c.path;
  }
}

// The remaining fields are constant, so two records differ only if id, from, to or bump differs.
DependencySpec dep(std::string id, std::string from, std::string to, std::string bump = "patch") {
  return {std::move(id), std::move(from), std::move(to), "propagate", std::move(bump), "build", "build"};
}

TEST(DependencyUnion, DistinctRecordsSortedByIdFromTo) {
  // Six records go in and five come out, since only the m record from b to c is identical on both
  // sides.
  const json::List<DependencySpec> base = {dep("z", "a", "b"), dep("m", "b", "c"), dep("m", "a", "c")};
  const json::List<DependencySpec> head = {dep("m", "b", "c"), dep("z", "a", "b", "major"), dep("k", "c", "d")};
  const auto got = dependencyUnion(base, head);
  ASSERT_TRUE(got);
  auto line = [](const DependencySpec& d) { return d.id + " " + d.from + " " + d.to + " " + d.bump; };
  ASSERT_EQ(got->size(), 5u);
  EXPECT_EQ(line((*got)[0]), "k c d patch");
  EXPECT_EQ(line((*got)[1]), "m a c patch");
  EXPECT_EQ(line((*got)[2]), "m b c patch");  // identical in both catalogs: once
  // One id with a different bump is kept in both forms, in either order.
  const std::set<std::string> zs = {line((*got)[3]), line((*got)[4])};
  EXPECT_EQ(zs, (std::set<std::string>{"z a b patch", "z a b major"}));

  // The second list is default constructed instead of made by Empty, yet the result must be an
  // empty list that is not null.
  const auto empty = dependencyUnion(json::List<DependencySpec>::Empty(), json::List<DependencySpec>());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(empty->is_null());
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
