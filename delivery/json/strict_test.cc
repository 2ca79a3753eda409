/*
 * Drives the strict JSON reader with crafted documents and the files of a parsing suite, and pins
 * down verdicts, exact refusal texts and the shape of accepted trees. validateCanonicalJSON and
 * validateFirstJSONValue check a document and return a value tree; strictDecode and
 * strictUnmarshalTree go on to fill a C++ type from it. messageOf turns a result into its error
 * text, empty for an accepted one, so one table can hold both outcomes. A tree views its input, so
 * each test keeps the input alive while it reads the tree.
 */
#include "delivery/json/strict.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "delivery/json/canonical.h"
#include "testsupport/messages.h"
#include "testsupport/testdata.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::messageOf;

// The one-walk reader and the checks taken one at a time must agree on
// every input: the same verdict, the same message, the same tree.
void expectSameVerdict(const std::string& in, const std::string& label) {
  // The verdicts must be compared first, because error() has meaning only on a refusal and
  // node_count() only on a tree. A failed ASSERT_EQ leaves this helper alone, so the calling loop
  // goes on to its next input.
  const auto fast = validateCanonicalJSON(in);
  const auto ordered = validateCanonicalJSONInOrder(in);
  ASSERT_EQ(fast.has_value(), ordered.has_value()) << label << ": " << messageOf(fast) << " / " << messageOf(ordered);
  if (!fast) {
    EXPECT_EQ(fast.error().message(), ordered.error().message()) << label;
    return;
  }
  EXPECT_EQ(fast->node_count(), ordered->node_count()) << label;
}

// Joins each listed name to the directory, so a path holds "/y_" exactly where a file name begins
// with y_. The prefix loop below relies on that to pick the accepted files.
std::vector<std::string> suiteFiles() {
  const std::string dir = testsupport::TestDataDir() + "/jsontestsuite/test_parsing";
  std::vector<std::string> paths;
  for (const auto& name : testsupport::ListDir(dir)) paths.push_back(dir + "/" + name);
  return paths;
}

// The smallest target that still has a map in it: member names inside "labels" are free, which
// lets a test put any characters into the path of a message.
struct Labels {
  std::map<std::string, std::string> labels;
  MORVAK_JSON(Labels, labels)
};

