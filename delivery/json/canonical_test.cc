/*
 * Holds the strict reader, the canonical encoder and the size counter to exact results. Small
 * described structures are decoded, encoded and counted, with error messages compared word for
 * word, since their order shows which check runs first. Several tests feed encoded bytes back to
 * the reader and expect the same bytes again. The last group runs public data sets from the test
 * data directory, with file or line counts pinned so that missing data cannot pass.
 */
#include "delivery/json/canonical.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "testsupport/messages.h"
#include "testsupport/testdata.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::messageOf;

// Declared as name, count, on but written canonically as count, name, on, so any output of it
// shows the sorting.
struct Inner {
  std::string name;
  std::int64_t count = 0;
  bool on = false;
  MORVAK_JSON(Inner, name, count, on)
};

// Joins a text, a list of structures, an optional, a map and a list of texts; items stands before
// extra here and after it in canonical bytes.
struct Outer {
  std::string apiVersion;
  json::List<Inner> items;
  std::optional<Inner> extra;
  std::map<std::string, std::string> labels;
  json::List<std::string> tags;
  MORVAK_JSON(Outer, apiVersion, items, extra, labels, tags)
};

// Two members claim the JSON name "x", which the reader must refuse as a schema fault whatever the
// document holds.
struct Ambiguous {
  std::string a;
  std::string b;
  MORVAK_JSON(Ambiguous, (a, "x"), (b, "x"))
};

// A recursive structure: each level is a node and its list, so n nodes nest
// 2n values deep.
struct Node {
  json::List<Node> kids;
  std::optional<std::string> note;
  MORVAK_JSON(Node, kids, note)
};

// Builds from the inside out: the first node takes the innermost list and note, and each turn
// wraps the result as the single kid of a new node without a note. chain(1, ...) is the innermost
// node alone.
Node chain(int n, json::List<Node> innermostKids, std::optional<std::string> innermostNote) {
  Node node{std::move(innermostKids), std::move(innermostNote)};
  for (int i = 1; i < n; ++i) node = Node{json::List<Node>{node}, std::nullopt};
  return node;
}

// ---- strict reader: document checks ----

