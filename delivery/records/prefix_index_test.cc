/*
 * Builds small indexes from lists of paths and compares whole answers, then checks the free path
 * functions on their own. The table tests build a new index for each row, so no row sees a path
 * that another registered. Many cases turn on the difference between a whole segment and a mere
 * text prefix, and some repeat a query with the paths added in another order.
 */
#include "delivery/records/prefix_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using Paths = std::vector<std::string>;

// Adds in the order of the list, which matters to the rows that register a deeper path before a
// shallower one.
repositoryPrefixIndex indexOf(const Paths& paths) {
  repositoryPrefixIndex index = newRepositoryPrefixIndex();
  for (const auto& p : paths) index.add(p);
  return index;
}

TEST(RepositoryPrefixIndex, AncestorsAndContains) {
  const auto index = indexOf({"a", "a/b/c"});
  EXPECT_EQ(index.ancestors("a/b/c/d"), (Paths{"a", "a/b/c"}));
  EXPECT_EQ(index.ancestors("a/b/c"), (Paths{"a", "a/b/c"}));
  EXPECT_EQ(index.ancestors("a/b"), (Paths{"a"}));
  EXPECT_EQ(index.ancestors("ab"), Paths{});
  EXPECT_EQ(index.ancestors("b/a"), Paths{});
  EXPECT_TRUE(index.contains("a"));
  EXPECT_TRUE(index.contains("a/x"));
  EXPECT_FALSE(index.contains("ab"));
  // A registered path below the query does not count: contains looks upwards only, where
  // firstOverlap would answer a/b/c.
  EXPECT_FALSE(indexOf({"a/b/c"}).contains("a/b"));
}

// contains is true exactly when ancestors is not empty, also for a path
// that lies between two registered prefixes.
TEST(RepositoryPrefixIndex, ContainsAgreesWithAncestors) {
  struct Case {
    std::string name;
    Paths registered;
    std::string query;
    Paths ancestors;
  };
  const Case cases[] = {
      {"between two prefixes", {"a", "a/b/c"}, "a/b", {"a"}},
      {"beside the deeper prefix", {"a", "a/b/c"}, "a/b/x", {"a"}},
      {"the deeper prefix", {"a", "a/b/c"}, "a/b/c", {"a", "a/b/c"}},
      {"below both", {"a", "a/b/c"}, "a/b/c/d", {"a", "a/b/c"}},
      {"segment that extends one", {"a", "a/b/c"}, "a/bc", {"a"}},
      {"text prefix only", {"a", "a/b/c"}, "ab", {}},
      {"above the only prefix", {"a/b/c"}, "a/b", {}},
      {"below the only prefix", {"a/b/c"}, "a/b/c/d/e", {"a/b/c"}},
      {"between prefixes, registered deepest first", {"a/b/c", "a"}, "a/b", {"a"}},
      {"other branch", {"a", "x/y"}, "x", {}},
  };
  for (const auto& c : cases) {
    const auto index = indexOf(c.registered);
    EXPECT_EQ(index.ancestors(c.query), c.ancestors) << c.name;
    // The expected flag is derived from the expected list, so a row cannot ask for two answers
    // that disagree.
    EXPECT_EQ(index.contains(c.query), !c.ancestors.empty()) << c.name;
  }
}

TEST(RepositoryPrefixIndex, FirstOverlap) {
  struct Case {
    Paths registered;
    std::string query;
    std::string want;
  };
  // In the row with a/b/c and a/b/d/e, the smallest path of the whole index is a/b/c, but the
  // query a/b/d must get the smallest below itself, a/b/d/e.
  const Case cases[] = {
      {{"a/b"}, "a", "a/b"},      // a descendant
      {{"a/b"}, "a/b/c", "a/b"},  // an ancestor
      {{"a/b"}, "a/b", "a/b"},    // the path itself
      {{"a/b"}, "a/c", ""},
      {{"a/b"}, "ab", ""},
      {{"a/b/y", "a/b/x"}, "a/b", "a/b/x"},       // the smallest below
      {{"a/b/y", "a/b/x"}, "a", "a/b/x"},
      {{"a", "a/b"}, "a/b", "a"},                 // the shallowest wins
      {{"a/b", "a"}, "a/b/c", "a"},
      {{"a/b/c", "a/b/d/e"}, "a/b/d", "a/b/d/e"},
      {{}, "a", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(indexOf(c.registered).firstOverlap(c.query), c.want) << c.query;
  }
}

TEST(RepositoryPrefixIndex, RepeatedAddAndCopies) {
  auto index = indexOf({"x/y", "x/y"});
  EXPECT_EQ(index.ancestors("x/y/z"), (Paths{"x/y"}));
  // The copy is taken before x is added, and the original must still answer x/y alone afterwards.
  auto copy = index;
  copy.add("x");
  EXPECT_EQ(copy.ancestors("x/y/z"), (Paths{"x", "x/y"}));
  EXPECT_EQ(index.ancestors("x/y/z"), (Paths{"x/y"}));
}

TEST(PathFunctions, WithinOverlapSorted) {
  EXPECT_TRUE(pathWithin("a/b", "a"));
  EXPECT_TRUE(pathWithin("a", "a"));
  EXPECT_FALSE(pathWithin("ab", "a"));
  EXPECT_FALSE(pathWithin("a", "a/b"));
  // The hyphen sorts just before the slash, so a-b stands between a and a/b in bytewise order and
  // still lies outside a.
  EXPECT_FALSE(pathWithin("a-b", "a"));
  EXPECT_TRUE(pathsOverlap("a", "a/b"));
  EXPECT_TRUE(pathsOverlap("a/b", "a"));
  EXPECT_FALSE(pathsOverlap("a/b", "a/c"));

  // As unsigned bytes B is 0x42, a is 0x61, b is 0x62 and the last text starts with 0xC3, which
  // gives the order expected below.
  const Paths input = {"b", "a", "b", "B", "\xc3\xa9"};
  EXPECT_EQ(sortedCopy(input), (Paths{"B", "a", "b", "b", "\xc3\xa9"}));
  EXPECT_EQ(input[0], "b");
  EXPECT_EQ(sortedCopy({}), Paths{});
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
