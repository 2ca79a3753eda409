/*
 * Turns the bytes of a compile input into a CompileInput and puts change lists into path order.
 * Decoding stops at the first failure: size, then strict JSON, then apiVersion, then kind. It does
 * not call validateInput, so a decoded input has passed only those four checks.
 */
#include "delivery/plan.h"

#include <algorithm>

#include "delivery/strict.h"
#include "delivery/validate.h"

namespace morvak::delivery {

Result<CompileInput> DecodeCompileInput(std::string_view data) {
  // Sized before parsing, so oversized text never reaches the reader; exactly
  // kMaxCompileInputBytes still passes.
  if (data.empty() || static_cast<std::int64_t>(data.size()) > kMaxCompileInputBytes) {
    return Failf("compile input is empty or exceeds %d bytes", kMaxCompileInputBytes);
  }
  CompileInput input;
  if (auto s = strictUnmarshalJSON(data, &input); !s) return Failf("decoding compile input: %w", s.error());
  if (input.apiVersion != "morvak/v1alpha2") {
    return Failf("compile input apiVersion %q is unsupported", input.apiVersion);
  }
  if (input.kind != "CompileInput") return Failf("compile input kind %q is unsupported", input.kind);
  return input;
}

json::List<Change> canonicalChanges(const json::List<Change>& changes) {
  json::List<Change> out(static_cast<const std::vector<Change>&>(changes));
  // Sorts the copy, leaving the caller's list as it was. std::sort is not stable, so changes that
  // share a path have no fixed order.
  std::sort(out.begin(), out.end(), [](const Change& a, const Change& b) { return a.path < b.path; });
  return out;
}

// Placeholders until the input and plan rules are written.
Status validateInput(const Limits&, const CompileInput&) { return {}; }
Status validateCatalogBounds(const Limits&, std::string_view, const Catalog&) { return {}; }
Status validateSubject(const Subject&) { return {}; }
Status validateChange(std::string_view, const Change&) { return {}; }
Status validatePlanStage(const std::set<std::string, std::less<>>&, const PlanStage&) { return {}; }
Status Plan::validateRecord() const { return {}; }

}  // namespace morvak::delivery
