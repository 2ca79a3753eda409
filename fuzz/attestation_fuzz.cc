// Fuzzes the attestation reader. Properties: no crash or sanitizer report on
// any input; an attestation DecodeAttestation accepts passes its own check,
// re-encodes to exactly the input bytes, equals what the strict reader makes
// of them, and has a signing input.
#include <cstdint>
#include <string_view>

#include "delivery/records/attest.h"
#include "fuzz/fuzz_support.h"
#include "testsupport/seeds.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  morvak::fuzz::writeSeedsIfAsked(*argc, *argv, morvak::delivery::fixture::attestationSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvak::delivery;
  using morvak::fuzz::broken;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto decoded = DecodeAttestation(in);
  if (!decoded) return 0;
  if (auto s = decoded->validate(); !s) broken("an accepted attestation fails its own check", s.error().message());

  auto encoded = EncodeAttestation(*decoded);
  if (!encoded) broken("an accepted attestation does not encode", encoded.error().message());
  if (*encoded != in) broken("an accepted attestation encodes to other bytes");

  auto strict = strictDecode<Attestation>(in);
  if (!strict || !(*strict == *decoded)) broken("the strict reader reads another attestation");

  const AttestationSpec& s = decoded->spec;
  if (auto input = AttestationSigningInput(s.payload, s.role, s.epoch, s.keyId, s.controllerTerm); !input) {
    broken("an accepted attestation has no signing input", input.error().message());
  }
  return 0;
}
