/*
 * Checks the tolerant JSON reader from three sides: what it lets through, what it refuses and with
 * which message, and how its tree compares with the strict reader's. Most tests are tables of
 * small documents, each read into a fresh structure and compared whole. An answer passes two
 * stages, first the parse of the whole text into a tree, then the read of declared fields from
 * that tree. The prefix "decode JSON: " marks a fault of the second stage, and several tests use
 * it to tell the stages apart.
 */
#include "delivery/json/lenient.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "delivery/json/describe.h"
#include "delivery/json/strict.h"
#include "testsupport/json_trees.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

// Serves both as a nested object and as a list element. The cases build it from brace lists such
// as {"i", 3}, so id must stay first and n second.
struct LenientInner {
  std::string id;
  std::int64_t n = 0;
  MORVAK_JSON(LenientInner, id, n)
};
// Holds one field of each kind the cases try: text, integer, bool, object, list and optional. The
// field names are also the member names in the documents and in the expected messages, so renaming
// one changes both.
struct LenientOuter {
  std::string name;
  std::int64_t schemaVersion = 0;
  bool flag = false;
  LenientInner inner;
  json::List<LenientInner> items;
  std::optional<std::string> note;
  MORVAK_JSON(LenientOuter, name, schemaVersion, flag, inner, items, note)
};

// Map keys are data, not declared names, so the matching without regard to case stops at "labels"
// itself.
struct LenientLabels {
  std::map<std::string, std::string> labels;
  MORVAK_JSON(LenientLabels, labels)
};

TEST(Lenient, DecodesMapsWithOneEntryPerKey) {
  LenientLabels got;
  // "b" and "B" stay two entries. A null value still makes an entry, with empty text, where a null
  // for a declared field would leave the field alone. The repeated "k" passes because "other" is
  // not declared.
  ASSERT_TRUE(lenientUnmarshalJSON(R"({"labels":{"b":"2","a":null,"B":"3"},"other":{"k":1,"k":2}})", &got));
  EXPECT_EQ(got.labels, (std::map<std::string, std::string>{{"a", ""}, {"b", "2"}, {"B", "3"}}));
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"labels":{"a":"1","a":"2"}})", "decode JSON: duplicate JSON member \"a\" at $.labels"},
      {R"({"labels":{"\ud800":"1"}})", "decode JSON: JSON member name at $.labels holds an unpaired surrogate"},
      {R"({"labels":{"a":"\udfff"}})", "decode JSON: JSON string at $.labels.a holds an unpaired surrogate"},
  };
  for (const auto& [json, want] : refused) {
    LenientLabels map;
    auto s = lenientUnmarshalJSON(json, &map);
    ASSERT_FALSE(s) << json;
    EXPECT_EQ(s.error().message(), want) << json;
  }
}

TEST(Lenient, Decodes) {
  struct Case {
    const char* name;
    std::string json;
    LenientOuter want;
  };
  // Builds an expected value. Trailing arguments left out stand for an empty list and an absent
  // note, which is also what a null member must give.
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
      {"int64 bounds", R"({"schemaVersion":-9223372036854775808})", outer("", INT64_MIN, false, {})},
      {"white space", " {\n\t\"name\" : \"a\" }\n", outer("a", 0, false, {})},
      {"a noncharacter in a declared text", R"({"name":"\uFFFF\uDBFF\uDFFF"})",
       outer("\xEF\xBF\xBF\xF4\x8F\xBF\xBF", 0, false, {})},
  };
  for (const auto& c : cases) {
    // Made anew for each case: members that are absent or null write nothing, so a value kept from
    // the case before would show through.
    LenientOuter got;
    auto s = lenientUnmarshalJSON(c.json, &got);
    ASSERT_TRUE(s) << c.name << ": " << s.error().message();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Lenient, Refuses) {
  struct Case {
    const char* name;
    std::string json;
  };
  // The first three fail in the parse; the rest are sound JSON that the declared fields refuse.
  // 9223372036854775808 is one more than the largest int64. The hundred nested arrays parse, since
  // depth is no fault, and fail only because the outermost is not an object.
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
      {"an array where an object is declared, nested deep", std::string(100, '[') + std::string(100, ']')},
      {"a lone surrogate in a declared text", R"({"name":"a\ud800"})"},
      {"a lone surrogate in a nested declared text", R"({"inner":{"id":"\udc00"}})"},
      {"a number past binary64 in a declared integer", R"({"schemaVersion":1e400})"},
  };
  for (const auto& c : cases) {
    LenientOuter got;
    EXPECT_FALSE(lenientUnmarshalJSON(c.json, &got)) << c.name;
  }
  LenientOuter got;
  // The loop above asks only for a failure; this pins the prefix that a fault in a declared member
  // carries.
  auto s = lenientUnmarshalJSON(R"({"name":1})", &got);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("decode JSON: ")) << s.error().message();
}

