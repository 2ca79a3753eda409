/*
 * Works out what each projection file of the head catalog should contain and produces a patch for
 * the files that differ. The content comes from the component's proposal, else its prior cursor,
 * else its initial value, and is compared with the head file supplied in the input. When nothing
 * differs the result is empty, and limits and digests are not reached. Otherwise the writes are
 * sorted, bounded and checked for overlap, then put in a patch named by its digest. A second
 * digest, the cycle, ties the patch to its inputs, so that a different patch for an already
 * materialized cycle is refused.
 */
#include <algorithm>
#include <map>
#include <set>

#include "delivery/compiler/compile_util.h"
#include "delivery/compiler/compiler.h"
#include "delivery/compiler/derive_internal.h"
#include "delivery/json/canonical.h"

namespace morvak::delivery {
namespace {

// A patch is at most this many canonical bytes.
constexpr std::int64_t kMaxWritebackPatchBytes = 1048576;

// Everything a patch is derived from except the projection files, so that
// applying a patch leaves the cycle of the amended pull request unchanged.
struct writebackCycle {
  std::string baseCommit;
  std::string baseTree;
  json::List<Change> changes;
  std::string baseCatalog;
  std::string headCatalog;
  std::string priorState;
  std::string policy;
  std::string engine;

  // These names and values are what gets digested, so adding, renaming or dropping a member
  // changes every cycle identity.
  MORVAK_JSON(writebackCycle, baseCommit, baseTree, changes, baseCatalog, headCatalog, priorState, policy, engine)
};

}  // namespace

Result<DerivedWriteback> Compiler::deriveWriteback(const CompileInput& input, const Catalog& base, const Catalog& head,
                                                   const json::List<CoordinateProposal>& proposals) const {
  const CompileInputSpec& in = input.spec;
  // The lookup tables hold views and pointers into the arguments, which must stay unmodified while
  // they are in use. For a repeated path or component, emplace keeps the first entry.
  std::map<std::string_view, const FileState*, std::less<>> files;
  for (const auto& f : in.files) files.emplace(f.path, &f);
  std::set<std::string_view, std::less<>> changed;
  for (const auto& c : in.changes) changed.insert(c.path);
  std::map<std::string_view, const CoordinateProposal*, std::less<>> proposalOf;
  for (const auto& p : proposals) proposalOf.emplace(p.component, &p);
  // A later cursor of one component replaces an earlier one.
  std::map<std::string_view, std::string_view, std::less<>> cursorOf;
  for (const auto& c : in.prior.spec.coordinates) cursorOf.insert_or_assign(c.component, c.value);
  std::set<std::string_view, std::less<>> baseComponents;
  for (const auto& c : base.spec.components) baseComponents.insert(c.id);

  std::set<std::string_view, std::less<>> declared;
  std::vector<WritebackFile> writes;
  for (const auto& c : head.spec.components) {
    if (!c.projection) continue;
    const ProjectionSpec& projection = *c.projection;
    // Recorded even if the file turns out to need no write, since the check after the loop is
    // about declared paths.
    declared.insert(projection.path);
    const auto file = files.find(projection.path);
    if (file == files.end()) return Failf("projection %q has no exact head file", projection.path);
    const FileState& f = *file->second;
    if (f.mode != projection.mode) {
      return Failf("projection %q mode %s differs from declared %s", projection.path, f.mode, projection.mode);
    }
    std::string content;
    if (const auto proposal = proposalOf.find(c.id); proposal != proposalOf.end()) {
      // A proposal wins over the cursor and skips the hand-edit check below: whatever the file
      // holds is replaced. A proposal to 1.5.0 gives "1.5.0\n".
      content = proposal->second->to + "\n";
    } else {
      if (const auto cursor = cursorOf.find(c.id); cursor != cursorOf.end()) {
        content = std::string(cursor->second) + "\n";
      } else if (baseComponents.contains(c.id)) {
        // Only a component absent from the base catalog may start from its initial value.
        return Failf("existing component %q has no prior coordinate cursor", c.id);
      } else {
        content = c.initial + "\n";
      }
      // A pull request may change a projection file only to its projected
      // state.
      if (changed.contains(projection.path) && f.content != content) {
        return Failf("projection-only change %q contains %q, want projected state %q", projection.path, f.content,
                     content);
      }
    }
    if (content != f.content) {
      // Braced initializers are evaluated left to right, so the digest of content is taken before
      // content is moved from.
      writes.push_back(
          {projection.path, f.mode, f.blob, contentDigest(f.content), contentDigest(content), std::move(content)});
    }
  }
  // Runs before the early return, so a stray file is refused even when nothing needs writing.
  for (const auto& [path, file] : files) {
    if (!declared.contains(path)) return Failf("exact head file %q is not a declared head projection", path);
  }
  if (writes.empty()) return DerivedWriteback{};

  const std::int64_t limit = policy.spec.limits.maxWriteback;
  if (static_cast<std::int64_t>(writes.size()) > limit) {
    return Failf("writeback has %d files, limit %d", writes.size(), limit);
  }
  // Makes the patch, and so its identity, independent of catalog order.
  std::sort(writes.begin(), writes.end(), [](const WritebackFile& a, const WritebackFile& b) { return a.path < b.path; });
  // All pairs are compared because overlapping paths need not be neighbours after sorting: "a-b"
  // falls between "a" and "a/b".
  for (std::size_t i = 0; i < writes.size(); ++i) {
    for (std::size_t j = i + 1; j < writes.size(); ++j) {
      if (pathsOverlap(writes[i].path, writes[j].path)) {
        return Failf("writeback paths %q and %q overlap", writes[i].path, writes[j].path);
      }
    }
  }

  MORVAK_ASSIGN_OR_RETURN(CanonicalDigest baseDigest, canonicalDigest(base));
  MORVAK_ASSIGN_OR_RETURN(CanonicalDigest headDigest, canonicalDigest(head));
  MORVAK_ASSIGN_OR_RETURN(CanonicalDigest priorDigest, canonicalDigest(canonicalStateProjection(in.prior)));
  writebackCycle cycle;
  cycle.baseCommit = in.subject.baseCommit;
  cycle.baseTree = in.subject.baseTree;
  // Taken from both catalogs, so a path that only the base still projects is left out as well.
  const auto projections = catalogProjectionPaths(base, head);
  cycle.changes = json::List<Change>::Empty();
  for (auto& c : canonicalChanges(in.changes)) {
    if (!projections.contains(c.path)) cycle.changes.push_back(std::move(c));
  }
  cycle.baseCatalog = std::move(baseDigest.identity);
  cycle.headCatalog = std::move(headDigest.identity);
  cycle.priorState = std::move(priorDigest.identity);
  cycle.policy = policyID;
  cycle.engine = engine;
  auto cycleDigest = canonicalDigest(cycle);
  if (!cycleDigest) return Failf("identifying writeback cycle: %w", cycleDigest.error());

  WritebackPatch patch;
  patch.apiVersion = kSchemaVersion;
  patch.kind = WritebackPatch::kKind;
  patch.spec.cycle = std::move(cycleDigest->identity);
  // Part of the patch but not of the cycle: a new head commit with writes left over gives the same
  // cycle and another patch identity.
  patch.spec.expectedHead = in.subject.headCommit;
  patch.spec.renderer = WritebackPatch::kRenderer;
  patch.spec.writes = json::List<WritebackFile>(std::move(writes));
  // Bounded before it is identified.
  if (auto size = canonicalJSONSize(patch, kMaxWritebackPatchBytes); !size) {
    return Failf("writeback patch exceeds its semantic record bound: %w", size.error());
  }
  auto identity = canonicalDigest(patch);
  if (!identity) return Failf("identifying writeback patch: %w", identity.error());

  // Passes when nothing was materialized, when another cycle was, or when this very patch is
  // derived again.
  if (in.materialization && in.materialization->cycle == patch.spec.cycle &&
      in.materialization->patch != identity->identity) {
    // The same cycle gives the same writes: these files were not committed
    // as the first patch wrote them.
    std::string paths;
    for (const WritebackFile& w : patch.spec.writes) paths += Sprintf(paths.empty() ? "%q" : ", %q", w.path);
    const bool one = patch.spec.writes.size() == 1;
    return Failf(
        "head %s %s still %s from the plan's writes: materialization cycle %s already produced patch %s; refusing "
        "non-convergent second patch %s",
        one ? "file" : "files", paths, one ? "differs" : "differ", patch.spec.cycle, in.materialization->patch,
        identity->identity);
  }
  return DerivedWriteback{std::move(patch), std::move(identity->identity)};
}

}  // namespace morvak::delivery
