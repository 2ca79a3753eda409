/*
 * Holds the text and number rules that records are checked against. File-local predicates do the
 * plain tests, and the validate functions turn a failure into a message built from the caller's
 * label. Compound forms are cut up first and their parts passed on: a stage reference becomes two
 * identifiers, an executor digest drops its prefix and goes to validateDigest, and a registry
 * repository loses its host port before its segments are checked. No state is kept between calls.
 * The split functions return views into the caller's text, so the results must not outlive it.
 */
#include "delivery/records/validate.h"

#include <algorithm>

#include "delivery/records/limits.h"
#include "platform/unicode.h"

namespace morvak::delivery {
namespace {

// Explicit ASCII ranges keep the answer independent of the locale, and a byte of a multi-byte
// character falls outside them.
bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool isAsciiAlnum(char c) { return isLowerAlnum(c) || (c >= 'A' && c <= 'Z'); }

// An empty segment comes from a doubled, leading or trailing separator, so refusing it covers all
// three.
bool isUnsafeSegment(std::string_view segment) { return segment.empty() || segment == "." || segment == ".."; }

// Segments between "/" separators, empty ones kept.
std::vector<std::string_view> splitSlash(std::string_view value) {
  // "a//b" gives "a", "" and "b", and empty input gives one empty segment, so the result has at
  // least one entry.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = value.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(value.substr(start));
      return parts;
    }
    parts.push_back(value.substr(start, slash - start));
    start = slash + 1;
  }
}

// True for empty text, as all_of is; isObjectName rules that out by testing the width first.
bool isLowerHex(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool allZeros(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return c == '0'; });
}

// A full lowercase hex object name of the given width that is not all zeros.
bool isObjectName(std::string_view value, std::size_t width) {
  return value.size() == width && !allZeros(value) && isLowerHex(value);
}

// The last character of well-formed UTF-8 text (not empty).
char32_t lastCharacter(std::string_view value) {
  // Steps back over continuation bytes to the lead byte. For the bytes C3 A9 it starts at A9, sees
  // a continuation and moves to C3. Empty text would wrap the index, so the caller tests for it
  // first.
  std::size_t i = value.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(value[i]) & 0xC0) == 0x80) --i;
  return unicode::Decode(value, i).cp;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Counts digits by dividing: 443 becomes 44, then 4, which makes three digits.
constexpr std::size_t decimalDigits(int n) {
  std::size_t digits = 1;
  for (; n >= 10; n /= 10) ++digits;
  return digits;
}

// The ":" and a TCP port (1 to kMaxRegistryPort, in as many digits) that end the
// first segment of a registry repository when that segment names a host
// (it holds a "." or is localhost), as in registry.acme.test:5000/acme/worker;
// empty otherwise.
std::string_view registryPort(std::string_view value) {
  const std::size_t slash = value.find('/');
  if (slash == std::string_view::npos) return {};
  const std::string_view first = value.substr(0, slash);
  const std::size_t colon = first.find(':');
  if (colon == std::string_view::npos) return {};
  const std::string_view host = first.substr(0, colon);
  const std::string_view digits = first.substr(colon + 1);
  // Capping the length before the conversion below keeps the sum from overflowing on a long run of
  // digits.
  if (digits.empty() || digits.size() > decimalDigits(kMaxRegistryPort) ||
      !std::all_of(digits.begin(), digits.end(), isDigit)) {
    return {};
  }
  int number = 0;
  // "5000" builds up as 5, 50, 500, 5000.
  for (char c : digits) number = number * 10 + (c - '0');
  if (number < 1 || number > kMaxRegistryPort) return {};
  // In team:5000/app the first segment has no "." and is not localhost, so no port is found; the
  // ":" stays in the text and validateArtifactReference refuses it.
  if (host != "localhost" && host.find('.') == std::string_view::npos) return {};
  // The view starts at the colon and still points into value, which the caller relies on to work
  // out its offset.
  return first.substr(colon);
}

// Needs two digits at the given place, so isObservedAt calls it after its digit test; "07" gives
// 7.
int twoDigits(std::string_view value, std::size_t at) { return (value[at] - '0') * 10 + (value[at + 1] - '0'); }

