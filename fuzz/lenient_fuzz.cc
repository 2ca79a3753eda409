// Fuzzes the lenient reader over the observers' answer shapes. Properties:
// no crash or sanitizer report on any input, nesting of any depth included;
// on what the strict reader's document checks accept, the lenient walk
// builds the very same tree; what the lenient walk accepts and those checks
// refuse, they refuse only for what the lenient reader leaves to the
// structure's declared members (a noncharacter, a lone surrogate escape, a
// number past binary64, nesting past 64 levels, a repeated name); and
// whatever the strict reader accepts the lenient one accepts with the same
// value.
#include <cstdint>
#include <string>
#include <string_view>

#include "delivery/json/describe.h"
#include "delivery/json/lenient.h"
#include "delivery/json/strict.h"
#include "fuzz/fuzz_support.h"
#include "testsupport/json_trees.h"

namespace {

struct Ref {
  std::string sha;
  std::string id;
  MORVAK_JSON(Ref, sha, id)
};
struct Answer {
  Ref head;
  Ref commit;
  std::string name;
  std::string state;
  std::int64_t schemaVersion = 0;
  std::string mediaType;
  std::string token;
  std::string access_token;
  morvak::json::List<Ref> items;
  MORVAK_JSON(Answer, head, commit, name, state, schemaVersion, mediaType, token, access_token, items)
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  morvak::fuzz::writeSeedsIfAsked(*argc, *argv, [] {
    return morvak::delivery::fixture::SeedSet{
        {"pull", R"({"number":7,"head":{"sha":"0123456789abcdef0123456789abcdef01234567","ref":"f"},"title":"x"})"},
        {"branch", R"({"Name":"main","commit":{"ID":"89abcdef0123456789abcdef0123456789abcdef"}})"},
        {"status", R"({"state":"success","statuses":null})"},
        {"manifest", R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","layers":[]})"},
        {"token", R"({"token":"","access_token":"t","items":[{"sha":"x"},null]})"},
        {"ignored-noncharacter", R"({"state":"success","title":"\uFFFF x \uDBFF\uDFFF"})"},
        {"ignored-surrogate", R"({"head":{"sha":"0123456789abcdef0123456789abcdef01234567","msg":"\ud800"}})"},
        {"ignored-number", R"({"schemaVersion":2,"size":1e400})"},
        {"ignored-nesting", "{\"name\":\"main\",\"x\":" + std::string(200, '[') + std::string(200, ']') + "}"},
        {"ignored-repeat", R"({"state":"success","statuses":[{"id":1,"id":2}]})"},
        {"named-repeat", R"({"token":"a","Token":"b"})"},
    };
  });
  return 0;
}

namespace {

// What the document checks refuse that the lenient walk lets through.
bool leftToTheStructure(std::string_view message) {
  for (const std::string_view fault : {"contains Unicode noncharacter", "high surrogate is not followed by a low surrogate",
                                       "unpaired low surrogate", "is not finite IEEE 754 binary64", "JSON nesting at ",
                                       "duplicate JSON member "}) {
    if (message.find(fault) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using morvak::fuzz::broken;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto tree = morvak::delivery::parseLenientJSON(in);
  auto checked = morvak::delivery::validateCanonicalJSON(in);
  if (checked) {
    if (!tree) broken("the lenient walk refuses what the document checks accept", tree.error().message());
    if (const std::string d = morvak::testsupport::TreeDifference(*checked, *tree); !d.empty())
      broken("the lenient walk builds another tree than the document checks", d);
  } else if (tree && !leftToTheStructure(checked.error().message())) {
    broken("the lenient walk accepts what the document checks refuse for its syntax", checked.error().message());
  }
  Answer lenient;
  const bool accepted = static_cast<bool>(morvak::delivery::lenientUnmarshalJSON(in, &lenient));
  if (accepted && !tree) broken("the lenient reader accepts what its walk refuses");
  Answer strict;
  if (morvak::delivery::strictUnmarshalJSON(in, &strict)) {
    if (!accepted) broken("the lenient reader refuses what the strict reader accepts");
    if (!(strict == lenient)) broken("the lenient reader reads another value than the strict reader");
  }
  return 0;
}
