// Fuzzes the artifact provenance reader, which takes any layout the strict
// reader accepts. Properties: no crash or sanitizer report on any input; a
// provenance DecodeArtifactProvenance accepts has canonical bytes that are
// accepted again as the same provenance and re-encode to themselves; it is
// admissible against an artifact that pins it and refused against one that
// pins another; and the record rules take it as an artifact's provenance.
#include <cstdint>
#include <string_view>

#include "delivery/declarations/artifacts.h"
#include "delivery/json/canonical.h"
#include "fuzz/fuzz_support.h"
#include "testsupport/seeds.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  morvak::fuzz::writeSeedsIfAsked(*argc, *argv, morvak::delivery::fixture::provenanceSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvak::delivery;
  using morvak::fuzz::broken;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto decoded = DecodeArtifactProvenance(in);
  if (!decoded) return 0;

  auto bytes = canonicalJSON(*decoded);
  if (!bytes) broken("an accepted provenance does not encode", bytes.error().message());
  auto back = DecodeArtifactProvenance(*bytes);
  if (!back) broken("the canonical bytes of a provenance are refused", back.error().message());
  if (!(*back == *decoded)) broken("the canonical bytes of a provenance read as another");
  auto again = canonicalJSON(*back);
  if (!again || *again != *bytes) broken("the canonical bytes of a provenance are not a fixed point");

  TrustedArtifact artifact = fixture::seedArtifact("pinned");
  artifact.spec.provenance = *decoded;
  if (auto s = VerifyArtifactProvenance(*decoded, artifact); !s) {
    broken("a provenance does not match the artifact that pins it", s.error().message());
  }
  if (auto s = artifact.validateRecord(); !s) {
    broken("the record rules refuse an accepted provenance", s.error().message());
  }
  artifact.spec.provenance.builder.back() = artifact.spec.provenance.builder.back() == '1' ? '2' : '1';
  if (VerifyArtifactProvenance(*decoded, artifact)) broken("a provenance matches an artifact that pins another");
  return 0;
}
