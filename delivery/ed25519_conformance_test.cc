// Ed25519 verification against public conformance vectors.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "delivery/canonical.h"
#include "platform/ed25519.h"
#include "platform/json_value.h"
#include "platform/sha256.h"
#include "testsupport/testdata.h"

namespace morvak::delivery {
namespace {

// A file that does not parse records a failure and yields an empty Value, so the caller goes on
// and fails at its own first check.
json::Value ReadJSON(const std::string& relative) {
  const std::string path = morvak::testing::SharedDir() + "/testdata/" + relative;
  auto tree = validateCanonicalJSON(morvak::testing::ReadFileOrDie(path));
  EXPECT_TRUE(tree.has_value()) << path << ": " << tree.error().message();
  return tree.value_or(json::Value{});
}

// The text of a string or number member; fails the test otherwise.
std::string Text(const json::Value& object, std::string_view name) {
  // A number comes back as text, which is why numberOfTests can be compared with std::to_string
  // below.
  const json::Value* v = object.Find(name);
  if (v == nullptr || (v->kind != json::Value::Kind::kString && v->kind != json::Value::Kind::kNumber)) {
    ADD_FAILURE() << "member " << name << " missing or not a string/number";
    return {};
  }
  return v->text;
}

const std::vector<json::Value>& Array(const json::Value& object, std::string_view name) {
  // Gives the failure path something to refer to after the return, so a loop over a missing array
  // runs zero times. On success the reference points into object, which must outlive it.
  static const std::vector<json::Value> kNone;
  const json::Value* v = object.Find(name);
  if (v == nullptr || !v->is_array()) {
    ADD_FAILURE() << "member " << name << " missing or not an array";
    return kNone;
  }
  return v->array;
}

// Bad hex is recorded as a failure and becomes an empty string; the verifier still runs on it.
std::string Bytes(std::string_view hex) {
  auto b = HexDecode(hex);
  EXPECT_TRUE(b.has_value()) << "bad hex " << hex;
  return b.value_or("");
}

// A group holds one public key, shared by the tests inside it; each test adds a message, a
// signature and the verdict to match.
TEST(Ed25519ConformanceTest, WycheproofVerdicts) {
  const json::Value doc = ReadJSON("wycheproof/ed25519_test.json");
  ASSERT_EQ(Text(doc, "algorithm"), "EDDSA");
  int count = 0;
  for (const json::Value& group : Array(doc, "testGroups")) {
    const json::Value* key = group.Find("publicKey");
    ASSERT_TRUE(key != nullptr && key->is_object());
    ASSERT_EQ(Text(*key, "curve"), "edwards25519");
    const std::string pub = Bytes(Text(*key, "pk"));
    for (const json::Value& t : Array(group, "tests")) {
      ++count;
      const std::string id = Text(t, "tcId"), result = Text(t, "result");
      SCOPED_TRACE("tcId " + id + ": " + Text(t, "comment"));
      // The file holds no "acceptable" vectors; one appearing would need a
      // pinned verdict of its own.
      ASSERT_TRUE(result == "valid" || result == "invalid") << result;
      // Compares in both directions: a refused valid signature fails just as an accepted invalid
      // one does.
      EXPECT_EQ(Ed25519Verify(pub, Bytes(Text(t, "msg")), Bytes(Text(t, "sig"))), result == "valid");
    }
  }
  // Guards against a shortened data file, whose remaining vectors would pass unnoticed.
  EXPECT_EQ(count, 151);
  EXPECT_EQ(Text(doc, "numberOfTests"), std::to_string(count));
}

TEST(Ed25519ConformanceTest, SmallOrderAndNonCanonicalCases) {
  // The verdict row that most verifiers share, as the data's README states.
  constexpr std::array<bool, 12> kWant = {true,  true,  true,  true,  false, false,
                                          false, false, false, false, false, true};
  const json::Value doc = ReadJSON("ed25519-speccheck/cases.json");
  ASSERT_TRUE(doc.is_array());
  // kWant is matched to the cases by position, so the sizes must agree before the loop indexes
  // both.
  ASSERT_EQ(doc.array.size(), kWant.size());
  for (std::size_t i = 0; i < kWant.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const json::Value& c = doc.array[i];
    EXPECT_EQ(Ed25519Verify(Bytes(Text(c, "pub_key")), Bytes(Text(c, "message")), Bytes(Text(c, "signature"))),
              kWant[i]);
  }
}

}  // namespace
}  // namespace morvak::delivery
