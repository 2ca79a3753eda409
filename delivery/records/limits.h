// The fixed ceilings of every limit: the bound of each policy limit, and the
// bound of lists read where no policy is at hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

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

// Every limit once: its member name, which is also its JSON name, and its
// ceiling. The members of Limits, its description, kHardLimits, the rows
// validateLimits checks and kLimitRows are all made from this list, so a
// limit cannot be declared without being validated.
#define MORVAK_LIMITS(X)          \
  X(maxChanges, 16384)            \
  X(maxComponents, 1024)          \
  X(maxDependencies, 8192)        \
  X(maxStages, 8192)              \
  X(maxDepth, 1024)               \
  X(maxFanOut, 1024)              \
  X(maxInputs, 256)               \
  X(maxOutputs, 256)              \
  X(maxEffects, 256)              \
  X(maxChecks, 256)               \
  X(maxLocks, 128)                \
  X(maxDebt, 4096)                \
  X(maxWriteback, 1024)           \
  X(maxPlanBytes, 8388608)        \
  X(maxViewBytes, 1048576)        \
  X(maxBootstrapSize, 256)

#define MORVAK_LIMIT_MEMBER_(name, ceiling) std::int64_t name = 0;
#define MORVAK_LIMIT_NAME_(name, ceiling) , name
#define MORVAK_LIMIT_CEILING_(name, ceiling) .name = ceiling,
#define MORVAK_LIMIT_ROW_(name, ceiling) {#name, &Limits::name, ceiling},
// The member list goes through one more expansion so that MORVAK_JSON sees
// the names as separate arguments.
#define MORVAK_LIMITS_JSON_(...) MORVAK_JSON(__VA_ARGS__)

struct Limits {
  MORVAK_LIMITS(MORVAK_LIMIT_MEMBER_)

  MORVAK_LIMITS_JSON_(Limits MORVAK_LIMITS(MORVAK_LIMIT_NAME_))
};

inline constexpr Limits kHardLimits{MORVAK_LIMITS(MORVAK_LIMIT_CEILING_)};

// One limit: its name, its member and its ceiling, in member order.
struct LimitRow {
  std::string_view name;
  std::int64_t Limits::*member;
  std::int64_t ceiling;
};
inline constexpr LimitRow kLimitRows[] = {MORVAK_LIMITS(MORVAK_LIMIT_ROW_)};

#undef MORVAK_LIMIT_MEMBER_
#undef MORVAK_LIMIT_NAME_
#undef MORVAK_LIMIT_CEILING_
#undef MORVAK_LIMIT_ROW_
#undef MORVAK_LIMITS_JSON_

// A list with the limit whose ceiling bounds it, as a table of the lists of
// one structure lists them: X(list, limit) rows made into ListCeiling rows by
// MORVAK_LIST_CEILING_ROW.
struct ListCeiling {
  std::string_view list;
  std::string_view limit;
  std::int64_t ceiling;
};
#define MORVAK_LIST_CEILING_ROW(list, limit) {#list, #limit, kHardLimits.limit},

// The ceiling of list in rows, checked at compile time to be one of them.
template <std::size_t N>
consteval std::int64_t listCeilingIn(const ListCeiling (&rows)[N], std::string_view list) {
  for (const ListCeiling& row : rows) {
    if (row.list == list) return row.ceiling;
  }
  throw "not a list of the table";
}

// Every member of a policy's limits must lie between 1 and its ceiling; the
// first member, in member order, that does not is reported.
Status validateLimits(const Limits& limits);

MORVAK_JSON_EXTERN(Limits)

}  // namespace morvak::delivery