// A control character, line break, quotation mark or line separator taken from the document shows
// up in the message as a visible escape, while a printable letter such as U+00E9 stays as its own
// UTF-8 bytes. The third document has no "labels" member either, yet the duplicate is what gets
// reported, since the document checks run before the schema match.
TEST(StrictReader, MessagesEscapeWhatTheDocumentNames) {
  struct Case {
    std::string name, in, want;
  };
  const Case cases[] = {
      {"control sequence and line break in a name", R"({"labels":{"a\u001b[2J\nb":1}})",
       "JSON value at $.labels.a\\x1b[2J\\nb must be a string"},
      {"plain name", R"({"labels":{"\u00e9 x":1}})", "JSON value at $.labels.\xc3\xa9 x must be a string"},
      {"quotation mark and line separator", R"({"q\"\u2028":{"a":1,"a":2}})",
       "duplicate JSON member \"a\" at $.q\\\"\\u2028"},
      {"byte that is not ASCII outside a string", "[\xc3\xa9]",
       "parse array element at $: invalid character '\\xc3' looking for beginning of value at byte 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(messageOf(strictDecode<Labels>(c.in)), c.want) << c.name;
}

TEST(StrictReader, OneWalkAgreesWithTheChecksInOrder) {
  // Faults of every kind, each before and after a fault of another kind, so
  // the order of report is what decides.
  const std::vector<std::string> crafted = {
      "[1,2",
      "[\"\xff\", }",
      "[}, \"\xc3\"",
      "{\"a\":1,\"a\":2, x}",
      "{\"a\":1, x, \"a\":2}",
      "[\"\\uFFFF\", 1e400]",
      "[1e400, \"\\uFFFF\"]",
      "[1e400, \x01]",
      "[\"\x01\", 1e400]",
      "{\"k\":\"v\" \"\\q\"}",
      "[\"a\\u0000b\", \"\\ud83d\\ude00\", \"\\/\"]",
      "{\"\\u0061\":1,\"b\":{\"a\":[true,false,null,-0.5e-3]}}",
      "\"abc\" \"def",
      "nul",
      "tru x",
      "[-]",
      "[0.]",
      "[1e+]",
      "  \n\t\r ",
  };
  for (const auto& in : crafted) expectSameVerdict(in, in);

  // Every file of the public suite, and every prefix of each accepted one,
  // which ends it at each place a fault can be met.
  for (const auto& path : suiteFiles()) {
    const std::string data = testsupport::ReadFileOrDie(path);
    expectSameVerdict(data, path);
    // Cutting is done only for documents that are whole to begin with, so that the cut itself is
    // what brings in the fault.
    if (path.find("/y_") == std::string::npos) continue;
    // Prefixes run from one byte to one less than the whole, which was compared above: a 10-byte
    // file gives 9 of them. A cut may fall inside a multibyte character or an escape.
    for (std::size_t n = 1; n < data.size(); ++n) expectSameVerdict(data.substr(0, n), path + " prefix " + std::to_string(n));
  }
}

// The names n0 to n29 are all different, then n20 and n3 come again. n3 stood earlier at its first
// use, but n20 is the first to be repeated, so n20 must be named.
TEST(StrictReader, RepeatedNamesAreFoundWhereTheyStandInLargeObjects) {
  // Past sixteen names the first walk finds a repeat only when the object
  // closes; the report must still be the first repeat in document order,
  // before a later syntax fault.
  std::string in = "{";
  for (int i = 0; i < 30; ++i) in += "\"n" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  in += "\"n20\":0,\"n3\":0,x}";
  EXPECT_EQ(messageOf(validateCanonicalJSON(in)), "duplicate JSON member \"n20\" at $");
  // Dropping the last three characters removes ",x}", and "}}" then closes both objects. With the
  // syntax fault gone, the repeat is the only fault left, and its path must be that of the inner
  // object.
  std::string nested = "{\"o\":" + in.substr(0, in.size() - 3) + "}}";
  EXPECT_EQ(messageOf(validateCanonicalJSON(nested)), "duplicate JSON member \"n20\" at $.o");
}

// Each tail here would spoil the document for the whole-document reader, yet the first value must
// still come back with its full element count.
TEST(StrictReader, FirstValueModeLooksAtNothingAfterTheValue) {
  struct Case {
    std::string name;
    std::string in;
    std::size_t elements;
  };
  const Case read[] = {
      {"text after the value", "[1,2] and more", 2},
      {"no space before it", "[]{", 0},
      {"a second value", " [\"a\"]\n[\"b\"]", 1},
      {"bytes that are not UTF-8 after it", "[0]\xff\xfe", 1},
      {"an unterminated string after it", "[0] \"", 1},
      {"nothing after it", "[3,4,5]", 3},
  };
  for (const auto& c : read) {
    const auto doc = validateFirstJSONValue(c.in);
    ASSERT_TRUE(doc.has_value()) << c.name << ": " << doc.error().message();
    EXPECT_EQ(doc->root().size(), c.elements) << c.name;
    // The one input without a tail is left out, as the whole-document reader accepts it. For the
    // others its refusal proves that the tail really is a fault and was not merely harmless space.
    if (c.in != "[3,4,5]") {
      EXPECT_FALSE(validateCanonicalJSON(c.in).has_value()) << c.name;
    }
  }

  // Faults inside the first value are the document checks' own; a repeat
  // in a large object is still the first in document order.
  std::string repeated = "[{";
  for (int i = 0; i < 30; ++i) repeated += "\"n" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  repeated += "\"n20\":0,\"n3\":0,x}]";
  // An empty input and one of only white space are told apart: the first has a message of its own,
  // the second runs out while a value is still looked for. In the last entry the repeat lies in an
  // object inside an array, hence the path $[0].
  const std::map<std::string, std::string> refused = {
      {"", "JSON document is empty"},
      {"  \n", "parse JSON: unexpected end of JSON input"},
      {"[1,", "parse array element at $: unexpected end of JSON input"},
      {"[1e999]", "JSON number \"1e999\" at $[0] is not finite IEEE 754 binary64"},
      {"[\"\xff\"] tail", "parse array element at $: JSON document is not valid UTF-8"},
      {repeated, "duplicate JSON member \"n20\" at $[0]"},
  };
  for (const auto& [in, message] : refused) EXPECT_EQ(messageOf(validateFirstJSONValue(in)), message) << in;

  // The tree is decoded by the strict reader's member codecs: undeclared
  // members refused.
  Labels labels;
  // The input is a string literal, which lives as long as the program, so the views in the tree
  // stay valid after this statement.
  const auto doc = validateFirstJSONValue(R"({"labels":{"a":"b"}} trailing)");
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  EXPECT_TRUE(strictUnmarshalTree(doc->root(), &labels).has_value());
  EXPECT_EQ(labels.labels.at("a"), "b");
  // The checks know nothing of the target type, so the extra member passes here and is refused
  // only when the tree is matched against Labels. After that refusal labels is garbage, and just
  // the verdict is looked at.
  const auto undeclared = validateFirstJSONValue(R"({"labels":{},"other":1} trailing)");
  ASSERT_TRUE(undeclared.has_value()) << undeclared.error().message();
  EXPECT_FALSE(strictUnmarshalTree(undeclared->root(), &labels).has_value());
}

TEST(StrictReader, TreeViewsTheInputAndKeepsUnescapedText) {
  const std::string in = R"({"raw":"plain","esc":"a\"b\u00e9\ud83d\ude00","n":-12.5e3,"list":[true,null,{}],"e":[]})";
  auto doc = validateCanonicalJSON(in);
  ASSERT_TRUE(doc) << messageOf(doc);
  const json::Value root = doc->root();
  ASSERT_TRUE(root.is_object());
  EXPECT_EQ(root.size(), 5u);
  const auto raw = root.Find("raw");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->text(), "plain");
  // Text without escapes is a view into the input itself.
  EXPECT_EQ(raw->text().data(), in.data() + in.find("plain"));
  // Unescaped text can't be a view into the input, since its bytes don't occur there in a row. The
  // surrogate pair D83D DE00 joins into U+1F600, which is the four bytes f0 9f 98 80.
  EXPECT_EQ(root.Find("esc")->text(), "a\"b\xc3\xa9\xf0\x9f\x98\x80");
  // A number keeps its spelling from the document; the tree doesn't turn it into -12500.
  EXPECT_EQ(root.Find("n")->text(), "-12.5e3");
  EXPECT_TRUE(root.Find("n")->is_number());
  const json::Value list = *root.Find("list");
  ASSERT_EQ(list.size(), 3u);
  std::vector<json::Kind> kinds;
  for (const json::Value e : list.elements()) kinds.push_back(e.kind());
  EXPECT_EQ(kinds, (std::vector<json::Kind>{json::Kind::kBool, json::Kind::kNull, json::Kind::kObject}));
  EXPECT_TRUE(root.Find("e")->is_array());
  EXPECT_EQ(root.Find("e")->size(), 0u);
  EXPECT_FALSE(root.Find("missing"));
  // Members after a nested container are reached past it.
  std::vector<std::string_view> names;
  for (const auto m : root.members()) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"raw", "esc", "n", "list", "e"}));
}