bool isObservedAt(std::string_view value) {
  // The exact length comes first because the tests below index fixed positions up to 19.
  if (value.size() != 20) return false;
  if (value[4] != '-' || value[7] != '-' || value[10] != 'T' || value[13] != ':' || value[16] != ':' || value[19] != 'Z') {
    return false;
  }
  for (std::size_t at : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (!isDigit(value[at])) return false;
  }
  // Digits are proven by now, so no field can be negative, and hour, minute and second need just
  // an upper bound.
  const int month = twoDigits(value, 5);
  const int day = twoDigits(value, 8);
  const int hour = twoDigits(value, 11);
  const int minute = twoDigits(value, 14);
  const int second = twoDigits(value, 17);
  // Day against month length is deliberately not checked; second 60 is a
  // leap second.
  return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 && minute <= 59 && second <= 60;
}

}  // namespace

std::unexpected<Error> refuseUnsupported(std::string_view subject, std::string_view value, std::span<const std::string_view> accepted) {
  return Failf("%s %q is unsupported%s", subject, value, AcceptedWords(accepted));
}

// Wraps a single accepted word as a span of one, pointing at the parameter, so that both forms
// share one message.
std::unexpected<Error> refuseUnsupported(std::string_view subject, std::string_view value, std::string_view accepted) {
  return refuseUnsupported(subject, value, std::span<const std::string_view>(&accepted, 1));
}

// Accepts "ci.x" and "a-b2"; refuses "a--b" at the second separator and "a-" at the end. Upper
// case, "_" and "/" are refused too, which callers use to rule out extra slashes.
bool isIdentifier(std::string_view value) {
  // Must precede front(), which is undefined on empty text.
  if (value.empty() || value.size() > kMaxIdentifierBytes) return false;
  if (value.front() < 'a' || value.front() > 'z') return false;
  // After the first letter: alphanumerics, with single "." or "-" separators
  // each followed by at least one alphanumeric.
  bool afterSeparator = false;
  for (std::size_t i = 1; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '.' || c == '-') {
      if (afterSeparator) return false;
      afterSeparator = true;
    } else if (isLowerAlnum(c)) {
      afterSeparator = false;
    } else {
      return false;
    }
  }
  // A separator still pending at the end means that nothing followed it.
  return !afterSeparator;
}

Status validateIdentifier(std::string_view label, std::string_view value) {
  if (!isIdentifier(value)) return Failf("%s %q is not a canonical identifier", label, value);
  return {};
}

Status validateCoordinate(std::string_view label, std::string_view value) {
  // The order of the chain matters: Decode at 0 and lastCharacter need text that is not empty, and
  // lastCharacter also needs valid UTF-8. The explicit length 4 is required because the literal
  // starts with a NUL, which would otherwise end it at once.
  const bool ok = !value.empty() && value.size() <= kMaxCoordinateBytes && unicode::ValidUtf8(value) &&
                  !unicode::IsWhiteSpace(unicode::Decode(value, 0).cp) &&
                  !unicode::IsWhiteSpace(lastCharacter(value)) &&
                  value.find_first_of(std::string_view("\0\r\n\t", 4)) == std::string_view::npos;
  if (!ok) return Failf("%s %q is not a canonical coordinate", label, value);
  return {};
}

