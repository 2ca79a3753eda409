/*
 * Pins the exact text answerJSON gives for a described value, and its refusal of ill-formed text.
 * Sample and AnswerInner together cover texts, integers, booleans, lists, optionals and maps.
 */
#include "delivery/json/answer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "delivery/json/describe.h"
#include "testsupport/messages.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::messageOf;

// Declares b before a, so a nested object shows as well whether declared order survives.
struct AnswerInner {
  std::string b;
  std::int64_t a = 0;
  MORVAK_JSON(AnswerInner, b, a)
};

// Members deliberately out of byte order, to show declared order is kept.
struct Sample {
  std::string zeta;
  std::int64_t count = 0;
  bool ok = false;
  json::List<std::string> items;
  std::optional<AnswerInner> inner;
  std::map<std::string, std::int64_t> tally;
  MORVAK_JSON(Sample, zeta, count, ok, (items, "Items"), inner, tally)
};

// The zero value comes first because its list is null, which must print as [] where canonicalJSON
// would write null.
TEST(AnswerJSON, DeclaredOrderArraysAndHTMLEscapes) {
  Sample full;
  full.zeta = "<a href=\"x\">&</a>";
  full.count = -42;
  full.ok = true;
  full.items = {"\u00e9", "tab\there", ""};
  full.inner = AnswerInner{"y", 7};
  // A map has no declared order: its keys come out as std::map iterates, "a" before "b&", and are
  // escaped like texts.
  full.tally = {{"b&", 2}, {"a", 1}};
  struct Case {
    const char* name;
    Sample value;
    std::string want;
  };
  const Case cases[] = {
      {"zero value: a null list is an empty array, an absent optional is null", Sample{},
       R"({"zeta":"","count":0,"ok":false,"Items":[],"inner":null,"tally":{}})"},
      {"every kind, nested declared order, escapes in texts and keys", full,
       "{\"zeta\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\",\"count\":-42,\"ok\":true,"
       "\"Items\":[\"\xc3\xa9\",\"tab\\there\",\"\"],\"inner\":{\"b\":\"y\",\"a\":7},"
       "\"tally\":{\"a\":1,\"b\\u0026\":2}}"},
  };
  for (const auto& c : cases) {
    const auto got = answerJSON(c.value);
    ASSERT_TRUE(got) << c.name << ": " << messageOf(got);
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(AnswerJSON, RefusesWhatNoJSONTextCanCarry) {
  Sample bad;
  bad.items = {"ok", std::string("\xff")};  // the walk names the member, not its JSON name
  // The encoder refuses first; answerJSON then runs the walk, whose message carries the path.
  EXPECT_EQ(messageOf(answerJSON(bad)), "canonical JSON input text at $.items[1] is not valid UTF-8");
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