// Every string of the large document holds an escape, so its text has to live outside the input.
// If a later document wrote over that storage, the elements of the first would change.
TEST(StrictReader, DocumentsReuseBuffersWithoutSharingThem) {
  // A large document with escapes everywhere, then a small one while the
  // first is alive, then a small one after it is gone.
  std::string big = "[";
  for (int i = 0; i < 5000; ++i) big += (i ? ",\"" : "\"") + std::string("x\\n") + std::to_string(i) + "\"";
  big += "]";
  auto first = validateCanonicalJSON(big);
  ASSERT_TRUE(first) << messageOf(first);
  const std::string small = R"(["\tone"])";
  auto second = validateCanonicalJSON(small);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second->root().elements().begin()).text(), "\tone");
  std::size_t i = 0;
  for (const json::Value e : first->root().elements()) {
    // Stops at the first wrong element, so damaged storage gives one report and not thousands. The
    // count after the loop also catches a tree that ends early.
    if (e.text() != "x\n" + std::to_string(i)) {
      ADD_FAILURE() << "element " << i << " is " << e.text();
      break;
    }
    ++i;
  }
  EXPECT_EQ(i, 5000u);
  first = validateCanonicalJSON(small);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first->root().elements().begin()).text(), "\tone");
}

TEST(StrictReader, NumbersStayFinite) {
  // 308 nines make just under 1e308, which is below the binary64 maximum of about 1.797e308.
  // Putting a 1 in front gives almost 2e308, which is above it.
  const std::string digits308(308, '9');
  struct Case {
    std::string name, in, want;
  };
  const Case cases[] = {
      {"308 digits", "[" + digits308 + "]", ""},
      {"309 digits", "[1" + digits308 + "]", "JSON number \"1" + digits308 + "\" at $[0] is not finite IEEE 754 binary64"},
      {"negative 309 digits", "[-1" + digits308 + "]",
       "JSON number \"-1" + digits308 + "\" at $[0] is not finite IEEE 754 binary64"},
      {"largest binary64", "[1.7976931348623157e308]", ""},
      {"just past it", "[1.7976931348623159e308]", "JSON number \"1.7976931348623159e308\" at $[0] is not finite IEEE 754 binary64"},
      {"huge exponent", "[1e99999999999999999999]",
       "JSON number \"1e99999999999999999999\" at $[0] is not finite IEEE 754 binary64"},
      {"tiny exponent", "[1e-99999999999999999999]", ""},
      {"zero, huge exponent", "[0e99999999999999999999]", ""},
      {"fraction overflow", "[0.001e312]", "JSON number \"0.001e312\" at $[0] is not finite IEEE 754 binary64"},
      {"fraction within", "[0.001e311]", ""},
  };
  // An empty want means accepted. It is the value that counts and not the exponent alone:
  // 0.001e312 is 1e309 and too large, 0.001e311 is 1e308 and fits, and zero stays zero under a
  // huge exponent.
  for (const auto& c : cases) EXPECT_EQ(messageOf(validateCanonicalJSON(c.in)), c.want) << c.name;
  // Underflow reads as zero, which is "0" whatever its sign.
  EXPECT_EQ(*canonicalizeJSON("[1e-400,-1e-400,-0,100,1E2,0.5e1]"), "[0,0,0,100,100,5]");
}

