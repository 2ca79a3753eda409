// Fuzzes the strict reader and canonical JSON. Properties: no crash or
// sanitizer report on any input; an accepted document canonicalizes to bytes
// that are accepted again and canonicalize to themselves; a document that
// decodes strictly into a structure encodes to canonical bytes that decode
// to the same value.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string_view>

#include "delivery/canonical.h"
#include "delivery/trust.h"

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvak::delivery;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto canon = canonicalizeJSON(in)) {
    auto again = canonicalizeJSON(*canon);
    if (!again) broken("canonical bytes are refused");
    if (*again != *canon) broken("canonical bytes are not a fixed point");
  }
  if (auto bundle = strictDecode<TrustBundleSpec>(in)) {
    auto bytes = canonicalJSON(*bundle);
    if (bytes) {
      auto back = strictDecode<TrustBundleSpec>(*bytes);
      if (!back) broken("encoded structure is refused");
      if (!(*back == *bundle)) broken("encoded structure decodes to another value");
      auto size = canonicalJSONSize(*bundle, 1 << 24);
      if (!size || *size != static_cast<std::int64_t>(bytes->size())) broken("size counter disagrees");
    }
  }
  return 0;
}