TEST(ValidateCanonicalJSON, RefusalsNameThePlaceOfTheFault) {
  // The rows fix both the wording and the precedence of faults: encoding first, then strings, then
  // syntax. Byte positions count from 0, so in ["ab followed by 0x1f the control character is at
  // byte 4.
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string deep64 = std::string(64, '[') + std::string(64, ']');
  std::string path65 = "$";
  // Names the 65th array: the root is at depth 0, so 64 steps of [0] lead to depth 64, the first
  // one refused. deep64 alone stops at depth 63 and is accepted by the next test.
  for (int i = 0; i < 64; ++i) path65 += "[0]";
  const Case cases[] = {
      {"", "JSON document is empty"},
      {"\"\xff\"", "JSON document is not valid UTF-8"},
      {"  ", "parse JSON: unexpected end of JSON input"},
      {"{} {}", "JSON document contains more than one value"},
      {"{} x", "parse trailing JSON data: invalid character 'x' looking for beginning of value at byte 3"},
      {"[\"a\tb\"]", "JSON string at byte 3 contains an unescaped control character"},
      {"[\"ab\x1f\"]", "JSON string at byte 4 contains an unescaped control character"},
      {"{\"k\x1f\":1}", "JSON string at byte 3 contains an unescaped control character"},
      {"[\"ab", "JSON string at byte 1 is unterminated"},
      // Invalid UTF-8 anywhere wins over a string fault, before or after it.
      {"[\"\x01\",\"\xff\"]", "JSON document is not valid UTF-8"},
      {"[\"\xff\",\"\x01\"]", "JSON document is not valid UTF-8"},
      {"[\"\x01\xc3\"]", "JSON document is not valid UTF-8"},
      // A string fault wins over a syntax fault elsewhere.
      {"[}, \"\\q\"", "invalid JSON string escape at byte 5: unsupported escape \\q"},
      {"[}, \"\\uFFFF\"]", "JSON string at byte 5 contains Unicode noncharacter U+FFFF"},
      {"{]\"\xef\xbf\xbe\"", "JSON string at byte 3 contains Unicode noncharacter U+FFFE"},
      {"[\"\\uD800\"]", "invalid JSON string escape at byte 2: high surrogate is not followed by a low surrogate"},
      {"[\"\\uD800\\u0041\"]",
       "invalid JSON string escape at byte 2: high surrogate is not followed by a low surrogate"},
      // The unit after a high surrogate must lie in DC00..DFFF.
      {"[\"\\uD800\\uE000\"]",
       "invalid JSON string escape at byte 2: high surrogate is not followed by a low surrogate"},
      {"[\"\\uD800\\uDBFF\"]",
       "invalid JSON string escape at byte 2: high surrogate is not followed by a low surrogate"},
      {"[\"\\uDC00\"]", "invalid JSON string escape at byte 2: unpaired low surrogate"},
      {"[\"\\u12\"]", "invalid JSON string escape at byte 2: invalid hexadecimal digit '\"'"},
      {"[\"\\u12", "invalid JSON string escape at byte 2: truncated Unicode escape"},
      {"\"\\", "invalid JSON string escape at byte 1: truncated escape"},
      {"[\"\\uffff\"]", "JSON string at byte 2 contains Unicode noncharacter U+FFFF"},
      {"{\"k\\uFDD0\":1}", "JSON string at byte 3 contains Unicode noncharacter U+FDD0"},
      {"[1e400]", "JSON number \"1e400\" at $[0] is not finite IEEE 754 binary64"},
      {"{\"a\":[-1e400]}", "JSON number \"-1e400\" at $.a[0] is not finite IEEE 754 binary64"},
      {"{\"a\":1,\"\\u0061\":2}", "duplicate JSON member \"a\" at $"},
      {"{\"o\":{\"b\":1,\"b\":2}}", "duplicate JSON member \"b\" at $.o"},
      {"[" + deep64 + "]", "JSON nesting at " + path65 + " exceeds 64 levels"},
      {"[1,]", "parse array element at $: invalid character ']' looking for beginning of value at byte 3"},
      {"[1}", "close array at $: invalid character '}' after array element at byte 2"},
      {"{\"a\":1,}", "parse object member at $: invalid character '}' looking for beginning of object key string at byte 7"},
      {"{\"a\" 1}", "parse value for member \"a\" at $: invalid character '1' after object key at byte 5"},
      {"{\"a\":1", "close object at $: unexpected end of JSON input"},
      {"\xef\xbb\xbf{}", "parse JSON: invalid character '\\xef' looking for beginning of value at byte 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(messageOf(validateCanonicalJSON(c.in)), c.want) << c.in;
}

TEST(ValidateCanonicalJSON, AcceptsWhatI_JSONAllows) {
  for (const std::string& in : std::vector<std::string>{"{}", " [1, 2.5, -0, 1e-400, true, false, null] \n", "\"\\/\"",
                               std::string(64, '[') + std::string(64, ']'), "\"\\ud83d\\ude00\"",
                               "\"\\ud800\\udfff\"", "\"\\udbff\\udc00\"", "\"\x7f \""}) {
    EXPECT_TRUE(validateCanonicalJSON(in).has_value()) << in << ": " << messageOf(validateCanonicalJSON(in));
  }
  const std::string text = R"({"b":[1,"x"],"a\u00e9":null})";
  auto tree = validateCanonicalJSON(text);
  ASSERT_TRUE(tree);
  const json::Value root = tree->root();
  ASSERT_EQ(root.size(), 2u);
  std::vector<json::Value::Member> members;
  for (const auto m : root.members()) members.push_back(m);
  EXPECT_EQ(members[1].name, "a\xc3\xa9");
  EXPECT_TRUE(members[1].value.is_null());
  std::vector<std::string_view> items;
  // A number's text is its literal, so 1 and "x" can be compared alike.
  for (const json::Value e : members[0].value.elements()) items.push_back(e.text());
  EXPECT_EQ(items, (std::vector<std::string_view>{"1", "x"}));
}

// An object whose members carry the given names (raw JSON string contents,
// escapes allowed), every value 0.
std::string objectOf(const std::vector<std::string>& names) {
  std::string out = "{";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ",";
    out += "\"" + names[i] + "\":0";
  }
  return out + "}";
}

// m00, m01, ... : n distinct names.
std::vector<std::string> distinctNames(int n) {
  std::vector<std::string> names;
  // Padding to two digits holds up to m99, beyond the 40 names used here.
  for (int i = 0; i < n; ++i) names.push_back((i < 10 ? "m0" : "m") + std::to_string(i));
  return names;
}

// Takes names by value, so the caller's list stays as it was, and appends more at the end, which
// puts a repeated name last in the object.
std::vector<std::string> plus(std::vector<std::string> names, const std::vector<std::string>& more) {
  names.insert(names.end(), more.begin(), more.end());
  return names;
}

TEST(ValidateCanonicalJSON, DuplicateNamesInLargeObjects) {
  // The sizes step across 16 members, with the repeat matching the first, a middle or the last
  // name, so a change in how names are looked up shows at the border. An empty want means that the
  // document is accepted.
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"15 distinct, then the first", objectOf(plus(distinctNames(15), {"m00"})), "duplicate JSON member \"m00\" at $"},
      {"16 distinct, then the first", objectOf(plus(distinctNames(16), {"m00"})), "duplicate JSON member \"m00\" at $"},
      {"16 distinct, then the last", objectOf(plus(distinctNames(16), {"m15"})), "duplicate JSON member \"m15\" at $"},
      {"17 distinct, then the first", objectOf(plus(distinctNames(17), {"m00"})), "duplicate JSON member \"m00\" at $"},
      {"17 distinct, then the last", objectOf(plus(distinctNames(17), {"m16"})), "duplicate JSON member \"m16\" at $"},
      {"40 distinct, then a middle one", objectOf(plus(distinctNames(40), {"m21"})),
       "duplicate JSON member \"m21\" at $"},
      {"a repeat after another new name", objectOf(plus(distinctNames(20), {"x", "m19"})),
       "duplicate JSON member \"m19\" at $"},
      // Names are compared after unescaping.
      {"plain, then escaped", objectOf(plus(plus({"a"}, distinctNames(17)), {"\\u0061"})),
       "duplicate JSON member \"a\" at $"},
      {"escaped, then plain", objectOf(plus(plus({"\\u0061"}, distinctNames(17)), {"a"})),
       "duplicate JSON member \"a\" at $"},
      {"nested", "{\"o\":" + objectOf(plus(distinctNames(18), {"m03"})) + "}", "duplicate JSON member \"m03\" at $.o"},
      {"40 distinct", objectOf(distinctNames(40)), ""},
      // No case folding: A and a differ.
      {"17 distinct and a differently cased name", objectOf(plus(plus({"a"}, distinctNames(17)), {"\\u0041"})), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(messageOf(validateCanonicalJSON(c.in)), c.want) << c.name;
}

// ---- strict reader: schema match and decoding ----

TEST(StrictUnmarshalJSON, DecodesEveryMemberKind) {
  // The members arrive in reverse of the declared order, which must not matter to the decoder.
  auto out = strictDecode<Outer>(
      R"({"tags":[],"labels":{"b":"2","a":"1"},"extra":null,"items":[{"on":true,"count":-7,"name":"x"}],"apiVersion":"v"})");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->apiVersion, "v");
  ASSERT_EQ(out->items.size(), 1u);
  EXPECT_EQ(out->items[0].name, "x");
  EXPECT_EQ(out->items[0].count, -7);
  EXPECT_TRUE(out->items[0].on);
  EXPECT_FALSE(out->extra.has_value());
  EXPECT_EQ(out->labels.size(), 2u);
  // An empty array decodes to a list that is empty but not null; the two encode differently, so
  // the distinction must survive reading.
  EXPECT_FALSE(out->tags.is_null());
  EXPECT_TRUE(out->tags.empty());

  // null is accepted for lists and for a map. For the optional, null means absent, while an object
  // of zero values still counts as present.
  auto nulls = strictDecode<Outer>(R"({"tags":null,"labels":null,"extra":{"on":false,"count":0,"name":""},"items":null,"apiVersion":""})");
  ASSERT_TRUE(nulls) << nulls.error().message();
  EXPECT_TRUE(nulls->tags.is_null());
  EXPECT_TRUE(nulls->items.is_null());
  EXPECT_TRUE(nulls->extra.has_value());
}