// What the strict reader's whole-document checks refuse, in members the
// structure does not declare: no fault of the answer.
TEST(Lenient, IgnoresWhatUndeclaredMembersHold) {
  // A million bytes in all, deep enough that a walk recursing once per level would be likely to
  // exhaust the call stack.
  const std::string deep = std::string(500000, '[') + std::string(500000, ']');
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"raw noncharacters", "\"\xEF\xBF\xBE \xEF\xB7\x90 \xF4\x8F\xBF\xBF\""},
      {"escaped noncharacters", R"("\uFFFF \ufdef \uDBFF\uDFFF")"},
      {"a lone high surrogate", R"("\ud800")"},
      {"a lone low surrogate", R"("x\udc00y")"},
      {"a high surrogate before another escape", R"("\uD800\u0041")"},
      {"two high surrogates", R"("\udbff\ud800")"},
      {"a lone surrogate in a name", R"({"\ud800":1})"},
      {"numbers past binary64", "[1e400,-1e400,1E+999,1" + std::string(400, '0') + "]"},
      {"nesting one past the strict bound", std::string(65, '[') + std::string(65, ']')},
      {"nesting half a million deep", deep},
      {"objects nested deep", [] {
         // Each round opens an object and an array, so the value nests 200000 levels deep.
         std::string s;
         for (int i = 0; i < 100000; ++i) s += "{\"a\":[";
         s += "0";
         for (int i = 0; i < 100000; ++i) s += "]}";
         return s;
       }()},
      {"a repeated name inside", R"({"a":1,"a":{"b":2,"b":3}})"},
      {"a repeated name among many", [] {
         // Names run from k0 to k19 and then start over, so the first repeat is the 21st name.
         // That is past the 16 names which the strict reader compares one by one, so its other
         // search for repeats has to find it.
         std::string s = "{";
         for (int i = 0; i < 40; ++i) s += "\"k" + std::to_string(i % 20) + "\":" + std::to_string(i) + ",";
         // Turns the comma left by the last round into the closing brace.
         s.back() = '}';
         return s;
       }()},
  };
  LenientOuter named;
  named.name = "a";
  named.inner.id = "i";
  LenientOuter listed;
  listed.items = json::List<LenientInner>{{"", 3}};
  for (const auto& [name, value] : cases) {
    // Guards the table itself: a value that the strict reader accepted would show nothing about
    // leniency.
    EXPECT_FALSE(validateCanonicalJSON(value)) << name << ": the strict reader refuses it";
    // Each value is placed at the top and also inside a declared object or list element. In the
    // first answer declared members follow it, so "name" and "id" are read only if the skip ends
    // exactly where the value does.
    const std::vector<std::pair<std::string, LenientOuter>> answers = {
        {R"({"x":)" + value + R"(,"name":"a","inner":{"y":)" + value + R"(,"id":"i"}})", named},
        {R"({"items":[{"n":3,"z":)" + value + R"(}],"x":)" + value + "}", listed},
    };
    for (const auto& [json, want] : answers) {
      LenientOuter got;
      auto s = lenientUnmarshalJSON(json, &got);
      ASSERT_TRUE(s) << name << ": " << s.error().message();
      EXPECT_EQ(got, want) << name;
    }
  }
  // Repeated undeclared members, at the top and beside declared ones.
  LenientOuter got;
  // "x" and "X" differ only in case, but neither matches a declared field, so the rule against two
  // members for one field does not touch them.
  ASSERT_TRUE(lenientUnmarshalJSON(R"({"x":1,"name":"a","x":2,"X":3,"inner":{"q":1,"q":2}})", &got));
  EXPECT_EQ(got.name, "a");
}

TEST(Lenient, RefusesTwoMembersForOneField) {
  struct Case {
    const char* name;
    std::string json;
    std::string want;
  };
  // The same spelling twice gives the "duplicate" message; two spellings give both, in document
  // order, and the field they match. An exact spelling does not win over another one, and a null
  // counts as a match although it would write nothing. The path names the object that holds the
  // pair, as $.items[1] does for the second element.
  const std::vector<Case> cases = {
      {"an exact repeat", R"({"name":"a","name":"a"})", "decode JSON: duplicate JSON member \"name\" at $"},
      {"two spellings", R"({"name":"a","x":0,"Name":"b"})",
       "decode JSON: JSON members \"name\" and \"Name\" at $ both match member \"name\""},
      {"two spellings, neither exact", R"({"NAME":"a","Name":"a"})",
       "decode JSON: JSON members \"NAME\" and \"Name\" at $ both match member \"name\""},
      {"a later null", R"({"name":"a","NAME":null})",
       "decode JSON: JSON members \"name\" and \"NAME\" at $ both match member \"name\""},
      {"two nulls", R"({"note":null,"note":null})", "decode JSON: duplicate JSON member \"note\" at $"},
      {"in a nested object", R"({"inner":{"id":"i","n":1,"N":2}})",
       "decode JSON: JSON members \"n\" and \"N\" at $.inner both match member \"n\""},
      {"in a list element", R"({"items":[{},{"ID":"a","id":"b"}]})",
       "decode JSON: JSON members \"ID\" and \"id\" at $.items[1] both match member \"id\""},
      {"two declared objects", R"({"inner":{},"inner":{}})", "decode JSON: duplicate JSON member \"inner\" at $"},
  };
  for (const auto& c : cases) {
    LenientOuter got;
    auto s = lenientUnmarshalJSON(c.json, &got);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), c.want) << c.name;
  }
}

