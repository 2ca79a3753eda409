/*
 * Instantiates the JSON code that the header declares extern, nested types included, so both lists
 * must name the same types.
 */
#include "observer/answers.h"

MORVAK_JSON_INSTANTIATE(morvak::observer::PullHeadRef, morvak::observer::PullAnswer, morvak::observer::BranchCommit,
                        morvak::observer::BranchAnswer, morvak::observer::StatusAnswer,
                        morvak::observer::ManifestAnswer, morvak::observer::TokenAnswer)
