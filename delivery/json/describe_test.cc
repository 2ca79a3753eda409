/*
 * Checks the JSON descriptions that the member-list macros generate, on small structures declared
 * here. Each structure's static schema is read back for names, order and member shapes, then used
 * by canonicalJSON and strictDecode, and the generated equality is compared with the listed
 * members. Two naming helpers keep a member's JSON name apart from its C++ name, which differ only
 * where a list renames one. The expected bytes are in sorted name order, while the schema keeps
 * the listed order.
 */
#include "delivery/json/describe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "delivery/json/canonical.h"
#include "testsupport/messages.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::messageOf;

struct Plain {
  std::string name;
  std::optional<std::int64_t> limit;
  std::map<std::string, std::string> labels;
  json::List<std::string> tags;
  MORVAK_JSON(Plain, name, limit, labels, tags)
};

// a travels as "x"; note is not listed, so it travels nowhere and equality
// does not look at it.
struct Renamed {
  std::string a;
  std::int64_t b = 0;
  std::string note;
  MORVAK_JSON(Renamed, (a, "x"), b)
};

struct Envelope {
  std::string apiVersion;
  std::string kind;
  std::string spec;
  MORVAK_JSON_RECORD(Envelope)
};

// One member for each shape that shapeText can spell. The order matters: EachMemberNamesItsShape
// compares the shapes by position and reaches r at index 6.
struct Shaped {
  std::string s;
  std::int64_t i = 0;
  bool b = false;
  json::List<Plain> l;
  std::optional<std::string> o;
  std::map<std::string, std::int64_t> m;
  Renamed r;
  MORVAK_JSON(Shaped, s, i, b, l, o, m, r)
};

// The names are zero-padded so that sorted order equals listed order: unpadded, m10 would sort
// before m2 and the canonical bytes would no longer follow the list.
struct Wide {
  std::int64_t m01 = 0, m02 = 0, m03 = 0, m04 = 0, m05 = 0, m06 = 0, m07 = 0, m08 = 0, m09 = 0, m10 = 0, m11 = 0,
               m12 = 0, m13 = 0, m14 = 0, m15 = 0, m16 = 0, m17 = 0, m18 = 0, m19 = 0, m20 = 0, m21 = 0, m22 = 0,
               m23 = 0, m24 = 0, m25 = 0, m26 = 0, m27 = 0, m28 = 0, m29 = 0, m30 = 0, m31 = 0, m32 = 0, m33 = 0,
               m34 = 0, m35 = 0, m36 = 0, m37 = 0, m38 = 0, m39 = 0, m40 = 0, m41 = 0;
  MORVAK_JSON(Wide, m01, m02, m03, m04, m05, m06, m07, m08, m09, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19,
              m20, m21, m22, m23, m24, m25, m26, m27, m28, m29, m30, m31, m32, m33, m34, m35, m36, m37, m38, m39,
              m40, m41)
};

template <class T>
std::vector<std::string> jsonNames() {
  const auto& s = T::json_schema();
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.fields().size(); ++i) out.emplace_back(s.json_name(i));
  return out;
}

template <class T>
std::vector<std::string> memberNames() {
  std::vector<std::string> out;
  for (const auto& f : T::json_schema().fields()) out.emplace_back(f.cpp_name);
  return out;
}

using Names = std::vector<std::string>;

TEST(Describe, ShortFormListsEachMemberUnderItsOwnName) {
  EXPECT_EQ(Plain::json_schema().name(), "Plain");
  EXPECT_EQ(jsonNames<Plain>(), (Names{"name", "limit", "labels", "tags"}));
  EXPECT_EQ(memberNames<Plain>(), (Names{"name", "limit", "labels", "tags"}));

  // Both orders are deliberately unsorted: name is listed before limit and label b is given before
  // a, yet the bytes start with labels and put a first.
  const Plain value{"n", 3, {{"b", "2"}, {"a", "1"}}, json::List<std::string>{"t"}};
  const std::string bytes = R"({"labels":{"a":"1","b":"2"},"limit":3,"name":"n","tags":["t"]})";
  EXPECT_EQ(canonicalJSON(value).value_or("<error>"), bytes);
  auto back = strictDecode<Plain>(bytes);
  // Stops the test here on a failed decode, since the next line dereferences the result.
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, value);
}

// A shape in words, the way a reference of the documents reads it.
std::string shapeText(const JSONShape& shape) {
  // Lists, nullables and maps recurse into their inner shape, so an optional integer gives
  // "nullable integer". An object gives only its schema name and does not descend into its
  // members.
  switch (shape.kind) {
    case JSONShape::Kind::kString: return "string";
    case JSONShape::Kind::kInteger: return "integer";
    case JSONShape::Kind::kBoolean: return "boolean";
    case JSONShape::Kind::kList: return "list of " + shapeText(*shape.inner);
    case JSONShape::Kind::kNullable: return "nullable " + shapeText(*shape.inner);
    case JSONShape::Kind::kMap: return "map of " + shapeText(*shape.inner);
    case JSONShape::Kind::kObject: return std::string(shape.object().name());
  }
  return "?";
}

