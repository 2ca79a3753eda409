/*
 * Feeds short JSON texts to lenientUnmarshalJSON and checks what it accepts, what it refuses and
 * what value it leaves behind. LenientOuter offers a text, an integer, a bool, a nested object, a
 * list and an optional, so a row can aim at one kind of member. Accepted texts are compared as
 * whole decoded values, while refused ones only have to fail. The last test gives the same
 * described type to strictUnmarshalJSON, to show that leniency belongs to the reader and not to
 * the description.
 */
#include "delivery/lenient.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "delivery/describe.h"
#include "delivery/strict.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

struct LenientInner {
  std::string id;
  std::int64_t n = 0;
  MORVAK_JSON(LenientInner, id, n)
};
struct LenientOuter {
  std::string name;
  std::int64_t schemaVersion = 0;
  bool flag = false;
  LenientInner inner;
  json::List<LenientInner> items;
  std::optional<std::string> note;
  MORVAK_JSON(LenientOuter, name, schemaVersion, flag, inner, items, note)
};

TEST(Lenient, Decodes) {
  struct Case {
    const char* name;
    std::string json;
    LenientOuter want;
  };
  // Builds an expected value. The defaults for items and note let a row name just what its
  // document sets, and {"i", 0} spells out that an omitted n stays 0.
  auto outer = [](std::string name, std::int64_t v, bool flag, LenientInner inner, json::List<LenientInner> items = {},
                  std::optional<std::string> note = std::nullopt) {
    LenientOuter o;
    o.name = std::move(name);
    o.schemaVersion = v;
    o.flag = flag;
    o.inner = std::move(inner);
    o.items = std::move(items);
    o.note = std::move(note);
    return o;
  };
  // Repeated names are settled in document order: "a" then "b" gives "b", but "a" then null still
  // gives "a". The integer row uses the lowest int64, which has no positive counterpart, so a
  // reader that parses digits first and negates afterwards would overflow.
  const std::vector<Case> cases = {
      {"empty object", "{}", outer("", 0, false, {})},
      {"null document", "null", outer("", 0, false, {})},
      {"unknown members ignored at every level",
       R"({"x":[1,{"y":null}],"name":"a","inner":{"id":"i","zzz":true},"extra":{}})", outer("a", 0, false, {"i", 0})},
      {"nulls leave fields empty",
       R"({"name":null,"schemaVersion":null,"flag":null,"inner":null,"items":null,"note":null})",
       outer("", 0, false, {})},
      {"names without regard to case",
       R"({"NAME":"a","SchemaVersion":-2,"FLAG":true,"Inner":{"ID":"i","N":3},"ITEMS":[{"Id":"j"}],"Note":"n"})",
       outer("a", -2, true, {"i", 3}, json::List<LenientInner>{{"j", 0}}, "n")},
      {"later spelling wins", R"({"name":"a","Name":"b"})", outer("b", 0, false, {})},
      {"a later null keeps the earlier value", R"({"name":"a","NAME":null})", outer("a", 0, false, {})},
      {"int64 bounds", R"({"schemaVersion":-9223372036854775808})", outer("", INT64_MIN, false, {})},
      {"white space", " {\n\t\"name\" : \"a\" }\n", outer("a", 0, false, {})},
  };
  for (const auto& c : cases) {
    // A new target for each row, because rows such as {} expect defaults and must not see values
    // from the row before.
    LenientOuter got;
    auto s = lenientUnmarshalJSON(c.json, &got);
    // Stops here on failure, since comparing a value from a failed decode would only add noise.
    // The streamed text is evaluated only when the assertion fails, so error() is not touched on
    // success.
    ASSERT_TRUE(s) << c.name << ": " << s.error().message();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Lenient, Refuses) {
  struct Case {
    const char* name;
    std::string json;
  };
  // Lenient does not mean converting: "2" is no integer, "true" is no bool, and 2.5 is not
  // rounded. 9223372036854775808 is one more than the largest int64 and must be refused, not
  // wrapped.
  const std::vector<Case> cases = {
      {"not JSON", "not json"},
      {"empty input", ""},
      {"trailing text", "{} {}"},
      {"an array", "[]"},
      {"a text", "\"x\""},
      {"text member of another kind", R"({"name":1})"},
      {"integer member of another kind", R"({"schemaVersion":"2"})"},
      {"fraction", R"({"schemaVersion":2.5})"},
      {"too large", R"({"schemaVersion":9223372036854775808})"},
      {"bool member of another kind", R"({"flag":"true"})"},
      {"nested object of another kind", R"({"inner":"x"})"},
      {"nested member of another kind", R"({"inner":{"id":[]}})"},
      {"list of another kind", R"({"items":{}})"},
      {"list element of another kind", R"({"items":[1]})"},
      {"nesting past the bound", std::string(100, '[') + std::string(100, ']')},
  };
  for (const auto& c : cases) {
    LenientOuter got;
    EXPECT_FALSE(lenientUnmarshalJSON(c.json, &got)) << c.name;
  }
  LenientOuter got;
  auto s = lenientUnmarshalJSON(R"({"name":1})", &got);
  // Must be an ASSERT, because the next line reads error(), which needs a failed status.
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("decode JSON: ")) << s.error().message();
}

TEST(Lenient, TheStrictReaderIsUnchanged) {
  // The same description read strictly still refuses what the lenient mode
  // lets through.
  LenientOuter got;
  // The lenient reader would take this as name "a".
  EXPECT_FALSE(strictUnmarshalJSON(R"({"NAME":"a"})", &got));
  // The lenient reader fills an empty object with defaults; the strict one refuses it.
  EXPECT_FALSE(strictUnmarshalJSON("{}", &got));
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