TEST(StrictUnmarshalJSON, SchemaRefusals) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A missing member outranks an unknown one, so {"zzz":1} names apiVersion. Among the others byte
  // order decides: "Tags" starts with 0x54 and comes before "apiVersion" at 0x61, while "zzz"
  // comes after it. Integers are judged by their literal, so 1.0 and 1e2 pass the schema as
  // numbers and fail in decoding.
  const Case cases[] = {
      {"{}", "missing JSON field \"apiVersion\" at $"},
      {R"({"zzz":1})", "missing JSON field \"apiVersion\" at $"},
      {R"({"apiVersion":"","extra":null,"items":[],"labels":{},"tags":[],"Tags":1})", "unknown JSON field \"Tags\" at $"},
      {R"({"apiVersion":null,"extra":null,"items":[],"labels":{},"tags":[]})", "JSON null at $.apiVersion is not valid for string"},
      // Undeclared and mismatched members are reported in byte order of name.
      {R"({"apiVersion":1,"extra":null,"items":[],"labels":{},"tags":[],"zzz":1})", "JSON value at $.apiVersion must be a string"},
      {R"({"apiVersion":1,"extra":null,"items":[],"labels":{},"tags":[],"Tags":1})", "unknown JSON field \"Tags\" at $"},
      {R"({"apiVersion":"","extra":{"count":1,"name":"","on":true,"x":1},"items":[],"labels":{},"tags":[1]})",
       "unknown JSON field \"x\" at $.extra"},
      {R"({"apiVersion":1,"extra":null,"items":[],"labels":{},"tags":[]})", "JSON value at $.apiVersion must be a string"},
      {R"({"apiVersion":"","extra":null,"items":{},"labels":{},"tags":[]})", "JSON value at $.items must be an array"},
      {R"({"apiVersion":"","extra":null,"items":[{"name":"","count":"1","on":true}],"labels":{},"tags":[]})",
       "JSON value at $.items[0].count must be a number"},
      {R"({"apiVersion":"","extra":null,"items":[{"name":"","count":null,"on":true}],"labels":{},"tags":[]})",
       "JSON null at $.items[0].count is not valid for int64"},
      {R"({"apiVersion":"","extra":null,"items":[{"name":"","count":1,"on":1}],"labels":{},"tags":[]})",
       "JSON value at $.items[0].on must be a boolean"},
      {R"({"apiVersion":"","extra":{"name":""},"items":[],"labels":{},"tags":[]})", "missing JSON field \"count\" at $.extra"},
      {R"({"apiVersion":"","extra":null,"items":[],"labels":{"k":1},"tags":[]})", "JSON value at $.labels.k must be a string"},
      {R"({"apiVersion":"","extra":null,"items":[],"labels":[],"tags":[]})", "JSON value at $.labels must be an object"},
      {"null", "JSON null at $ is not valid for Outer"},
      {"[]", "JSON value at $ must be an object"},
      // The schema match runs over the whole document before any decoding.
      {R"({"apiVersion":"","extra":{"name":"","count":1.0,"on":true},"items":[],"labels":{},"tags":[1]})",
       "JSON value at $.tags[0] must be a string"},
      {R"({"apiVersion":"","extra":{"name":"","count":1.0,"on":true},"items":[],"labels":{},"tags":[]})",
       "decode strict JSON: JSON number 1.0 at $.extra.count does not fit a signed 64-bit integer"},
      {R"({"apiVersion":"","extra":{"name":"","count":9223372036854775808,"on":true},"items":[],"labels":{},"tags":[]})",
       "decode strict JSON: JSON number 9223372036854775808 at $.extra.count does not fit a signed 64-bit integer"},
      {R"({"apiVersion":"","extra":{"name":"","count":1e2,"on":true},"items":[],"labels":{},"tags":[]})",
       "decode strict JSON: JSON number 1e2 at $.extra.count does not fit a signed 64-bit integer"},
  };
  for (const auto& c : cases) EXPECT_EQ(messageOf(strictDecode<Outer>(c.in)), c.want) << c.in;

  // The lowest int64 has a magnitude one above INT64_MAX, so a decoder that reads the digits first
  // and negates afterwards would refuse it.
  auto min = strictDecode<Inner>(R"({"name":"","count":-9223372036854775808,"on":false})");
  ASSERT_TRUE(min);
  EXPECT_EQ(min->count, INT64_MIN);
  auto negZero = strictDecode<Inner>(R"({"name":"","count":-0,"on":false})");
  ASSERT_TRUE(negZero) << negZero.error().message();
  EXPECT_EQ(negZero->count, 0);
  EXPECT_EQ(messageOf(strictDecode<Ambiguous>(R"({"x":""})")), "ambiguous JSON schema field \"x\" in Ambiguous");
  // "{}" lacks every member of Outer, so this message shows that the pointer is checked before the
  // document is matched.
  Outer* none = nullptr;
  EXPECT_EQ(messageOf(strictUnmarshalJSON("{}", none)), "JSON destination must be a non-nil pointer");
}