// RFC 8259's grammar still holds everywhere, undeclared members included.
TEST(Lenient, RefusesWhatIsNotJSONAnywhere) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"a trailing comma", "[1,]"},
      {"a leading zero", "01"},
      {"a plus sign", "+1"},
      {"no digit after the point", "1."},
      {"no digit before the point", ".5"},
      {"no exponent digit", "1e"},
      {"a lone minus", "-"},
      {"a minus before a letter", "-a"},
      {"single quotes", "'a'"},
      {"an unknown escape", R"("\x")"},
      {"a short unicode escape", R"("\u12")"},
      {"a unicode escape with a non-digit", R"("\u12G4")"},
      {"a raw tab", "\"a\tb\""},
      {"a raw line break after an escape", "\"\\n\n\""},
      {"an unterminated text", "\"abc"},
      {"an unterminated escape", "\"\\"},
      {"bytes that are not UTF-8", "\"\xC3\x28\""},
      {"bytes that are not UTF-8 after an escape", "\"\\n\xC3\x28\""},
      {"a cut character at the end of a text", "\"\xE2\x82\""},
      {"a byte that is not UTF-8 outside a text", "\xC3\xA9"},
      {"an encoded surrogate", "\"\xED\xA0\x80\""},
      {"a broken literal", "tru"},
      {"a literal cut short", "nul"},
      {"a missing comma", "[1 2]"},
      {"a missing colon", R"({"a" 1})"},
      {"a name that is no text", "{1:2}"},
      {"a mismatched close", "[}"},
      {"another mismatched close", R"({"a":1])"},
      {"a comma before the first element", "[,1]"},
      {"an unclosed container", "[[1]"},
      {"half a million unclosed", std::string(500000, '[')},
      {"a value after a value", "1 2"},
  };
  for (const auto& [name, value] : cases) {
    // The broken value sits once beside a declared member and once inside a declared object, so
    // skipping has to check the grammar at both levels.
    for (const std::string& json : {R"({"name":"a","x":)" + value + "}", R"({"inner":{"y":)" + value + "}}"}) {
      LenientOuter got;
      auto s = lenientUnmarshalJSON(json, &got);
      // Cut to 80 bytes because one case is half a million brackets long.
      ASSERT_FALSE(s) << name << ": " << json.substr(0, 80);
      // Without the prefix the fault came from the parse, which ends before any field is read;
      // "name" is therefore not stored even though it stands before the fault.
      EXPECT_FALSE(s.error().message().starts_with("decode JSON: ")) << name << ": " << s.error().message();
    }
  }
}

// On what the strict reader's document checks accept, the lenient walk
// builds the very same tree; a lone surrogate escape is kept in its
// three-byte form, which a declared text then refuses.
TEST(Lenient, BuildsTheStrictReadersTree) {
  // The 64 nested arrays are the deepest the strict reader takes. The long text leaves its raw
  // literal before the end, so that an ordinary literal can add the two bytes of a raw é and the
  // closing quotation mark.
  const std::vector<std::string> documents = {
      "null", "true", " false ", "0", "-0.5e+3", "123456789012345678901234567890", R"("")",
      R"("a\"b\\c\/d\b\f\n\r\t\u0000\u00e9\u20AC\uD83D\uDE00 )" "\xC3\xA9\"", "[]", "{}", " [ 1 , [ ] , { } ] ",
      R"({"a":{"b":[1,{"c":null}],"d":"e"},"f":[true,false],"g\u0041":"\u0042"})",
      std::string(64, '[') + std::string(64, ']'),
  };
  for (const auto& d : documents) {
    auto strict = validateCanonicalJSON(d);
    ASSERT_TRUE(strict) << d << ": " << strict.error().message();
    auto lenient = parseLenientJSON(d);
    ASSERT_TRUE(lenient) << d << ": " << lenient.error().message();
    EXPECT_EQ(testsupport::TreeDifference(*strict, *lenient), "") << d;
  }
  auto lone = parseLenientJSON(R"(["\ud800","\uDC00x","\ud800\u0041"])");
  ASSERT_TRUE(lone) << lone.error().message();
  std::vector<std::string> texts;
  for (const json::Value e : lone->root().elements()) texts.emplace_back(e.text());
  // The last literal is split before "A" because a hex escape takes every hex digit that follows,
  // and \x80A would be read as one escape.
  EXPECT_EQ(texts, (std::vector<std::string>{"\xED\xA0\x80", "\xED\xB0\x80x", "\xED\xA0\x80" "A"}));
}

TEST(Lenient, TheStrictReaderIsUnchanged) {
  // The same description read strictly still refuses what the lenient mode
  // lets through.
  LenientOuter got;
  // Both readers use the one MORVAK_JSON description; leniency comes only from the flag that
  // lenientUnmarshalJSON sets on its root path.
  EXPECT_FALSE(strictUnmarshalJSON(R"({"NAME":"a"})", &got));
  // The same empty object that Decodes reads as a default value.
  EXPECT_FALSE(strictUnmarshalJSON("{}", &got));
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
