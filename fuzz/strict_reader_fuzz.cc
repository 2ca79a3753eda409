// Fuzzes the strict reader and canonical JSON. Properties: no crash or
// sanitizer report on any input; the one-walk reader and the checks taken
// one at a time give the same verdict and message; a structure read in one
// pass also passes the exact schema match; an accepted document canonicalizes to bytes
// that are accepted again and canonicalize to themselves; a document that
// decodes strictly into a structure encodes to canonical bytes that decode
// to the same value; the first-value mode accepts every accepted document
// with the same tree, and what it accepts it still accepts with anything
// appended.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "delivery/json/canonical.h"
#include "delivery/records/trust.h"

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvak::delivery;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto fast = validateCanonicalJSON(in);
  const auto ordered = validateCanonicalJSONInOrder(in);
  if (fast.has_value() != ordered.has_value()) broken("the one walk and the ordered checks disagree");
  if (!fast && fast.error().message() != ordered.error().message()) broken("the two report different faults");
  if (fast && fast->node_count() != ordered->node_count()) broken("the two build different trees");
  if (const auto first = validateFirstJSONValue(in)) {
    const std::string longer = std::string(in) + "\xff[";
    const auto extended = validateFirstJSONValue(longer);
    if (!extended || extended->node_count() != first->node_count()) broken("the first value depends on what follows");
  } else if (fast) {
    broken("the first-value mode refuses an accepted document");
  }
  if (fast && validateFirstJSONValue(in)->node_count() != fast->node_count()) {
    broken("the first-value mode builds another tree");
  }
  if (fast) {
    TrustBundleSpec spec;
    const JSONPath root;
    if (JSONCodec<TrustBundleSpec>::read(fast->root(), spec, root) &&
        !JSONCodec<TrustBundleSpec>::schema(fast->root(), root)) {
      broken("read accepts what the schema match refuses");
    }
  }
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
