// Fuzzes the lenient reader over the observers' answer shapes. Properties:
// no crash or sanitizer report on any input, work bounded by the document
// checks; what the lenient reader accepts passes those checks; and whatever
// the strict reader accepts the lenient one accepts with the same value.
#include <cstdint>
#include <string>
#include <string_view>

#include "delivery/describe.h"
#include "delivery/lenient.h"
#include "delivery/strict.h"
#include "fuzz/fuzz_support.h"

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
    };
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using morvak::fuzz::broken;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Answer lenient;
  const bool accepted = static_cast<bool>(morvak::delivery::lenientUnmarshalJSON(in, &lenient));
  if (accepted && !morvak::delivery::validateCanonicalJSON(in)) broken("accepted input fails the document checks");
  Answer strict;
  if (morvak::delivery::strictUnmarshalJSON(in, &strict)) {
    if (!accepted) broken("the lenient reader refuses what the strict reader accepts");
    if (!(strict == lenient)) broken("the lenient reader reads another value than the strict reader");
  }
  return 0;
}