// ---- canonical JSON of described values ----

Outer sampleOuter() {
  Outer o;
  o.apiVersion = "v</>&";
  o.items = {Inner{"a\"\\\x01\x1f\t\n\r\b\f", 12, true}, Inner{"\xc3\xa9\xe2\x80\xa8", -3, false}};
  o.labels = {{"\xef\xbd\xa1", "ff61"}, {"\xf0\x9f\x98\x80", "1f600"}, {"b", "x"}};
  return o;
}

TEST(CanonicalJSON, SortsMembersAndEscapesExactly) {
  // The label order follows UTF-16: U+1F600 begins with D83D and so precedes U+FF61, though its
  // UTF-8 bytes are greater. "<", ">" and "&" stay as they are, unlike in answerJSON.
  const std::string want =
      R"({"apiVersion":"v</>&","extra":null,"items":[{"count":12,"name":"a\"\\\u0001\u001f\t\n\r\b\f","on":true},)"
      "{\"count\":-3,\"name\":\"\xc3\xa9\xe2\x80\xa8\",\"on\":false}],"
      "\"labels\":{\"b\":\"x\",\"\xf0\x9f\x98\x80\":\"1f600\",\"\xef\xbd\xa1\":\"ff61\"},\"tags\":null}";
  auto got = canonicalJSON(sampleOuter());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, want);
  // The size counter agrees with the bytes, at the limit and one below.
  auto size = canonicalJSONSize(sampleOuter(), static_cast<std::int64_t>(want.size()));
  ASSERT_TRUE(size) << size.error().message();
  EXPECT_EQ(*size, static_cast<std::int64_t>(want.size()));
  // The limit is inclusive: a size equal to it passed above, and one byte less is refused with
  // that limit in the message.
  EXPECT_EQ(messageOf(canonicalJSONSize(sampleOuter(), static_cast<std::int64_t>(want.size()) - 1)),
            "canonical JSON exceeds " + std::to_string(want.size() - 1) + " bytes");
  EXPECT_EQ(messageOf(canonicalJSONSize(sampleOuter(), 0)), "canonical JSON byte limit 0 is not positive");
  // The canonical bytes read back and encode to themselves.
  auto back = strictDecode<Outer>(want);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*canonicalJSON(*back), want);
  auto d = canonicalDigest(sampleOuter());
  ASSERT_TRUE(d);
  // The identity is the hash of exactly these bytes, so a change to the canonical form changes the
  // identities of existing values.
  EXPECT_EQ(d->identity, Sha256Hex(want));
}

