// The message of a failed Status or Result, or "" on success, so tests can
// compare outcomes with one EXPECT_EQ (the storage kind of a failure by name
// is storage_kind.h's); and the one-place text edit the mutation tables
// make.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/error.h"

namespace morvak::testsupport {

inline std::string messageOf(const Status& s) { return s ? std::string() : s.error().message(); }

template <class T>
std::string messageOf(const Result<T>& r) {
  return r ? std::string() : r.error().message();
}

// What a refusal of a record kind outside the registry appends: every kind
// of its 24 rows, in the registry's order.
inline const std::string kAcceptedRecordKinds =
    " (accepted: RepositoryCatalog, DeliveryPolicy, DeliveryPlan, WritebackPatch, StateSnapshot, StateTransition, "
    "Admission, Settlement, Checkpoint, RecoveryRecord, Observation, DeliveryRun, StageTicket, AttemptReceipt, "
    "StageResult, StageAcceptance, CompletionReceipt, ReleaseManifest, TrustBundle, TrustTransition, "
    "TrustedArtifact, GenesisCandidate, Genesis, DeliveryCheck)";

// The all-zero digest that every digest rule refuses, and the end of that
// refusal's message.
inline const std::string kZeros(64, '0');
inline const std::string kNotDigest = " is not a full nonzero lowercase SHA-256 digest";

// text with the first from replaced by to. A from that text does not hold
// fails the test: a mutation that changes nothing proves nothing.
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

}  // namespace morvak::testsupport
