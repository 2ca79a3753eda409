// Trust bundles (the public keys of a scope per epoch and role) and trust
// transitions (the record of a change of epoch).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "delivery/jsonschema.h"
#include "delivery/record.h"
#include "platform/error.h"

namespace morvak::delivery {

inline constexpr std::size_t kMaxTrustEpochs = 64;
inline constexpr std::size_t kMaxTrustKeys = 32;

// Plain strings that default to empty; the struct itself checks none of them.
struct TrustKey {
  std::string keyId;
  std::string role;
  std::string algorithm;
  std::string publicKey;

  friend bool operator==(const TrustKey&, const TrustKey&) = default;
  // The schema is built on the first call and lives until the program ends. Initialization of a
  // local static is thread-safe in C++, so concurrent first calls share one object. A new field
  // needs its own row here, whereas the defaulted comparison picks it up by itself.
  static const StructSchema<TrustKey>& json_schema() {
    static const StructSchema<TrustKey> s("TrustKey", {
                                                          MORVAK_JSON_FIELD(TrustKey, keyId, "keyId"),
                                                          MORVAK_JSON_FIELD(TrustKey, role, "role"),
                                                          MORVAK_JSON_FIELD(TrustKey, algorithm, "algorithm"),
                                                          MORVAK_JSON_FIELD(TrustKey, publicKey, "publicKey"),
                                                      });
    return s;
  }
};

// Epochs refer to one another by string, through previousEpoch, and not by pointer or position in
// the list, so copying or moving one breaks no link.
struct TrustEpoch {
  std::string epoch;
  std::string previousEpoch;
  std::string status;
  json::List<TrustKey> keys;

  // Compares memberwise, so two epochs with the same keys but a different status are unequal.
  friend bool operator==(const TrustEpoch&, const TrustEpoch&) = default;
  static const StructSchema<TrustEpoch>& json_schema() {
    static const StructSchema<TrustEpoch> s("TrustEpoch", {
                                                              MORVAK_JSON_FIELD(TrustEpoch, epoch, "epoch"),
                                                              MORVAK_JSON_FIELD(TrustEpoch, previousEpoch, "previousEpoch"),
                                                              MORVAK_JSON_FIELD(TrustEpoch, status, "status"),
                                                              MORVAK_JSON_FIELD(TrustEpoch, keys, "keys"),
                                                          });
    return s;
  }
};

// The scope is stated once here and not repeated in each TrustEpoch, so code that handles a single
// epoch has to be given it separately, as EpochIdentity is.
struct TrustBundleSpec {
  std::string scope;
  json::List<TrustEpoch> epochs;

  friend bool operator==(const TrustBundleSpec&, const TrustBundleSpec&) = default;
  static const StructSchema<TrustBundleSpec>& json_schema() {
    static const StructSchema<TrustBundleSpec> s("TrustBundleSpec", {
                                                                        MORVAK_JSON_FIELD(TrustBundleSpec, scope, "scope"),
                                                                        MORVAK_JSON_FIELD(TrustBundleSpec, epochs, "epochs"),
                                                                    });
    return s;
  }
};

struct TrustBundle final : RecordOf<TrustBundle> {
  // kKind belongs to the type, while kind below is data of the one record. A default-constructed
  // bundle has an empty kind, and nothing in this struct ties the two together.
  static constexpr std::string_view kKind = "TrustBundle";
  std::string apiVersion;
  std::string kind;
  TrustBundleSpec spec;

  Status validateRecord() const override;
  // Compares the three members declared here and leaves the RecordOf base out, which a defaulted
  // comparison would include. A member added later must be added here by hand.
  friend bool operator==(const TrustBundle& a, const TrustBundle& b) {
    return a.apiVersion == b.apiVersion && a.kind == b.kind && a.spec == b.spec;
  }
  // The envelope schema comes from a template shared with TrustTransition, so no field rows are
  // listed here.
  static const StructSchema<TrustBundle>& json_schema() { return recordEnvelopeSchema<TrustBundle>("TrustBundle"); }
};

// Refers to both bundles by RecordRef and embeds neither, so reading their keys means loading the
// records. The epochs on each side are named separately, as strings.
struct TrustTransitionSpec {
  std::string scope;
  std::string previousTransition;
  RecordRef previousBundle;
  RecordRef newBundle;
  std::string previousEpoch;
  std::string newEpoch;
  std::string reason;
  std::string incident;

  friend bool operator==(const TrustTransitionSpec&, const TrustTransitionSpec&) = default;
  // Each JSON name equals its member name, but the two are written apart: renaming a member leaves
  // the document format alone as long as the quoted name stays.
  static const StructSchema<TrustTransitionSpec>& json_schema() {
    static const StructSchema<TrustTransitionSpec> s(
        "TrustTransitionSpec", {
                                   MORVAK_JSON_FIELD(TrustTransitionSpec, scope, "scope"),
                                   MORVAK_JSON_FIELD(TrustTransitionSpec, previousTransition, "previousTransition"),
                                   MORVAK_JSON_FIELD(TrustTransitionSpec, previousBundle, "previousBundle"),
                                   MORVAK_JSON_FIELD(TrustTransitionSpec, newBundle, "newBundle"),
                                   MORVAK_JSON_FIELD(TrustTransitionSpec, previousEpoch, "previousEpoch"),
                                   MORVAK_JSON_FIELD(TrustTransitionSpec, newEpoch, "newEpoch"),
                                   MORVAK_JSON_FIELD(TrustTransitionSpec, reason, "reason"),
                                   MORVAK_JSON_FIELD(TrustTransitionSpec, incident, "incident"),
                               });
    return s;
  }
};

// Built like TrustBundle, with the same envelope members and only a different spec type.
struct TrustTransition final : RecordOf<TrustTransition> {
  static constexpr std::string_view kKind = "TrustTransition";
  std::string apiVersion;
  std::string kind;
  TrustTransitionSpec spec;

  Status validateRecord() const override;
  // Leaves out the base here too, so equality depends on the document's content alone.
  friend bool operator==(const TrustTransition& a, const TrustTransition& b) {
    return a.apiVersion == b.apiVersion && a.kind == b.kind && a.spec == b.spec;
  }
  static const StructSchema<TrustTransition>& json_schema() { return recordEnvelopeSchema<TrustTransition>("TrustTransition"); }
};

// The identity of an Ed25519 public key (32 raw bytes).
Result<std::string> KeyIdentity(std::string_view publicKey);
// The identity of an epoch: its scope, predecessor and key set.
Result<std::string> EpochIdentity(std::string_view scope, std::string_view previousEpoch,
                                  const std::vector<std::string>& keyIds);

// Receives the keys without their epoch, so label is the only context the caller can hand over.
Status validateTrustKeys(std::string_view label, const json::List<TrustKey>& keys);
// Sees the reason alone, so its verdict cannot depend on the transition's other fields.
Status validateTrustTransitionReason(std::string_view reason);

}  // namespace morvak::delivery
