// The facts `observation observe` reads, each written once: its check word,
// the observer interface and operation that read it (observer/vcs.h,
// observer/registry.h; the command line binds them), the value type of the
// fact and the segment of the resource its observation names
// (<kind>/<owner>/<repo>/<segment>/<locator>). The command's dispatch, its
// usage and help lines and the reference of the documents all read this
// table.
#pragma once

#include <string_view>

#include "delivery/records/literals.h"

namespace morvak::delivery {

// X(word, interface, operation, value type (delivery/records/literals.h),
// segment), in the order the command's messages list the words.
#define MORVAK_OBSERVER_CHECKS(X)                                     \
  X("pull-head", VCS, PullHead, kTypeGitObject, "pull")               \
  X("branch-head", VCS, BranchHead, kTypeGitObject, "branch")         \
  X("commit-status", VCS, CommitStatus, kTypeString, "commit")         \
  X("manifest-digest", Registry, ManifestDigest, kTypeDigest, "tag")

struct ObserverCheck {
  std::string_view word;
  std::string_view valueType;
  std::string_view segment;
};

#define MORVAK_OBSERVER_CHECK_ROW_(word, interface, operation, type, segment) {word, type, segment},
inline constexpr ObserverCheck kObserverChecks[] = {MORVAK_OBSERVER_CHECKS(MORVAK_OBSERVER_CHECK_ROW_)};
#undef MORVAK_OBSERVER_CHECK_ROW_

// The row of word, or null for a word that names no check.
constexpr const ObserverCheck* findObserverCheck(std::string_view word) {
  for (const ObserverCheck& c : kObserverChecks) {
    if (c.word == word) return &c;
  }
  return nullptr;
}

}  // namespace morvak::delivery
