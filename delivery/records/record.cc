/*
 * Turns records into canonical bytes with an identity, reads such bytes back, and holds the fixed
 * table of ledger kinds. Both directions meet in encodeRecord: decoding parses the text, picks a
 * decoder by kind, encodes the result again and compares it with the input byte for byte. That
 * comparison leaves a record one accepted text. The kind table is built once behind startup() and
 * serves lookups, reference checks and refusal messages. Which kinds can be read is a separate
 * question, put to findDecoder.
 */
#include "delivery/records/record.h"

#include <map>

#include "delivery/records/decoders.h"
#include "delivery/records/limits.h"
#include "delivery/records/validate.h"
#include "platform/format.h"

namespace morvak::delivery {
namespace {

// Everything the package builds once, before any other operation, and only
// reads afterwards.
struct Startup {
  // Must not change once built: findLedgerKind hands out pointers to these rows, and ledgerKinds a
  // reference to the whole vector.
  std::vector<ledgerKind> kinds;
  // The keys are views of the string literals in the rows, which live as long as the program, so
  // they do not depend on where a row is stored.
  std::map<std::string_view, std::size_t> kind_index;
  std::vector<std::string_view> kindNames;

  Startup() {
    kinds = {
        {"RepositoryCatalog", "repository-catalog", {"planner"}},
        {"DeliveryPolicy", "delivery-policy", {"trust-root"}},
        {"DeliveryPlan", "delivery-plan", {"planner", "plan-signer"}},
        {"WritebackPatch", "writeback-patch", {"planner"}},
        {"StateSnapshot", "state-snapshot", {"controller"}},
        {"StateTransition", "state-transition", {"controller"}},
        {"Admission", "admission", {"controller"}},
        {"Settlement", "settlement", {"controller"}},
        {"Checkpoint", "checkpoint", {"checkpointer"}},
        {"RecoveryRecord", "recovery-record", {"controller", "operator", "recovery-operator"}},
        {"Observation", "observation", {"observer"}},
        {"DeliveryRun", "delivery-run", {"controller"}},
        {"StageTicket", "stage-ticket", {"controller"}},
        {"AttemptReceipt", "attempt-receipt", {"provider"}},
        {"StageResult", "stage-result", {"controller"}},
        {"StageAcceptance", "stage-acceptance", {"controller"}},
        {"CompletionReceipt", "completion-receipt", {"controller"}},
        {"ReleaseManifest", "release-manifest", {"controller"}},
        {"TrustBundle", "trust-bundle", {"trust-root"}},
        {"TrustTransition", "trust-transition", {"trust-root", "trust-transition"}},
        {"TrustedArtifact", "trusted-artifact", {"publisher", "artifact-signer"}},
        {"GenesisCandidate", "genesis-candidate", {"planner", "plan-signer"}},
        {"Genesis", "genesis", {"controller", "trust-root"}},
        {"DeliveryCheck", "delivery-check", {"planner"}},
    };
    // emplace leaves an existing key alone, so if two rows shared a kind, the earlier one would
    // answer lookups.
    for (std::size_t i = 0; i < kinds.size(); ++i) kind_index.emplace(kinds[i].kind, i);
    for (const ledgerKind& k : kinds) kindNames.push_back(k.kind);
  }
};

const Startup& startup() {
  // Built on the first call, and the language runs the constructor once even when several threads
  // make that call together.
  static const Startup s;
  return s;
}

}  // namespace

const std::vector<ledgerKind>& ledgerKinds() { return startup().kinds; }

const ledgerKind* findLedgerKind(std::string_view kind) {
  const auto& s = startup();
  auto it = s.kind_index.find(kind);
  return it == s.kind_index.end() ? nullptr : &s.kinds[it->second];
}

bool isDecodableKind(std::string_view kind) { return findDecoder(kind) != nullptr; }

std::span<const std::string_view> ledgerKindNames() { return startup().kindNames; }

// Taken afresh: the table is the one the process's start-up handed down.
std::vector<std::string_view> decodableKindNames() {
  // Walks the registry's names, so the result keeps the registry's order, and a decoder whose kind
  // had no row would not be listed.
  std::vector<std::string_view> names;
  for (const std::string_view kind : ledgerKindNames()) {
    if (findDecoder(kind) != nullptr) names.push_back(kind);
  }
  return names;
}

namespace {

// How EncodeRecord bounds a record before it encodes it.
enum class Bound {
  // Count the canonical size first: the record may be of any size.
  kCountFirst,
  // The record was just read from at most kMaxRecordBytes, and its canonical
  // form is never much longer than any text that reads as it, so encoding
  // at once is bounded too; the counter then runs only to name a refusal,
  // which comes out as it would have had it run first.
  kDecoded,
  // The caller has just counted the record within kMaxRecordBytes or less,
  // so counting it again could not fail.
  kCounted,
};

// The order of the checks decides which message a record with several faults gets: absence,
// unknown kind, the record's own rules, then size. An error from validateRecord is passed on
// without a prefix.
Result<EncodedRecord> encodeRecord(const Record* record, Bound bound) {
  if (record == nullptr) return Failf("ledger record is absent");
  const std::string kind(record->recordKind());
  if (findLedgerKind(kind) == nullptr) return refuseUnsupported("ledger record kind", kind, ledgerKindNames());
  MORVAK_TRY(record->validateRecord());
  auto counted = [&]() -> Status {
    if (auto size = record->canonicalSizeOf(kMaxRecordBytes); !size) {
      return Failf("%s exceeds its semantic record bound: %w", kind, size.error());
    }
    return {};
  };
  // Counting before canonicalDigestOf means that an oversized record is refused without its bytes
  // being built.
  if (bound == Bound::kCountFirst) MORVAK_TRY(counted());
  auto digest = record->canonicalDigestOf();
  const bool tooLong = digest && static_cast<std::int64_t>(digest->bytes.size()) > kMaxRecordBytes;
  // Lets the counter name the refusal first. If it finds nothing wrong, control goes on to the two
  // messages below.
  if (bound == Bound::kDecoded && (!digest || tooLong)) MORVAK_TRY(counted());
  if (!digest) return Failf("identifying %s: %w", kind, digest.error());
  if (tooLong) return Failf("%s is %d bytes, limit %d", kind, digest->bytes.size(), kMaxRecordBytes);
  return EncodedRecord{std::move(digest->identity), std::move(digest->bytes)};
}

}  // namespace

Result<EncodedRecord> EncodeRecord(const Record* record) { return encodeRecord(record, Bound::kCountFirst); }

Result<EncodedRecord> EncodeCountedRecord(const Record* record, std::int64_t countedLimit) {
  // A count within a larger limit proves nothing about the record bound: with a countedLimit of
  // 9000000, a record of 8500000 bytes would have passed, so it is counted again here.
  return encodeRecord(record, countedLimit <= kMaxRecordBytes ? Bound::kCounted : Bound::kCountFirst);
}

Status CheckRecordSize(std::int64_t size) {
  return CheckDocumentSize("ledger record", size, kMaxRecordBytes);
}

// Works from the cheapest check to the dearest: size before parsing, then apiVersion, then kind,
// since the kind selects the decoder for the rest.
Result<DecodedRecord> DecodeRecord(std::string_view bytes) {
  MORVAK_TRY(CheckRecordSize(static_cast<std::int64_t>(bytes.size())));
  auto tree = validateCanonicalJSON(bytes);
  if (!tree) return Failf("decoding ledger record: %w", tree.error());
  const json::Value root = tree->root();
  if (!root.is_object()) return Failf("ledger record is not a JSON object");
  auto textMember = [&](std::string_view name) -> std::string_view {
    const std::optional<json::Value> v = root.Find(name);
    // A missing member and one that is not a string both become the empty text, and so get the
    // same unsupported refusal.
    return v && v->is_string() ? v->text() : std::string_view();
  };
  const std::string_view apiVersion = textMember("apiVersion");
  if (apiVersion != kSchemaVersion) return refuseUnsupported("ledger record apiVersion", apiVersion, kSchemaVersion);
  const std::string kind(textMember("kind"));
  const Decoder decoder = findDecoder(kind);
  if (decoder == nullptr) return refuseUnsupported("ledger record kind", kind, decodableKindNames());
  // The decoder reads the tree the document checks built from these bytes.
  auto record = decoder(root);
  if (!record) return Failf("decoding %s: %w", kind, record.error());
  // The decoder settles members and types only. The record's own rules run here, inside
  // encodeRecord, before the bytes are compared.
  MORVAK_ASSIGN_OR_RETURN(EncodedRecord encoded, encodeRecord(record->get(), Bound::kDecoded));
  if (encoded.bytes != bytes) return Failf("%s bytes are not the canonical form of their semantics", kind);
  return DecodedRecord{std::move(*record), std::move(encoded.identity)};
}

// Encodes the whole record to get its identity, so a reference can be made only to a record that
// passes validation and fits the bound.
Result<RecordRef> RefTo(const Record& record) {
  MORVAK_ASSIGN_OR_RETURN(EncodedRecord encoded, EncodeRecord(&record));
  return RecordRef{std::string(record.recordKind()), std::move(encoded.identity)};
}

Result<std::string> RecordIdentityOf(const Record& record) {
  MORVAK_ASSIGN_OR_RETURN(EncodedRecord encoded, EncodeRecord(&record));
  return std::move(encoded.identity);
}

Status validateRecordRef(std::string_view label, std::string_view kind, std::string_view identity) {
  // Asks the registry, not the decoder table, so a record may refer to a kind that this process
  // cannot decode.
  if (findLedgerKind(kind) == nullptr) return refuseUnsupported(std::string(label) + ".kind", kind, ledgerKindNames());
  return validateDigest(std::string(label) + ".identity", identity);
}

Status validateRecordRefs(std::string_view label, const json::List<RecordRef>& refs, std::int64_t limit) {
  // A null list and an empty one differ: null is refused, while an empty list passes at limit 0.
  if (refs.is_null()) return Failf("%s must be an explicit array", label);
  if (static_cast<std::int64_t>(refs.size()) > limit) {
    return Failf("%s has %d references, limit %d", label, refs.size(), limit);
  }
  for (std::size_t i = 0; i < refs.size(); ++i) {
    MORVAK_TRY(validateRecordRef(Sprintf("%s[%d]", label, i), refs[i].kind, refs[i].identity));
  }
  // The NUL sorts below the letters of a kind, so Genesis comes before GenesisCandidate whatever
  // the identities are. Joined without it, an identity starting with f would compare f with C and
  // reverse the two. The order is strict, so a repeated reference is refused as well.
  return requireAscending(label, refs.size(), [&](std::size_t i) {
    std::string key = refs[i].kind;
    key.push_back('\0');
    key += refs[i].identity;
    return key;
  });
}

Status requireRefKinds(std::string_view label, const json::List<RecordRef>& refs,
                       const std::vector<std::string_view>& allowed) {
  // A null or empty list passes, because there is no entry to compare. With an empty allowed list,
  // the first entry is refused.
  for (std::size_t i = 0; i < refs.size(); ++i) {
    bool ok = false;
    for (auto a : allowed) ok = ok || a == refs[i].kind;
    if (!ok) {
      std::string joined;
      for (std::size_t k = 0; k < allowed.size(); ++k) {
        if (k > 0) joined += ", ";
        joined += allowed[k];
      }
      return Failf("%s[%d].kind %q is not one of %s", label, i, refs[i].kind, joined);
    }
  }
  return {};
}

MORVAK_JSON_INSTANTIATE(RecordRef)

}  // namespace morvak::delivery
