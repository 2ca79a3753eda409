// Fuzzes the lenient reader over the observers' answer shapes
// (observer/answers.h), each read as the observers read it. Properties:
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
#include <tuple>
#include <utility>

#include "delivery/json/canonical.h"
#include "delivery/json/describe.h"
#include "delivery/json/lenient.h"
#include "delivery/json/strict.h"
#include "fuzz/fuzz_support.h"
#include "observer/answers.h"
#include "testsupport/json_trees.h"

namespace {

using morvak::observer::AnswerShapes;

// Beyond the observers' shapes, one list of objects, so the lenient reading
// of lists and of null elements is held to the strict reader too.
struct Listed {
  std::string sha;
  MORVAK_JSON(Listed, sha)
};
struct Lists {
  morvak::json::List<Listed> items;
  MORVAK_JSON(Lists, items)
};

// Each shape as the observers read it: its members at their defaults, and
// the same behind a member no shape names, which the lenient reader skips.
template <class Shape>
void addShapeSeeds(morvak::delivery::fixture::SeedSet& seeds, std::string_view name) {
  const auto bytes = morvak::delivery::canonicalJSON(Shape{});
  if (!bytes) morvak::fuzz::broken("a shape does not encode", bytes.error().message());
  seeds.emplace(std::string(name), *bytes);
  seeds.emplace(std::string(name) + "-unnamed-member", R"({"unnamed":[1,{"a":null},"x"],)" + bytes->substr(1));
}

template <std::size_t... I>
void addEveryShapeSeed(morvak::delivery::fixture::SeedSet& seeds, std::index_sequence<I...>) {
  (addShapeSeeds<std::tuple_element_t<I, AnswerShapes>>(
       seeds, std::string(std::tuple_element_t<I, AnswerShapes>::json_schema().name())),
   ...);
}

// The reading of every shape, held to the strict reader's.
template <class Shape>
void readShape(std::string_view in, bool walked) {
  using morvak::fuzz::broken;
  Shape lenient;
  const bool accepted = static_cast<bool>(morvak::delivery::lenientUnmarshalJSON(in, &lenient));
  if (accepted && !walked) broken("the lenient reader accepts what its walk refuses");
  Shape strict;
  if (morvak::delivery::strictUnmarshalJSON(in, &strict)) {
    if (!accepted) broken("the lenient reader refuses what the strict reader accepts");
    if (!(strict == lenient)) broken("the lenient reader reads another value than the strict reader");
  }
}

template <std::size_t... I>
void readEveryShape(std::string_view in, bool walked, std::index_sequence<I...>) {
  (readShape<std::tuple_element_t<I, AnswerShapes>>(in, walked), ...);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  morvak::fuzz::writeSeedsIfAsked(*argc, *argv, [] {
    morvak::delivery::fixture::SeedSet seeds{
        {"lists", R"({"items":[{"sha":"x"},null]})"},
        {"ignored-noncharacter", R"({"state":"success","title":"\uFFFF x \uDBFF\uDFFF"})"},
        {"ignored-surrogate", R"({"head":{"sha":"0123456789abcdef0123456789abcdef01234567","msg":"\ud800"}})"},
        {"ignored-number", R"({"schemaVersion":2,"size":1e400})"},
        {"ignored-nesting", "{\"name\":\"main\",\"x\":" + std::string(200, '[') + std::string(200, ']') + "}"},
        {"ignored-repeat", R"({"state":"success","statuses":[{"id":1,"id":2}]})"},
        {"named-repeat", R"({"token":"a","Token":"b"})"},
    };
    addEveryShapeSeed(seeds, std::make_index_sequence<std::tuple_size_v<AnswerShapes>>());
    return seeds;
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
  readEveryShape(in, static_cast<bool>(tree), std::make_index_sequence<std::tuple_size_v<AnswerShapes>>());
  readShape<Lists>(in, static_cast<bool>(tree));
  return 0;
}
