// delivery/records/: records and proofs. This file (envelope, kind registry,
// codec) and decoders.h, the decoder table the codec is handed at start-up;
// digest.h (identities, domain-separated digests), key.h (store keys, whose
// character rules are delivery/backend/backend.h's), validate.h, literals.h
// (the value-type table and its literal rules), limits.h and prefix_index.h
// (the field validators and what they bound by), types.h (typed values and the small
// structures several records carry), attest.h, trust.h, verifier.h and
// signer_custody.h. It uses delivery/json/, delivery/backend/ and platform/.
//
// The record envelope, the kind registry and the record codec: the only way
// records become bytes and bytes become records.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/json/canonical.h"
#include "delivery/json/jsonschema.h"
#include "delivery/json/strict.h"
#include "platform/error.h"
#include "platform/json_value.h"

namespace morvak::delivery {

// A record's canonical bytes are at most this long.
inline constexpr std::int64_t kMaxRecordBytes = 8388608;

// The kind and identity of one record.
struct RecordRef {
  std::string kind;
  std::string identity;

  MORVAK_JSON(RecordRef, kind, identity)
};

// The capability of every record type. Record types derive from
// RecordOf<T>, which supplies everything but validateRecord.
class Record {
 public:
  virtual ~Record() = default;
  virtual std::string_view recordKind() const = 0;
  virtual Status validateRecord() const = 0;

  // The JSON layer's view of the concrete type.
  virtual Result<std::int64_t> canonicalSizeOf(std::int64_t limit) const = 0;
  virtual Result<CanonicalDigest> canonicalDigestOf() const = 0;
  virtual std::unique_ptr<Record> clone() const = 0;
};

// T has the members apiVersion, kind and spec, described by
// MORVAK_JSON_RECORD(T), and a constant kKind naming its registry row.
template <class T>
class RecordOf : public Record {
 public:
  std::string_view recordKind() const override { return T::kKind; }
  Result<std::int64_t> canonicalSizeOf(std::int64_t limit) const override {
    return canonicalJSONSize(static_cast<const T&>(*this), limit);
  }
  Result<CanonicalDigest> canonicalDigestOf() const override {
    return canonicalDigest(static_cast<const T&>(*this));
  }
  std::unique_ptr<Record> clone() const override { return std::make_unique<T>(static_cast<const T&>(*this)); }
};

// One row of the kind registry.
struct ledgerKind {
  std::string_view kind;
  std::string_view slug;
  std::vector<std::string_view> roles;
};

// The 24 rows in their fixed order.
const std::vector<ledgerKind>& ledgerKinds();
// The row of a kind, or null.
const ledgerKind* findLedgerKind(std::string_view kind);
// True when the decoder table can read records of the kind.
bool isDecodableKind(std::string_view kind);
// The kinds of the 24 rows, in their order; those the decoder table reads.
std::span<const std::string_view> ledgerKindNames();
std::vector<std::string_view> decodableKindNames();

struct EncodedRecord {
  std::string identity;
  std::string bytes;
};

// Validates, bounds and canonicalises one record; record may be null.
Result<EncodedRecord> EncodeRecord(const Record* record);
// EncodeRecord of a record whose canonical size the caller has just counted
// within countedLimit without a refusal: at or under the record bound it is
// not counted a second time.
Result<EncodedRecord> EncodeCountedRecord(const Record* record, std::int64_t countedLimit);

struct DecodedRecord {
  std::unique_ptr<Record> record;
  std::string identity;
};

// Reads one record of any decodable kind, only in its exact canonical bytes.
Result<DecodedRecord> DecodeRecord(std::string_view bytes);
// DecodeRecord's size rule, given only a size: what it says of an input of that
// many bytes, so a file too large to read gets the same refusal.
Status CheckRecordSize(std::int64_t size);

// The decoded record as T, or null when it is of another type.
template <class T>
const T* recordAs(const DecodedRecord& d) {
  return dynamic_cast<const T*>(d.record.get());
}

Result<RecordRef> RefTo(const Record& record);
Result<std::string> RecordIdentityOf(const Record& record);

Status validateRecordRef(std::string_view label, std::string_view kind, std::string_view identity);
Status validateRecordRefs(std::string_view label, const json::List<RecordRef>& refs, std::int64_t limit);
Status requireRefKinds(std::string_view label, const json::List<RecordRef>& refs,
                       const std::vector<std::string_view>& allowed);

// The strict decoder of one record type, as the decoder table holds it.
template <class T>
Result<std::unique_ptr<Record>> decodeLedger(json::Value tree) {
  auto record = std::make_unique<T>();
  MORVAK_TRY(strictUnmarshalTree(tree, record.get()));
  return std::unique_ptr<Record>(std::move(record));
}

MORVAK_JSON_EXTERN(RecordRef)

}  // namespace morvak::delivery