TEST(Describe, EachMemberNamesItsShape) {
  const auto& s = Shaped::json_schema();
  Names shapes;
  for (std::size_t i = 0; i < s.size(); ++i) shapes.push_back(shapeText(s.shape(i)));
  EXPECT_EQ(shapes, (Names{"string", "integer", "boolean", "list of Plain", "nullable string", "map of integer",
                           "Renamed"}));
  // A nested structure's table is reached through its shape, renamed members
  // under their JSON names.
  const StructSchemaBase& nested = s.shape(6).object();
  // Two and not three, because note is a member of Renamed but is not in its list.
  ASSERT_EQ(nested.size(), 2U);
  EXPECT_EQ(nested.json_name(0), "x");
  EXPECT_EQ(shapeText(nested.shape(0)), "string");
  EXPECT_EQ(shapeText(Plain::json_schema().shape(1)), "nullable integer");
}

TEST(Describe, RecordFormIsTheEnvelope) {
  EXPECT_EQ(Envelope::json_schema().name(), "Envelope");
  EXPECT_EQ(jsonNames<Envelope>(), (Names{"apiVersion", "kind", "spec"}));
  EXPECT_EQ(canonicalJSON(Envelope{"v1", "K", "s"}).value_or("<error>"), R"({"apiVersion":"v1","kind":"K","spec":"s"})");
}

TEST(Describe, SpelledOutFormRenamesOneMember) {
  EXPECT_EQ(jsonNames<Renamed>(), (Names{"x", "b"}));
  EXPECT_EQ(memberNames<Renamed>(), (Names{"a", "b"}));
  // The third value, "n", goes to note and leaves no trace in the bytes.
  EXPECT_EQ(canonicalJSON(Renamed{"v", 7, "n"}).value_or("<error>"), R"({"b":7,"x":"v"})");

  auto read = strictDecode<Renamed>(R"({"b":7,"x":"v"})");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->a, "v");
  EXPECT_EQ(read->b, 7);

  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  // Once renamed, the C++ name is no longer accepted as input. The second input has both an
  // unknown "a" and a missing "x", and the missing field is the one expected in the message.
  const Case refusals[] = {
      {"member name", R"({"a":"v","b":7,"x":"w"})", "unknown JSON field \"a\" at $"},
      {"member name only", R"({"a":"v","b":7})", "missing JSON field \"x\" at $"},
  };
  for (const auto& c : refusals) EXPECT_EQ(messageOf(strictDecode<Renamed>(c.in)), c.want) << c.name;
}

TEST(Describe, EqualityComparesExactlyTheListedMembers) {
  struct Case {
    std::string name;
    std::function<void(Renamed&)> change;
    bool equal;
  };
  const Case cases[] = {
      {"unchanged", [](Renamed&) {}, true},
      {"renamed member", [](Renamed& r) { r.a = "w"; }, false},
      {"plain member", [](Renamed& r) { r.b = 8; }, false},
      {"unlisted member", [](Renamed& r) { r.note = "other"; }, true},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so one case's change cannot carry into the next.
    const Renamed base{"v", 7, "n"};
    Renamed other = base;
    c.change(other);
    EXPECT_EQ(base == other, c.equal) << c.name;
    EXPECT_EQ(other == base, c.equal) << c.name;
  }

  // A null list and an empty one are different values.
  Plain nullTags;
  Plain emptyTags;
  // Marks the list present without adding an element, so the two values differ only in null
  // against empty.
  emptyTags.tags.SetPresent();
  EXPECT_FALSE(nullTags == emptyTags);
}

TEST(Describe, LongListsKeepEveryMemberInOrder) {
  Names want;
  std::string bytes = "{";
  for (int i = 1; i <= 41; ++i) {
    // Gives "m09" for 9 and "m10" for 10, matching the members of Wide.
    const std::string name = (i < 10 ? "m0" : "m") + std::to_string(i);
    want.push_back(name);
    if (i > 1) bytes += ",";
    bytes += "\"" + name + "\":0";
  }
  bytes += "}";
  EXPECT_EQ(jsonNames<Wide>(), want);
  EXPECT_EQ(canonicalJSON(Wide{}).value_or("<error>"), bytes);

  // Only the last listed member differs, so this fails if the generated comparison stops short of
  // the 41st term.
  Wide lastDiffers;
  lastDiffers.m41 = 1;
  EXPECT_FALSE(Wide{} == lastDiffers);
  EXPECT_TRUE(Wide{} == Wide{});
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
