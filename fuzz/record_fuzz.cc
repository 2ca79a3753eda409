// Fuzzes the record codec over every decodable kind. Properties: no crash or
// sanitizer report on any input; a record DecodeRecord accepts is of a
// registered, decodable kind, re-encodes (also as a copy) to exactly the
// input bytes and the same identity, that identity is the SHA-256 of the
// input, and RefTo names it.
#include <cstdint>
#include <string_view>

#include "delivery/records/record.h"
#include "fuzz/fuzz_support.h"
#include "platform/sha256.h"
#include "testsupport/seeds.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  morvak::fuzz::writeSeedsIfAsked(*argc, *argv, morvak::delivery::fixture::recordSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvak::delivery;
  using morvak::fuzz::broken;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto decoded = DecodeRecord(in);
  if (!decoded) return 0;
  const Record* record = decoded->record.get();
  if (record == nullptr) broken("an accepted record is null");
  const std::string_view kind = record->recordKind();
  if (findLedgerKind(kind) == nullptr || !isDecodableKind(kind)) broken("an accepted record has no decodable kind");
  if (decoded->identity != morvak::Sha256Hex(in)) broken("identity is not the SHA-256 of the bytes");

  auto encoded = EncodeRecord(record);
  if (!encoded) broken("an accepted record does not encode", encoded.error().message());
  if (encoded->bytes != in) broken("an accepted record encodes to other bytes");
  if (encoded->identity != decoded->identity) broken("an accepted record encodes to another identity");

  const auto copy = record->clone();
  auto again = EncodeRecord(copy.get());
  if (!again || again->bytes != in) broken("a copy of an accepted record encodes to other bytes");

  auto ref = RefTo(*record);
  if (!ref || ref->kind != kind || ref->identity != decoded->identity) broken("RefTo names another record");
  return 0;
}