TEST(CanonicalJSON, NullListsAndEmptyListsDiffer) {
  Outer o;
  // A default List is null and prints as null, while a default map is empty and prints as {}.
  EXPECT_EQ(*canonicalJSON(o), R"({"apiVersion":"","extra":null,"items":null,"labels":{},"tags":null})");
  o.tags = json::List<std::string>::Empty();
  // A present optional of zero values prints its members in full; presence alone decides between
  // null and an object.
  o.extra = Inner{};
  EXPECT_EQ(*canonicalJSON(o),
            R"({"apiVersion":"","extra":{"count":0,"name":"","on":false},"items":null,"labels":{},"tags":[]})");
  EXPECT_EQ(*canonicalJSONSize(o, 1000), static_cast<std::int64_t>(canonicalJSON(o)->size()));
}

TEST(CanonicalJSON, RefusesNoncharactersAndIllFormedText) {
  Inner bad{"x\xef\xbf\xbe", 0, false};  // U+FFFE
  // Byte 20 is counted in the output: {"count":0,"name":"x takes bytes 0 to 19.
  EXPECT_EQ(messageOf(canonicalJSON(bad)), "JSON string at byte 20 contains Unicode noncharacter U+FFFE");
  // The counter keeps neither a path nor a position, so its message names the character alone.
  EXPECT_EQ(messageOf(canonicalJSONSize(bad, 100)), "canonical JSON string contains Unicode noncharacter U+FFFE");
  Outer o;
  o.items = {Inner{"ok", 0, false}, Inner{"\xc3", 0, false}};
  // Here the walk speaks: it runs after the encoder has refused, and its path leads to the second
  // item.
  EXPECT_EQ(messageOf(canonicalJSON(o)), "canonical JSON input text at $.items[1].name is not valid UTF-8");
  EXPECT_EQ(messageOf(canonicalJSONSize(o, 1000)), "canonical JSON string is not valid UTF-8");
  Outer k;
  k.labels = {{"\xff", "v"}};
  // A bad key cannot be quoted in a path, so the path ends at the map that holds it.
  EXPECT_EQ(messageOf(canonicalJSON(k)), "canonical JSON input map key at $.labels is not valid UTF-8");
}

