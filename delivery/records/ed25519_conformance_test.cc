// Ed25519 verification against public conformance vectors.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "delivery/json/canonical.h"
#include "platform/ed25519.h"
#include "platform/json_value.h"
#include "platform/sha256.h"
#include "testsupport/testdata.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

// A file's bytes and the tree read from them, which views those bytes.
struct ParsedFile {
  std::string bytes;
  // Declared after bytes so that it is destroyed first; the tree must not outlive the text it
  // points into.
  json::Document doc;
};

// The result lives on the heap because moving a string may move its characters, which would leave
// the tree's views dangling. If the file is not canonical JSON the test is marked failed and the
// document stays empty, so callers check node_count() before they ask for the root.
std::unique_ptr<ParsedFile> ReadJSON(const std::string& relative) {
  const std::string path = morvak::testsupport::TestDataDir() + "/" + relative;
  auto file = std::make_unique<ParsedFile>();
  file->bytes = morvak::testsupport::ReadFileOrDie(path);
  auto tree = validateCanonicalJSON(file->bytes);
  EXPECT_TRUE(tree.has_value()) << path << ": " << tree.error().message();
  if (tree) file->doc = std::move(*tree);
  return file;
}

// The text of a string or number member; fails the test otherwise.
std::string Text(json::Value object, std::string_view name) {
  const std::optional<json::Value> v = object.Find(name);
  if (!v || (!v->is_string() && !v->is_number())) {
    ADD_FAILURE() << "member " << name << " missing or not a string/number";
    return {};
  }
  // A number comes back as its text, so ids and counts are compared as strings without conversion.
  return std::string(v->text());
}

// A missing or wrong member marks the test failed and yields an empty list, so the caller's loop
// simply does not run.
std::vector<json::Value> Array(json::Value object, std::string_view name) {
  const std::optional<json::Value> v = object.Find(name);
  if (!v || !v->is_array()) {
    ADD_FAILURE() << "member " << name << " missing or not an array";
    return {};
  }
  std::vector<json::Value> out;
  for (const json::Value e : v->elements()) out.push_back(e);
  return out;
}

// Bad hexadecimal fails the test but still returns an empty string, so the remaining vectors are
// run too.
std::string Bytes(std::string_view hex) {
  auto b = HexDecode(hex);
  EXPECT_TRUE(b.has_value()) << "bad hex " << hex;
  return b.value_or("");
}

// Verifies each vector under its group's public key and expects success exactly when the file says
// "valid".
TEST(Ed25519ConformanceTest, WycheproofVerdicts) {
  const auto file = ReadJSON("wycheproof/ed25519_test.json");
  ASSERT_GT(file->doc.node_count(), 0u);
  const json::Value doc = file->doc.root();
  ASSERT_EQ(Text(doc, "algorithm"), "EDDSA");
  int count = 0;
  for (const json::Value group : Array(doc, "testGroups")) {
    const std::optional<json::Value> key = group.Find("publicKey");
    ASSERT_TRUE(key && key->is_object());
    ASSERT_EQ(Text(*key, "curve"), "edwards25519");
    const std::string pub = Bytes(Text(*key, "pk"));
    for (const json::Value t : Array(group, "tests")) {
      ++count;
      const std::string id = Text(t, "tcId"), result = Text(t, "result");
      SCOPED_TRACE("tcId " + id + ": " + Text(t, "comment"));
      // The file holds no "acceptable" vectors; one appearing would need a
      // pinned verdict of its own.
      ASSERT_TRUE(result == "valid" || result == "invalid") << result;
      EXPECT_EQ(Ed25519Verify(pub, Bytes(Text(t, "msg")), Bytes(Text(t, "sig"))), result == "valid");
    }
  }
  // A loop over an empty or shortened list would pass silently; the fixed total and the file's own
  // count rule that out.
  EXPECT_EQ(count, 151);
  EXPECT_EQ(Text(doc, "numberOfTests"), std::to_string(count));
}

TEST(Ed25519ConformanceTest, SmallOrderAndNonCanonicalCases) {
  // The verdict row that most verifiers share, as the data's README states.
  constexpr std::array<bool, 12> kWant = {true,  true,  true,  true,  false, false,
                                          false, false, false, false, false, true};
  const auto file = ReadJSON("ed25519-speccheck/cases.json");
  ASSERT_GT(file->doc.node_count(), 0u);
  const json::Value doc = file->doc.root();
  ASSERT_TRUE(doc.is_array());
  // kWant is indexed by case below, so the sizes must agree before the loop starts.
  ASSERT_EQ(doc.size(), kWant.size());
  std::size_t i = 0;
  // Verdicts are matched by position: cases 0 to 3 and case 11 must verify, the others must not.
  // Reordering the data file would break the pairing.
  for (const json::Value c : doc.elements()) {
    SCOPED_TRACE("case " + std::to_string(i));
    EXPECT_EQ(Ed25519Verify(Bytes(Text(c, "pub_key")), Bytes(Text(c, "message")), Bytes(Text(c, "signature"))),
              kWant[i]);
    ++i;
  }
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