Status validateRepositoryPath(std::string_view label, std::string_view value) {
  // The first half of the check: length, encoding, backslash, NUL and outer slashes. Portable
  // characters are tested later under a message of their own.
  bool canonical = !value.empty() && value.size() <= kMaxRepositoryPathBytes && unicode::ValidUtf8(value) &&
                   value.find('\\') == std::string_view::npos && value.find('\0') == std::string_view::npos &&
                   value.front() != '/' && value.back() != '/';
  if (canonical) {
    // Walked in place: paths are checked by the thousand in a policy.
    std::size_t start = 0;
    for (;;) {
      const std::size_t slash = value.find('/', start);
      // With no further slash the count is npos, so substr takes the rest. In "a/../b" the second
      // segment is ".." and the walk stops there.
      if (isUnsafeSegment(value.substr(start, slash == std::string_view::npos ? slash : slash - start))) {
        canonical = false;
        break;
      }
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  if (!canonical) return Failf("%s %q is not a canonical repository path", label, value);
  // The text is valid UTF-8 here, so any byte above 0x7F belongs to a
  // non-ASCII character, which is not portable.
  for (char c : value) {
    if (!isAsciiAlnum(c) && kPathPunctuation.find(c) == std::string_view::npos) {
      return Failf("%s %q contains a non-portable character", label, value);
    }
  }
  return {};
}

Status validateGitObject(std::string_view label, std::string_view value) {
  if (!isObjectName(value, kGitObjectHexDigits)) {
    return Failf("%s %q is not a full nonzero lowercase Git object ID", label, value);
  }
  return {};
}

// Takes bare hex without a prefix; validateExecutorDigest strips its prefix before calling here.
Status validateDigest(std::string_view label, std::string_view value) {
  if (!isObjectName(value, kDigestHexDigits)) {
    return Failf("%s %q is not a full nonzero lowercase SHA-256 digest", label, value);
  }
  return {};
}

// Recognises the full-width all-zero value that validateDigest refuses, so a caller can tell it
// from other malformed text.
bool isZeroDigest(std::string_view value) { return value.size() == kDigestHexDigits && allZeros(value); }

// The word "none" is the one way to state absence; an empty string goes on to validateDigest and
// fails on width.
Status validateOptionalDigest(std::string_view label, std::string_view value) {
  if (value == "none") return {};
  return validateDigest(label, value);
}

Status validateExecutorDigest(std::string_view label, std::string_view value) {
  // A wrong prefix or total length fails here. Upper-case hex of the right length gets through and
  // is refused by validateDigest, whose message then quotes just the hex part.
  if (value.size() != kExecutorDigestPrefix.size() + kDigestHexDigits || !value.starts_with(kExecutorDigestPrefix)) {
    return Failf("%s %q is not an immutable SHA-256 digest", label, value);
  }
  return validateDigest(label, value.substr(kExecutorDigestPrefix.size()));
}

// Cuts at the first slash, so "a/b/c" gives "a" and "b/c"; validateStageReference then refuses the
// second part, because an identifier cannot hold a slash.
std::optional<StageReferenceParts> splitStageReference(std::string_view value) {
  const std::size_t slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return StageReferenceParts{value.substr(0, slash), value.substr(slash + 1)};
}

Status validateStageReference(std::string_view label, std::string_view value) {
  const auto parts = splitStageReference(value);
  if (!parts) return Failf("%s %q is not <component>/<stage>", label, value);
  // The label grows by a word to tell the halves apart, as in slot.stage component.
  MORVAK_TRY(validateIdentifier(Sprintf("%s component", label), parts->component));
  return validateIdentifier(Sprintf("%s stage", label), parts->stage);
}

// Both "/" and ":" separate, so "repo:team/app" gives "repo", "team" and "app".
std::vector<std::string_view> splitResource(std::string_view value) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (;;) {
    const std::size_t cut = value.find_first_of("/:", start);
    if (cut == std::string_view::npos) {
      segments.push_back(value.substr(start));
      return segments;
    }
    segments.push_back(value.substr(start, cut - start));
    start = cut + 1;
  }
}

Status validateResource(std::string_view label, std::string_view value) {
  // Outer slashes are refused here, but an outer ":" is not; it leaves an empty segment that the
  // segment loop below refuses.
  if (value.empty() || value.size() > kMaxResourceBytes || value.front() == '/' || value.back() == '/') {
    return Failf("%s %q is not a bounded resource identifier", label, value);
  }
  // Every allowed character is ASCII, so a byte test decides each character.
  for (char c : value) {
    if (!isAsciiAlnum(c) && kResourcePunctuation.find(c) == std::string_view::npos) {
      return Failf("%s %q is not a bounded resource identifier", label, value);
    }
  }
  for (std::string_view segment : splitResource(value)) {
    if (isUnsafeSegment(segment)) return Failf("%s %q contains an unsafe segment", label, value);
  }
  return {};
}

Status validateRepositoryName(std::string_view label, std::string_view value) {
  const auto parts = splitSlash(value);
  // The count settles the slashes: "a" gives one part and "a/b/c" three. "a/" gives two, and its
  // empty name then fails isIdentifier.
  if (parts.size() != 2) return Failf("%s %q is not <owner>/<name>", label, value);
  // An identifier is lower case by construction, so this also covers the
  // lower-case rule.
  for (std::string_view part : parts) {
    if (!isIdentifier(part)) return Failf("%s %q is not canonical lowercase <owner>/<name>", label, value);
  }
  return {};
}

Status validateArtifactReference(std::string_view label, std::string_view value) {
  // A registry's port belongs to the registry; every other ":" is a tag's.
  const std::string_view port = registryPort(value);
  // Declared outside the block because checked may view it until the function returns.
  std::string unported;
  std::string_view checked = value;
  if (!port.empty()) {
    // Both views share one buffer, so the pointer difference is the offset of the port. For
    // registry.acme.test:5000/acme/worker it is 18, and joining the two sides gives
    // registry.acme.test/acme/worker.
    const std::size_t at = static_cast<std::size_t>(port.data() - value.data());
    unported = std::string(value.substr(0, at)) + std::string(value.substr(at + port.size()));
    checked = unported;
  }
  // The length limit applies to the full value, port included, while the other tests use the text
  // without it. A ":" or "@" still present there, as in acme/worker:1.2, is refused.
  if (value.empty() || value.size() > kMaxArtifactReferenceBytes ||
      checked.find_first_of(":@") != std::string_view::npos || checked.find('/') == std::string_view::npos ||
      checked.front() == '/' || checked.back() == '/') {
    return Failf("%s %q is not a tagless registry repository", label, value);
  }
  for (std::string_view segment : splitSlash(checked)) {
    if (isUnsafeSegment(segment)) return Failf("%s %q contains an unsafe segment", label, value);
  }
  for (char c : checked) {
    if (!isLowerAlnum(c) && c != '-' && c != '_' && c != '.' && c != '/') {
      return Failf("%s %q is not a canonical lowercase registry repository", label, value);
    }
  }
  return {};
}

Status validateHumanText(std::string_view label, std::string_view value) {
  // The limit counts bytes, not characters, and the message leaves the text itself out.
  if (value.empty() || value.size() > kMaxHumanTextBytes) return Failf("%s is empty or too long", label);
  // An ill-formed byte reads as U+FFFD, which passes.
  for (std::size_t i = 0; i < value.size();) {
    // Decoding whole characters lets bidi controls, which take several bytes in UTF-8, be
    // recognised; a byte test would miss them.
    const unicode::Rune r = unicode::Decode(value, i);
    if (unicode::IsControl(r.cp) || unicode::IsBidiControl(r.cp)) {
      return Failf("%s contains a control or bidi formatting character", label);
    }
    i += r.len;
  }
  return {};
}

Status validateGeneration(std::string_view label, std::int64_t value) {
  // Zero is accepted here, unlike in validatePullRequest and validateAttempt, which start at 1.
  if (value < 0 || value > kMaxSafeInteger) return Failf("%s %d is outside the safe range", label, value);
  return {};
}

Status validatePullRequest(std::string_view label, std::int64_t value) {
  if (value < 1 || value > kMaxSafeInteger) {
    return Failf("%s %d is outside the safe range (1 to %d)", label, value, kMaxSafeInteger);
  }
  return {};
}

Status validateAttempt(std::string_view label, std::int64_t value) {
  if (value < 1 || value > kMaxSafeInteger) return Failf("%s %d is outside 1..%d", label, value, kMaxSafeInteger);
  return {};
}

Status validateObservedAt(std::string_view label, std::string_view value) {
  if (!isObservedAt(value)) return Failf("%s %q is not an exact RFC 3339 UTC second", label, value);
  return {};
}

// Matching is exact and case-sensitive, and an empty allowed list refuses any value.
Status validateEnum(std::string_view label, std::string_view value, std::span<const std::string_view> allowed) {
  for (std::string_view entry : allowed) {
    if (value == entry) return {};
  }
  return Failf("%s %q is not one of %s", label, value, JoinWords(allowed));
}

Status validateEnum(std::string_view label, std::string_view value, std::initializer_list<std::string_view> allowed) {
  return validateEnum(label, value, std::span<const std::string_view>(allowed.begin(), allowed.size()));
}

Status validateEnum(std::string_view label, std::string_view value, const std::vector<std::string>& allowed) {
  // The views borrow from allowed, which lives through the call. Passing an explicit span selects
  // the first overload, where the search is done.
  const std::vector<std::string_view> views(allowed.begin(), allowed.end());
  return validateEnum(label, value, std::span<const std::string_view>(views));
}

Status validateRecordEnvelope(std::string_view apiVersion, std::string_view kind, std::string_view wantedKind) {
  // The version is judged before the kind, so a record with both wrong is reported as an
  // unsupported version.
  if (apiVersion != kSchemaVersion) {
    return refuseUnsupported(std::string(wantedKind) + " apiVersion", apiVersion, kSchemaVersion);
  }
  if (kind != wantedKind) return Failf("record kind %q is not %q", kind, wantedKind);
  return {};
}

}  // namespace morvak::delivery