TEST(CanonicalJSONStringSize, CountsCanonicalStringBytes) {
  EXPECT_EQ(canonicalJSONStringSize(""), 2);
  EXPECT_EQ(canonicalJSONStringSize("<"), 3);
  EXPECT_EQ(canonicalJSONStringSize("\xc3\xa9"), 4);
  EXPECT_EQ(canonicalJSONStringSize("\x01"), 8);
  EXPECT_EQ(canonicalJSONStringSize("\t"), 4);
  // This function returns a size even for ill-formed text: the stray byte counts as 3, the length
  // of U+FFFD in UTF-8.
  EXPECT_EQ(canonicalJSONStringSize("\xff"), 5);
  EXPECT_EQ(canonicalJSONStringSize("\xf0\x9f\x98\x80"), 6);
  EXPECT_EQ(canonicalJSONStringSize(" "), 3);
  EXPECT_EQ(canonicalJSONStringSize(" a "), 5);
}

TEST(CanonicalJSON, SizeAgreesWithTheBytesForTextWithBlanks) {
  // Blanks stand alone, inside, at the start and at the end of texts and in a key, because the
  // counter must agree with the encoder on each, and the output has no blanks between tokens.
  Outer o;
  o.apiVersion = "v 1";
  o.items = {Inner{" ", 1, true}};
  o.labels = {{"k 1", " "}};
  o.tags = {" lead", "trail "};
  const std::string want =
      R"({"apiVersion":"v 1","extra":null,"items":[{"count":1,"name":" ","on":true}],"labels":{"k 1":" "},)"
      R"("tags":[" lead","trail "]})";
  EXPECT_EQ(canonicalJSON(o).value(), want);
  auto size = canonicalJSONSize(o, static_cast<std::int64_t>(want.size()));
  ASSERT_TRUE(size) << size.error().message();
  EXPECT_EQ(*size, static_cast<std::int64_t>(want.size()));
}

// Member names above U+FFFF sort by their UTF-16 code units: U+10000 is
// D800 DC00 and U+1F600 is D83D DE00, both below U+E000 and U+FF61, while
// their code points and UTF-8 bytes are above them.
TEST(CanonicalJSON, MembersSortByUTF16CodeUnits) {
  const std::string u10000 = "\xf0\x90\x80\x80";
  const std::string u1F600 = "\xf0\x9f\x98\x80";
  const std::string uE000 = "\xee\x80\x80";
  const std::string uFF61 = "\xef\xbd\xa1";

  // Runs the text path, where names come escaped and in an order that is neither of the two; the
  // map below runs the encoder for described values.
  auto text = canonicalizeJSON(R"({"\uff61":1,"\ue000":2,"\ud83d\ude00":3,"\ud800\udc00":4,"z":5})");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "{\"z\":5,\"" + u10000 + "\":4,\"" + u1F600 + "\":3,\"" + uE000 + "\":2,\"" + uFF61 + "\":1}");

  // A map iterates in byte order (z, E000, FF61, 10000, 1F600, 1F600 a);
  // the canonical bytes do not.
  const std::map<std::string, std::string> map = {
      {uFF61, "ff61"}, {uE000, "e000"}, {u1F600, "1f600"}, {u1F600 + "a", "1f600a"}, {u10000, "10000"}, {"z", "z"},
  };
  const std::string want = "{\"z\":\"z\",\"" + u10000 + "\":\"10000\",\"" + u1F600 + "\":\"1f600\",\"" + u1F600 +
                           "a\":\"1f600a\",\"" + uE000 + "\":\"e000\",\"" + uFF61 + "\":\"ff61\"}";
  EXPECT_EQ(canonicalJSON(map).value(), want);
  // Order does not change the length, but the counter must still take in names of three and four
  // UTF-8 bytes.
  EXPECT_EQ(canonicalJSONSize(map, 1000).value(), static_cast<std::int64_t>(want.size()));
}

TEST(CanonicalJSONSize, CountsNullsBooleansAndIntegers) {
  // {"count":0,"name":"","on":true} and {"count":-12,"name":"","on":false}
  EXPECT_EQ(*canonicalJSONSize(Inner{"", 0, true}, 100), 31);
  // Three bytes more than the line above: two for -12 in place of 0, one for false in place of
  // true.
  EXPECT_EQ(*canonicalJSONSize(Inner{"", -12, false}, 100), 34);
  // A null list counts the 4 bytes of null, an empty one the 2 of [].
  EXPECT_EQ(*canonicalJSONSize(json::List<std::string>{}, 100), 4);
  EXPECT_EQ(*canonicalJSONSize(json::List<std::string>::Empty(), 100), 2);
}

