// The answer shapes the observers read: the members of a forge's or a
// registry's JSON answer that a read looks at, every other member ignored.
// Every read goes through readAnswer, which takes only a shape of
// AnswerShapes, so that list is complete and code that must treat every
// shape alike (the lenient reader's fuzz target) walks it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "delivery/json/describe.h"
#include "delivery/json/lenient.h"
#include "platform/error.h"

namespace morvak::observer {

// A Forgejo or Gitea pull request: its head commit.
struct PullHeadRef {
  std::string sha;
  MORVAK_JSON(PullHeadRef, sha)
};
struct PullAnswer {
  PullHeadRef head;
  MORVAK_JSON(PullAnswer, head)
};
// A branch: its name and head commit.
struct BranchCommit {
  std::string id;
  MORVAK_JSON(BranchCommit, id)
};
struct BranchAnswer {
  std::string name;
  BranchCommit commit;
  MORVAK_JSON(BranchAnswer, name, commit)
};
// A commit's combined status.
struct StatusAnswer {
  std::string state;
  MORVAK_JSON(StatusAnswer, state)
};
// An OCI manifest, read only to see that it is one.
struct ManifestAnswer {
  std::int64_t schemaVersion = 0;
  std::string mediaType;
  MORVAK_JSON(ManifestAnswer, schemaVersion, mediaType)
};
// A registry's token answer, under either of its two names.
struct TokenAnswer {
  std::string token;
  std::string access_token;
  MORVAK_JSON(TokenAnswer, token, access_token)
};

using AnswerShapes = std::tuple<PullAnswer, BranchAnswer, StatusAnswer, ManifestAnswer, TokenAnswer>;

template <class T, class Shapes = AnswerShapes>
inline constexpr bool kIsAnswerShape = false;
template <class T, class... Shapes>
inline constexpr bool kIsAnswerShape<T, std::tuple<Shapes...>> = (std::is_same_v<T, Shapes> || ...);

// The lenient read of an answer into its shape.
template <class Answer>
  requires kIsAnswerShape<Answer>
Status readAnswer(std::string_view bytes, Answer* answer) {
  return delivery::lenientUnmarshalJSON(bytes, answer);
}

}  // namespace morvak::observer

MORVAK_JSON_EXTERN(morvak::observer::PullHeadRef, morvak::observer::PullAnswer, morvak::observer::BranchCommit,
                   morvak::observer::BranchAnswer, morvak::observer::StatusAnswer, morvak::observer::ManifestAnswer,
                   morvak::observer::TokenAnswer)
