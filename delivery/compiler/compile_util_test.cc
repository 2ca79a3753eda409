/*
 * Checks the shared set, key and digest helpers on small fixed inputs. Besides the elements of a
 * result, the tests check whether a list is null or merely empty, because the two encode
 * differently as JSON. The comparison by canonical JSON is tried on whole catalogs and on strings
 * that cannot be encoded.
 */
#include "delivery/compiler/compile_util.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "delivery/declarations/catalog.h"
#include "testsupport/catalog_fixture.h"
#include "testsupport/messages.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::messageOf;
using Texts = std::vector<std::string>;

// A plain vector has no null state, so comparisons through this helper see the elements only;
// is_null() is checked apart from it.
Texts texts(const json::List<std::string>& list) { return Texts(list.begin(), list.end()); }

TEST(UniqueSorted, BytewiseWithoutRepeats) {
  struct Case {
    std::string name;
    Texts in;
    Texts want;
  };
  // In the bytewise case Z (0x5a) sorts before a (0x61), a before the longer a-b that it begins,
  // and the two-byte letter last because its first byte, 0xc3, is above z (0x7a). A locale's order
  // would differ.
  const std::vector<Case> cases = {
      {"repeat dropped", {"b", "a", "b"}, {"a", "b"}},
      {"bytewise", {"\xc3\xa9", "z", "a", "Z", "a-b", "a"}, {"Z", "a", "a-b", "z", "\xc3\xa9"}},
      {"one", {"x"}, {"x"}},
  };
  for (const auto& c : cases) {
    const json::List<std::string> out = uniqueSorted(c.in);
    EXPECT_FALSE(out.is_null()) << c.name;
    EXPECT_EQ(texts(out), c.want) << c.name;
  }
  const json::List<std::string> empty = uniqueSorted({});
  EXPECT_TRUE(empty.empty());
  EXPECT_FALSE(empty.is_null());
  // The input is not changed.
  const Texts in = {"b", "a", "b"};
  (void)uniqueSorted(in);
  EXPECT_EQ(in, (Texts{"b", "a", "b"}));
}

TEST(EqualStringSets, OrderAndRepetitionDoNotMatter) {
  struct Case {
    std::string name;
    Texts a;
    Texts b;
    bool want;
  };
  // The pair a,a and a,b has equal lengths but reduces to one member against two, so comparing
  // lengths would not be enough.
  const std::vector<Case> cases = {
      {"same order", {"a", "b"}, {"a", "b"}, true},
      {"other order with repeats", {"b", "a", "b", "a"}, {"a", "b"}, true},
      {"both empty", {}, {}, true},
      {"subset", {"a"}, {"a", "b"}, false},
      {"same length, other members", {"a", "a"}, {"a", "b"}, false},
      {"case matters", {"a"}, {"A"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalStringSets(c.a, c.b), c.want) << c.name;
    // Swapping the arguments catches a test for inclusion in one direction only, which would
    // accept the subset case.
    EXPECT_EQ(equalStringSets(c.b, c.a), c.want) << c.name << " swapped";
  }
  EXPECT_TRUE(equalStringSets(json::List<std::string>(), json::List<std::string>::Empty())) << "absent and empty";
}

TEST(SemanticEqual, ByCanonicalJSON) {
  Catalog a = fixture::baseCatalog();
  Catalog b = a;
  // Only the order of the components changes. The plain encodings keep that order and differ,
  // while canonicalCatalog brings both copies to one order and so to the same bytes.
  std::swap(b.spec.components[0], b.spec.components[1]);
  auto raw = semanticEqual(a, b);
  ASSERT_TRUE(raw) << messageOf(raw);
  EXPECT_FALSE(*raw) << "component order differs";
  auto canonical = semanticEqual(canonicalCatalog(a), canonicalCatalog(b));
  ASSERT_TRUE(canonical) << messageOf(canonical);
  EXPECT_TRUE(*canonical) << "canonical copies";
  // Null and [] have different canonical forms.
  auto lists = semanticEqual(json::List<std::string>(), json::List<std::string>::Empty());
  ASSERT_TRUE(lists) << messageOf(lists);
  EXPECT_FALSE(*lists);
  // A digest that cannot be taken is returned unchanged, the first one first.
  const std::string bad = "\xff";
  // This is well-formed UTF-8 for a noncharacter, whereas a lone 0xff byte is not UTF-8 at all, so
  // the two are refused with different messages.
  const std::string nonchar = "\xef\xb7\x90";  // U+FDD0
  const std::string badMessage = messageOf(canonicalDigest(bad));
  ASSERT_NE(badMessage, "");
  // If the messages were the same, the next check could not tell which argument's error came back.
  ASSERT_NE(messageOf(canonicalDigest(nonchar)), badMessage);
  EXPECT_EQ(messageOf(semanticEqual(bad, nonchar)), badMessage);
  EXPECT_EQ(messageOf(semanticEqual(std::string("a"), nonchar)), messageOf(canonicalDigest(nonchar)));
}

TEST(MapKeys, SortedAndUnited) {
  using Components = std::map<std::string, ComponentSpec, std::less<>>;
  using Dependencies = std::map<std::string, DependencySpec, std::less<>>;
  const Components none;
  const Components base = {{"web", {}}, {"api", {}}};
  const Components head = {{"db", {}}, {"web", {}}, {"zz", {}}};
  EXPECT_EQ(texts(sortedImpactKeys(base)), (Texts{"api", "web"}));
  EXPECT_FALSE(sortedImpactKeys(none).is_null());
  EXPECT_TRUE(sortedImpactKeys(none).empty());
  // The walk takes api, then db, then web once while stepping both maps, and last zz, which only
  // head has left.
  EXPECT_EQ(texts(unionKeys(base, head)), (Texts{"api", "db", "web", "zz"}));
  EXPECT_EQ(texts(unionKeys(head, base)), (Texts{"api", "db", "web", "zz"}));
  EXPECT_EQ(texts(unionKeys(none, head)), (Texts{"db", "web", "zz"}));
  EXPECT_EQ(texts(unionKeys(base, none)), (Texts{"api", "web"}));
  EXPECT_FALSE(unionKeys(none, none).is_null());
  EXPECT_TRUE(unionKeys(none, none).empty());
  const Dependencies d1 = {{"b-c", {}}, {"a-b", {}}};
  const Dependencies d2 = {{"a-b", {}}, {"B-c", {}}};
  // Uppercase letters come before lowercase ones in byte order, so B-c is first.
  EXPECT_EQ(texts(unionKeys(d1, d2)), (Texts{"B-c", "a-b", "b-c"}));
}

TEST(ContentDigest, Sha256HexOfTheBytes) {
  EXPECT_EQ(contentDigest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(contentDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(contentDigest("2.1.0\n"), "c89b87c262e9d5ffd20e73aac74a1772adcc9f5a21682cc33adcf5086e5fef5c");
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