TEST(CanonicalJSON, IntegersBeyondTwoToThe53TakeTheirBinary64Form) {
  // 2^53 + 1 lies midway between two binary64 values and rounds to the even one, 2^53, so the two
  // integers share one canonical form.
  EXPECT_EQ(*canonicalJSON(Inner{"", 9007199254740993, false}), R"({"count":9007199254740992,"name":"","on":false})");
  // Rounds to 2^63, whose shortest digits are 9223372036854776, padded with zeros to 19 places.
  EXPECT_EQ(*canonicalJSON(Inner{"", INT64_MAX, false}), R"({"count":9223372036854776000,"name":"","on":false})");
  // 2^53 - 1 has 16 digits, too many for a check by length alone, yet it is exact in binary64 and
  // keeps its digits.
  EXPECT_EQ(*canonicalJSON(Inner{"", -9007199254740991, false}), R"({"count":-9007199254740991,"name":"","on":false})");
}

TEST(CanonicalJSON, DepthRulesOfTheWalkAndTheCounter) {
  std::string path = "$";
  // Leads to the 32nd node, at depth 62, since each .kids[0] goes down two levels: the list and
  // the node in it.
  for (int i = 0; i < 31; ++i) path += ".kids[0]";

  // 32 nodes with an empty innermost list: 64 nested containers, the
  // deepest value at depth 63. Encoded, counted and read back.
  const Node deepest = chain(32, json::List<Node>::Empty(), std::nullopt);
  auto bytes = canonicalJSON(deepest);
  ASSERT_TRUE(bytes) << bytes.error().message();
  // Each node takes 23 bytes: 8 for {"kids":, 2 for the brackets, 12 for ,"note":null and 1 for
  // the closing brace; 32 times 23 is 736.
  EXPECT_EQ(bytes->size(), 736u);
  EXPECT_EQ(std::count(bytes->begin(), bytes->end(), '['), 32);
  EXPECT_EQ(*canonicalJSONSize(deepest, 1000), 736);
  auto back = strictDecode<Node>(*bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*canonicalJSON(*back), *bytes);

  // One node more puts a node at depth 64: both refuse.
  const Node tooDeep = chain(33, json::List<Node>{}, std::nullopt);
  EXPECT_EQ(messageOf(canonicalJSON(tooDeep)), "canonical JSON input at " + path + ".kids[0] exceeds 64 levels");
  EXPECT_EQ(messageOf(canonicalJSONSize(tooDeep, 100000)), "canonical JSON exceeds 64 levels");

  // A present optional member adds a level for the walk but not for the
  // counter: the text behind it sits at 64 for one and 63 for the other.
  const Node noted = chain(32, json::List<Node>{}, std::string("x"));
  EXPECT_EQ(messageOf(canonicalJSON(noted)), "canonical JSON input at " + path + ".note exceeds 64 levels");
  // One byte more than the 736 above: the null innermost list takes 4 bytes in place of 2, and the
  // note "x" takes 3 in place of the 4 of null.
  EXPECT_EQ(*canonicalJSONSize(noted, 1000), 737);
}

// ---- conformance with the public test data ----

