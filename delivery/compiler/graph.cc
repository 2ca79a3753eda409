/*
 * Finds the dependency cycles among a catalog's components and requires each to be covered by
 * exactly one selected bootstrap group. The first function groups components that reach each
 * other; the validation then matches those groups against policy in both directions, so neither an
 * uncovered cycle nor a group without a cycle is accepted.
 */
#include "delivery/compiler/graph.h"

#include <algorithm>
#include <cstddef>
#include <map>

#include "delivery/compiler/compile_util.h"
#include "delivery/compiler/compiler.h"

namespace morvak::delivery {

// Roots and successors are taken in id order, so the result does not depend on the order of the
// dependencies. A component comes after those it depends on: a -> b gives {b}, then {a}. Members
// are left in stack order, so callers sort them if they need to.
std::vector<std::vector<std::string>> stronglyConnectedComponents(const ComponentMap& components,
                                                                  const json::List<DependencySpec>& dependencies) {
  // Nodes are numbered in ascending id order, so sorting successor numbers
  // sorts them bytewise by id.
  std::vector<std::string> ids;
  ids.reserve(components.size());
  std::map<std::string_view, std::size_t, std::less<>> number;
  for (const auto& [id, component] : components) {
    number.emplace(id, ids.size());
    ids.push_back(id);
  }
  const std::size_t n = ids.size();
  std::vector<std::vector<std::size_t>> successors(n);
  for (const auto& d : dependencies) {
    const auto from = number.find(d.from);
    const auto to = number.find(d.to);
    if (from == number.end() || to == number.end()) continue;  // not a node of this graph
    successors[from->second].push_back(to->second);
  }
  for (auto& list : successors) std::sort(list.begin(), list.end());

  // Visit numbers start at 1, which leaves 0 to mean not visited yet.
  std::vector<std::size_t> visit(n, 0), low(n, 0);
  std::vector<bool> onStack(n, false);
  std::vector<std::size_t> stack;
  std::size_t counter = 0;
  std::vector<std::vector<std::string>> result;

  // The recursion of Tarjan's algorithm unrolled onto a stack of frames, so
  // a long chain cannot exhaust the thread's stack.
  struct Frame {
    std::size_t node;
    std::size_t next;  // the next successor to look at
  };
  std::vector<Frame> frames;
  const auto enter = [&](std::size_t v) {
    ++counter;
    visit[v] = low[v] = counter;
    stack.push_back(v);
    onStack[v] = true;
    frames.push_back({v, 0});
  };
  for (std::size_t root = 0; root < n; ++root) {
    if (visit[root] != 0) continue;
    enter(root);
    while (!frames.empty()) {
      const std::size_t v = frames.back().node;
      if (frames.back().next < successors[v].size()) {
        // The index advances before enter() runs, because enter() pushes a frame and may move the
        // vector's storage.
        const std::size_t w = successors[v][frames.back().next++];
        if (visit[w] == 0) {
          enter(w);
        } else if (onStack[w] && visit[w] < low[v]) {
          // Only nodes still on the stack count; one that has left it belongs to a finished
          // component and must not lower this value.
          low[v] = visit[w];
        }
        continue;
      }
      // v is the first visited node of its component, and everything above it on the stack belongs
      // to it. For a -> b -> a, b gets low 1 and waits, then a closes both.
      if (low[v] == visit[v]) {
        std::vector<std::string> component;
        for (;;) {
          const std::size_t w = stack.back();
          stack.pop_back();
          onStack[w] = false;
          component.push_back(ids[w]);
          if (w == v) break;
        }
        result.push_back(std::move(component));
      }
      frames.pop_back();
      if (!frames.empty()) {
        // This is the step that follows the recursive call in the usual form: the parent takes
        // over the child's low value.
        const std::size_t parent = frames.back().node;
        if (low[v] < low[parent]) low[parent] = low[v];
      }
    }
  }
  return result;
}

Status Compiler::validateBootstrapCycles(const Catalog& catalog) const {
  const ComponentMap components = catalogComponents(catalog);
  std::map<std::string, std::string, std::less<>> groupOf;  // member -> selected group
  std::map<std::string, const BootstrapGroupPolicy*, std::less<>> selected;
  for (const auto& g : catalog.spec.bootstrapGroups) {
    const auto policyGroup = bootstrapGroups.find(g);
    if (policyGroup == bootstrapGroups.end()) return Failf("catalog selects inactive bootstrap group %q", g);
    for (const auto& m : policyGroup->second.members) {
      if (!components.contains(m)) return Failf("bootstrap group %q names missing component %q", g, m);
      // A group selected twice, or a member repeated within one, also ends here, with the same
      // group named twice.
      if (const auto earlier = groupOf.find(m); earlier != groupOf.end()) {
        return Failf("bootstrap groups %q and %q overlap at %q", earlier->second, g, m);
      }
      groupOf.emplace(m, g);
    }
    selected.emplace(g, &policyGroup->second);
  }

  std::set<std::string, std::less<>> collapsed;
  for (auto& members : stronglyConnectedComponents(components, catalog.spec.dependencies)) {
    // A single component is not treated as a cycle, even if it depends on itself.
    if (members.size() < 2) continue;
    std::sort(members.begin(), members.end());
    // Any member would do for the lookup, since a component has at most one group and the full
    // sets are compared next. A cycle {a, b} does not match a group {a, b, c}.
    const auto owner = groupOf.find(members.front());
    const BootstrapGroupPolicy* group = owner == groupOf.end() ? nullptr : selected.at(owner->second);
    if (group == nullptr || !equalStringSets(group->members, members)) {
      return Failf("component dependency cycle %v has no exact active bootstrap group", members);
    }
    collapsed.insert(group->id);
  }
  // Catches the opposite case: a group {a, b} is refused when a depends on b but b does not depend
  // on a.
  for (const auto& [id, group] : selected) {
    if (!collapsed.contains(id)) return Failf("bootstrap group %q does not collapse one exact dependency cycle", id);
  }
  return {};
}

}  // namespace morvak::delivery
