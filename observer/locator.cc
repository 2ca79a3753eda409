/*
 * Decides which locators may become part of a request path, escapes their segments and fetches an
 * answer of bounded size. The checks depend on their arguments alone and report only true or
 * false, which leaves the error text to the caller. fetchAnswer does the network work: it sets the
 * body cap, then judges transport, body and size in that order, and leaves the status to its
 * caller.
 */
#include "observer/locator.h"

#include "platform/format.h"
#include "platform/sha256.h"

namespace morvak::observer {

const std::set<std::string, std::less<>>& commitStates() {
  static const std::set<std::string, std::less<>> states{"pending", "success", "error", "failure", "warning"};
  return states;
}

bool validPathSegment(std::string_view s) {
  // escapePathSegment keeps dots as they are, so "." and ".." have to be stopped here; in a URL
  // they can mean a step within the path.
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos;
}

bool splitOwnerRepo(std::string_view locator, std::string& owner, std::string& repo) {
  owner.clear();
  repo.clear();
  // Splitting at the first slash is enough: in "a/b/c" the rest is "b/c", which validPathSegment
  // refuses for its slash.
  const std::size_t slash = locator.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view o = locator.substr(0, slash);
  const std::string_view r = locator.substr(slash + 1);
  if (!validPathSegment(o) || !validPathSegment(r)) return false;
  owner.assign(o);
  repo.assign(r);
  return true;
}

bool validBranchName(std::string_view name) {
  return !name.empty() && name != "." && name.find("..") == std::string_view::npos && name.front() != '/' &&
         name.back() != '/' && name.find("//") == std::string_view::npos;
}

bool fullCommit(std::string_view id) {
  if (id.size() != 40) return false;
  bool zero = true;
  for (const char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    zero = zero && c == '0';
  }
  return !zero;
}

bool validOCIRepository(std::string_view name) {
  while (true) {
    const std::size_t slash = name.find('/');
    // Without a further slash, substr takes the whole rest. "a/" leaves an empty rest and fails
    // here, as does the empty middle of "a//b".
    if (!validPathSegment(name.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

bool validOCITag(std::string_view tag) {
  if (tag.empty() || tag.size() > 128) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    const char c = tag[i];
    const bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    const bool inner = (c == '.' || c == '-') && i > 0;
    if (!word && !inner) return false;
  }
  return true;
}

std::string escapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    // char may be signed, and a negative value would give a bad index into kHex. As unsigned, the
    // byte 0xC3 splits into 12 and 3 and is written "%C3".
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+:=@").find(ch) != std::string_view::npos;
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string sha256Hex(std::string_view data) { return Sha256Hex(data); }

Result<http::Response> fetchAnswer(http::Client& client, const Context& ctx, http::Request request,
                                   const std::string& path) {
  request.body_cap = kAnswerReadCap;
  auto response = client.Get(ctx, request);
  if (!response) return Failf("requesting %s: %w", path, response.error());
  if (response->body_error) return Failf("reading the answer for %s: %w", path, *response->body_error);
  // A longer body is cut at 1048577 bytes by the cap and so still fails this comparison, while
  // exactly 1048576 passes.
  if (response->body.size() > kMaxAnswerBytes) {
    return Failf("the answer for %s exceeds %d bytes", path, kMaxAnswerBytes);
  }
  return response;
}

}  // namespace morvak::observer
