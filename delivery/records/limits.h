// The fixed ceilings of every limit: the bound of each policy limit, and the
// bound of lists read where no policy is at hand.
#pragma once

#include <cstdint>

#include "delivery/json/describe.h"
#include "platform/error.h"

namespace morvak::delivery {

// The largest generation, attempt, fence or controller term (2^53-1).
inline constexpr std::int64_t kMaxSafeInteger = 9007199254740991;

// The schema version of every record, attestation and document.
inline constexpr char kSchemaVersion[] = "morvak/v1alpha2";

// The size rule of a decoded document: "<what> size <n> is outside 1..<max>
// bytes" unless 1 <= size <= max.
Status CheckDocumentSize(const char* what, std::int64_t size, std::int64_t max);
// The same bound in the words of the documents whose refusal names only the
// bound: "<what> is empty or exceeds <max> bytes".
Status CheckDocumentBound(const char* what, std::int64_t size, std::int64_t max);

struct Limits {
  std::int64_t maxChanges = 0;
  std::int64_t maxComponents = 0;
  std::int64_t maxDependencies = 0;
  std::int64_t maxStages = 0;
  std::int64_t maxDepth = 0;
  std::int64_t maxFanOut = 0;
  std::int64_t maxInputs = 0;
  std::int64_t maxOutputs = 0;
  std::int64_t maxEffects = 0;
  std::int64_t maxChecks = 0;
  std::int64_t maxLocks = 0;
  std::int64_t maxDebt = 0;
  std::int64_t maxWriteback = 0;
  std::int64_t maxPlanBytes = 0;
  std::int64_t maxViewBytes = 0;
  std::int64_t maxBootstrapSize = 0;

  MORVAK_JSON(Limits, maxChanges, maxComponents, maxDependencies, maxStages, maxDepth, maxFanOut, maxInputs,
              maxOutputs, maxEffects, maxChecks, maxLocks, maxDebt, maxWriteback, maxPlanBytes, maxViewBytes,
              maxBootstrapSize)
};

inline constexpr Limits kHardLimits{
    .maxChanges = 16384,
    .maxComponents = 1024,
    .maxDependencies = 8192,
    .maxStages = 8192,
    .maxDepth = 1024,
    .maxFanOut = 1024,
    .maxInputs = 256,
    .maxOutputs = 256,
    .maxEffects = 256,
    .maxChecks = 256,
    .maxLocks = 128,
    .maxDebt = 4096,
    .maxWriteback = 1024,
    .maxPlanBytes = 8388608,
    .maxViewBytes = 1048576,
    .maxBootstrapSize = 256,
};

// Every member of a policy's limits must lie between 1 and its ceiling; the
// first member, in member order, that does not is reported.
Status validateLimits(const Limits& limits);

MORVAK_JSON_EXTERN(Limits)

}  // namespace morvak::delivery
