// What both observers share: the result of a read, the locator rules every
// read applies before it makes a request, path-segment escaping, the closed
// commit-state set and the evidence digest.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http.h"

namespace morvak::observer {

// The result of a successful read: the observed value and the evidence
// digest of the exact answer bytes it was read from. A failed read is an
// error and carries neither.
struct Observed {
  std::string value;
  std::string evidence;
};

// No answer is accepted beyond this many bytes; bodies are read through a
// cap one byte larger, so that an oversized answer shows itself.
inline constexpr std::size_t kMaxAnswerBytes = 1048576;
inline constexpr std::size_t kAnswerReadCap = kMaxAnswerBytes + 1;

// Sends request through the answer cap and returns the answer whole, whatever
// its status (the size is judged first): "requesting <path>: <cause>",
// "reading the answer for <path>: <cause>" or "the answer for <path> exceeds
// 1048576 bytes" otherwise.
Result<http::Response> fetchAnswer(http::Client& client, const Context& ctx, http::Request request,
                                   const std::string& path);

// The five commit states, compared byte for byte; built once, only read.
const std::set<std::string, std::less<>>& commitStates();

// Non-empty, neither "." nor "..", no "/"; every other byte is allowed.
bool validPathSegment(std::string_view s);
// Exactly one "/" between two valid path segments; owner and repo are set
// only on success (else both empty).
bool splitOwnerRepo(std::string_view locator, std::string& owner, std::string& repo);
// Non-empty, not ".", no "..", no leading or trailing "/", no "//".
bool validBranchName(std::string_view name);
// 40 lowercase hexadecimal characters, not all "0".
bool fullCommit(std::string_view id);
// "/"-separated valid path segments; no rule on characters or length.
bool validOCIRepository(std::string_view name);
// 1 to 128 of A-Z a-z 0-9 "_" "." "-", not beginning with "." or "-".
bool validOCITag(std::string_view tag);

// Keeps A-Z a-z 0-9 and "-_.~$&+:=@", writes every other byte as "%XX"
// (upper-case hexadecimal), so "/" becomes "%2F".
std::string escapePathSegment(std::string_view s);

// The 64 lowercase hexadecimal characters of the SHA-256 of data.
std::string sha256Hex(std::string_view data);

}  // namespace morvak::observer