// Both ends of the range are tried together with their nearest neighbours outside it. A fraction
// or exponent is refused even where the value is whole, as with 12345678.0.
TEST(StrictReader, IntegerMembersTakeExactlyTheSigned64BitRange) {
  struct Case {
    std::string name, text;
    bool fits;
    std::int64_t want;
  };
  const Case cases[] = {
      {"18 digits", "123456789012345678", true, 123456789012345678},
      {"19 digits", "1234567890123456789", true, 1234567890123456789},
      {"largest", "9223372036854775807", true, INT64_MAX},
      {"smallest", "-9223372036854775808", true, INT64_MIN},
      {"one past largest", "9223372036854775808", false, 0},
      {"one past smallest", "-9223372036854775809", false, 0},
      {"20 digits", "12345678901234567890", false, 0},
      {"eight digits", "-12345678", true, -12345678},
      {"fraction", "12345678.0", false, 0},
      {"exponent after eight digits", "12345678e1", false, 0},
  };
  for (const auto& c : cases) {
    auto got = strictDecode<json::List<std::int64_t>>("[" + c.text + "]");
    if (c.fits) {
      ASSERT_TRUE(got) << c.name << ": " << messageOf(got);
      EXPECT_EQ((*got)[0], c.want) << c.name;
    } else {
      // Any number passes the schema match, so the decoding error survives it and gets the "decode
      // strict JSON" prefix from strictUnmarshalTree.
      EXPECT_EQ(messageOf(got), "decode strict JSON: JSON number " + c.text + " at $[0] does not fit a signed 64-bit integer")
          << c.name;
    }
  }
}

TEST(StrictReader, IntegersOfEveryLengthWhereverTheyStand) {
  // Each length from 1 to 19 digits, both signs, at the start of the
  // document and far from it, with a fraction or exponent after the digits
  // refused the same way everywhere.
  const std::string digits = "1234567890987654321";
  for (std::size_t n = 1; n <= digits.size(); ++n) {
    const std::string text = digits.substr(0, n);
    std::int64_t want = 0;
    // Can't overflow: even all 19 digits, 1234567890987654321, stay below the largest signed
    // 64-bit value of about 9.22e18, and so does every shorter prefix.
    for (char c : text) want = want * 10 + (c - '0');
    for (const std::string& sign : {std::string(), std::string("-")}) {
      // White space after the bracket is legal JSON, so the padding only moves the number, from
      // byte 1 to byte 41, and must not change the result.
      for (const std::string& pad : {std::string(), std::string(40, ' ')}) {
        const std::string label = sign + text + (pad.empty() ? " near the start" : " far from it");
        auto got = strictDecode<json::List<std::int64_t>>("[" + pad + sign + text + "]");
        ASSERT_TRUE(got) << label << ": " << messageOf(got);
        EXPECT_EQ((*got)[0], sign.empty() ? want : -want) << label;
        // Each of these tails leaves a whole number, such as 1.0 or 1E+1, so the refusal rests on
        // the spelling and not on the value.
        for (const std::string& tail : {std::string(".0"), std::string("e0"), std::string("E+1")}) {
          const std::string number = sign + text + tail;
          EXPECT_EQ(messageOf(strictDecode<json::List<std::int64_t>>("[" + pad + number + "]")),
                    "decode strict JSON: JSON number " + number + " at $[0] does not fit a signed 64-bit integer")
              << label << tail;
        }
      }
    }
  }
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