TEST(Conformance, JSONTestSuite) {
  const std::string dir = testsupport::TestDataDir() + "/jsontestsuite/test_parsing";
  // y_ files that break a rule of the strict reader on purpose.
  const std::map<std::string, std::string> refusedY = {
      {"y_object_duplicated_key.json", "duplicate JSON member \"a\" at $"},
      {"y_object_duplicated_key_and_value.json", "duplicate JSON member \"a\" at $"},
      {"y_string_escaped_noncharacter.json", "JSON string at byte 2 contains Unicode noncharacter U+FFFF"},
      {"y_string_last_surrogates_1_and_2.json", "JSON string at byte 2 contains Unicode noncharacter U+10FFFF"},
      {"y_string_nonCharacterInUTF-8_U+10FFFF.json", "JSON string at byte 2 contains Unicode noncharacter U+10FFFF"},
      {"y_string_nonCharacterInUTF-8_U+FFFF.json", "JSON string at byte 2 contains Unicode noncharacter U+FFFF"},
      {"y_string_unicode_U+10FFFE_nonchar.json", "JSON string at byte 2 contains Unicode noncharacter U+10FFFE"},
      {"y_string_unicode_U+1FFFE_nonchar.json", "JSON string at byte 2 contains Unicode noncharacter U+1FFFE"},
      {"y_string_unicode_U+FDD0_nonchar.json", "JSON string at byte 2 contains Unicode noncharacter U+FDD0"},
      {"y_string_unicode_U+FFFE_nonchar.json", "JSON string at byte 2 contains Unicode noncharacter U+FFFE"},
  };
  // i_ files, decided by the reader's rules: finite binary64 numbers pass
  // (underflow to zero included), overflow does not; every string fault,
  // byte-order mark, non-UTF-8 input and nesting past 64 is refused.
  const std::set<std::string> acceptedI = {
      "i_number_double_huge_neg_exp.json", "i_number_real_underflow.json",     "i_number_too_big_neg_int.json",
      "i_number_too_big_pos_int.json",     "i_number_very_big_negative_int.json",
  };
  // Tallied by prefix: y_ files must be accepted, n_ files refused, and i_ files are left to the
  // implementation.
  int y = 0, n = 0, i = 0;
  for (const auto& name : testsupport::ListDir(dir)) {
    const std::string data = testsupport::ReadFileOrDie(dir + "/" + name);
    const auto got = validateCanonicalJSON(data);
    if (name.starts_with("y_")) {
      ++y;
      if (auto it = refusedY.find(name); it != refusedY.end()) {
        // An exception must fail for its stated reason; some other refusal of the same file fails
        // the test.
        EXPECT_EQ(messageOf(got), it->second) << name;
      } else {
        EXPECT_TRUE(got.has_value()) << name << ": " << messageOf(got);
      }
    } else if (name.starts_with("n_")) {
      ++n;
      EXPECT_FALSE(got.has_value()) << name;
    } else if (name.starts_with("i_")) {
      ++i;
      // An i_ file that acceptedI does not list has to be refused, so a new one needs a decision
      // here if the reader accepts it.
      EXPECT_EQ(got.has_value(), acceptedI.contains(name)) << name << ": " << messageOf(got);
    }
  }
  // Pins the size of the suite, so an incomplete directory, or a file with an unexpected prefix in
  // place of a known one, is noticed.
  EXPECT_EQ(y + n + i, 318);
  EXPECT_EQ(i, 35);
}

TEST(Conformance, RFC8785Pairs) {
  const std::string dir = testsupport::TestDataDir() + "/rfc8785";
  const auto names = testsupport::ListDir(dir + "/input");
  ASSERT_EQ(names.size(), 6u);
  for (const auto& name : names) {
    // Input and output are paired by file name and compared whole. canonicalizeJSON adds no line
    // end, so an expected file must not end in one.
    const std::string in = testsupport::ReadFileOrDie(dir + "/input/" + name);
    const std::string want = testsupport::ReadFileOrDie(dir + "/output/" + name);
    auto got = canonicalizeJSON(in);
    ASSERT_TRUE(got) << name << ": " << got.error().message();
    EXPECT_EQ(*got, want) << name;
  }
}

TEST(Conformance, ES6NumberForms) {
  std::ifstream in(testsupport::TestDataDir() + "/rfc8785/es6numbers-100k.txt");
  ASSERT_TRUE(in);
  std::string line;
  int lines = 0, bad = 0;
  while (std::getline(in, line)) {
    const auto comma = line.find(',');
    ASSERT_NE(comma, std::string::npos);
    // A line holds the bits of a double in hexadecimal, a comma and the expected text:
    // 3ff0000000000000 stands for 1.0 and must give 1.
    const std::uint64_t bits = std::stoull(line.substr(0, comma), nullptr, 16);
    double d;
    // Copies the bits into the double, since reading the integer through a double pointer would
    // break the aliasing rules.
    std::memcpy(&d, &bits, sizeof d);
    std::string got;
    appendES6Number(got, d);
    // bad counts each mismatch, as ++bad runs whenever the texts differ, but just the first ten
    // are printed, to keep a broad failure readable.
    if (got != line.substr(comma + 1) && ++bad <= 10) ADD_FAILURE() << line << " gave " << got;
    ++lines;
  }
  // A shortened file would otherwise pass with fewer numbers tried.
  EXPECT_EQ(lines, 100000);
  EXPECT_EQ(bad, 0);
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
