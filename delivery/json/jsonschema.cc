/*
 * Holds the parts of the JSON codecs that do not depend on a member's type: refusal messages,
 * canonical and answer text, integer and number parsing, size counting, and the member table of a
 * structure. The templates in jsonschema.h call in here with a depth or a JSONPath, and pass a
 * failed Status straight back up. The constructor of StructSchemaBase fills its table once, and
 * the lookups and object checks then only read it. Writers append to the caller's string and leave
 * there what they wrote before a refusal. Counter and writer each hold their own table of escapes,
 * so a change to one needs the same change in the other.
 */
#include "delivery/json/jsonschema.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>

#include "delivery/json/canonical.h"
#include "platform/format.h"
#include "platform/unicode.h"

namespace morvak::delivery {

// The links run from the place up to the root, so they are collected first and rendered backwards.
// Parents are plain pointers to paths in the callers' frames: call this while those frames still
// live, and keep the string, not the path.
std::string JSONPath::str() const {
  std::vector<const JSONPath*> chain;
  for (const JSONPath* p = this; p != nullptr; p = p->parent) chain.push_back(p);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const JSONPath& p = **it;
    switch (p.kind) {
      case Kind::kRoot: out += "$"; break;
      case Kind::kMember: {
        // Names come from the document: escaped as %q escapes them, so none
        // can put control sequences or line breaks into a message.
        out += ".";
        const std::string quoted = Quote(p.name);
        // Exactly two bytes more means that only the quotation marks were added, so the name can
        // go in as it is; otherwise the escaped text goes in without its marks.
        if (quoted.size() == p.name.size() + 2) {
          out += p.name;
        } else {
          out.append(quoted, 1, quoted.size() - 2);
        }
        break;
      }
      case Kind::kIndex:
        out += "[";
        out += std::to_string(p.index);
        out += "]";
        break;
      case Kind::kMapValue: out += "[]"; break;
    }
  }
  return out;
}

// The counter comes here before it changes size_, so after a refusal size() still gives the last
// total within the limit.
Status CanonicalSizeCounter::overLimit() const { return Failf("canonical JSON exceeds %d bytes", limit_); }

namespace {

// The canonical size of one character below U+0080, as written inside a
// string.
std::int64_t asciiSize(unsigned char c) {
  // These seven have two-byte escapes, the same seven that writeCanonicalString writes in short
  // form.
  switch (c) {
    case '"':
    case '\\':
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0C:
    case 0x0D: return 2;
    default: break;
  }
  return c < 0x20 ? 6 : 1;
}

}  // namespace

// Adds piece by piece, so a text that passes the limit is refused before the rest is scanned, even
// if a bad byte follows later. A text of the letter a, a quotation mark and U+00E9 counts 2 for
// the quotes, then 1, 2 and 2: 7 bytes.
Status CanonicalSizeCounter::string(std::string_view text) {
  MORVAK_TRY(add(2));
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin;
  while (p < end) {
    if (const std::size_t run = jsonimpl::plainRun(p, end); run > 0) {
      MORVAK_TRY(add(static_cast<std::int64_t>(run)));
      p += run;
      continue;
    }
    const auto c = static_cast<unsigned char>(*p);
    // The run was empty, so an ASCII byte here is a quotation mark, a reverse solidus or a control
    // character.
    if (c < 0x80) {
      MORVAK_TRY(add(asciiSize(c)));
      ++p;
      continue;
    }
    const unicode::Rune r = unicode::Decode(text, static_cast<std::size_t>(p - begin));
    if (!r.valid) return Failf("canonical JSON string is not valid UTF-8");
    if (unicode::IsNoncharacter(r.cp)) return Failf("canonical JSON string contains Unicode noncharacter U+%04X", r.cp);
    MORVAK_TRY(add(static_cast<std::int64_t>(r.len)));
    p += r.len;
  }
  return {};
}

// The codecs size map keys and member names with this, then pass the result to the counter, which
// applies the limit.
std::int64_t canonicalJSONStringSize(std::string_view text) {
  std::int64_t n = 2;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin;
  while (p < end) {
    if (const std::size_t run = jsonimpl::plainRun(p, end); run > 0) {
      n += static_cast<std::int64_t>(run);
      p += run;
      continue;
    }
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      n += asciiSize(c);
      ++p;
      continue;
    }
    const unicode::Rune r = unicode::Decode(text, static_cast<std::size_t>(p - begin));
    // U+FFFD takes three bytes in UTF-8. A noncharacter is counted at its own length here, where
    // CanonicalSizeCounter::string refuses it.
    n += r.valid ? static_cast<std::int64_t>(r.len) : 3;
    p += r.len;
  }
  return n;
}

namespace jsonimpl {

// Depth 63 passes and depth 64 is refused. The path is rendered only on failure, so the check
// costs one comparison on the usual way through.
Status depthCheck(int depth, const JSONPath& p) {
  if (depth >= kMaxJSONDepth) return Failf("canonical JSON input at %s exceeds %d levels", p.str(), kMaxJSONDepth);
  return {};
}

// The same bound for emit, count and answer, which carry no path and so cannot name the place.
Status countDepthCheck(int depth) {
  if (depth >= kMaxJSONDepth) return Failf("canonical JSON exceeds %d levels", kMaxJSONDepth);
  return {};
}

Status nullNotValid(const JSONPath& p, std::string_view type_name) {
  return Failf("JSON null at %s is not valid for %s", p.str(), type_name);
}

Status mustBe(const JSONPath& p, std::string_view what) {
  return Failf("JSON value at %s must be %s", p.str(), what);
}

Status unknownField(const JSONPath& p, std::string_view name) {
  return Failf("unknown JSON field %q at %s", name, p.str());
}

Status missingField(const JSONPath& p, std::string_view name) {
  return Failf("missing JSON field %q at %s", name, p.str());
}

// Call this only once the kind is known to be wrong: it tells null from the rest and refuses
// either way.
Status wrongKind(json::Value v, const JSONPath& p, std::string_view type_name, std::string_view what) {
  return v.is_null() ? nullNotValid(p, type_name) : mustBe(p, what);
}

// Depth is tested before the text, so a text that is both too deep and ill-formed is refused for
// its depth.
Status walkText(std::string_view v, int depth, const JSONPath& p) {
  MORVAK_TRY(depthCheck(depth, p));
  if (!unicode::ValidUtf8(v)) return Failf("canonical JSON input text at %s is not valid UTF-8", p.str());
  return {};
}

// The path is that of the map, not of the entry, and the ill-formed key stays out of the message.
Status walkMapKey(std::string_view key, const JSONPath& p) {
  if (!unicode::ValidUtf8(key)) return Failf("canonical JSON input map key at %s is not valid UTF-8", p.str());
  return {};
}

Status loneSurrogate(const JSONPath& p) {
  return Failf("JSON string at %s holds an unpaired surrogate", p.str());
}

Status lenientMapKey(const JSONPath& p, std::string_view key, bool inserted) {
  // The repeat must be refused before the value is read: after a failed insertion the map's
  // iterator points at the earlier entry, which the read would overwrite.
  if (!inserted) return Failf("duplicate JSON member %q at %s", key, p.str());
  if (!unicode::ValidUtf8(key)) return Failf("JSON member name at %s holds an unpaired surrogate", p.str());
  return {};
}

// Offsets in the messages are positions in out, not in s. With the 8 bytes {"path": already in
// out, a bad byte after the two letters ab is reported at byte 11: 8, the opening quote and the
// two letters.
Status writeCanonicalString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  const char* p = begin;
  while (p < end) {
    if (const std::size_t run = plainRun(p, end); run > 0) {
      out.append(p, run);
      p += run;
      continue;
    }
    const auto b = static_cast<unsigned char>(*p);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case 0x08: out += "\\b"; break;
        case 0x09: out += "\\t"; break;
        case 0x0A: out += "\\n"; break;
        case 0x0C: out += "\\f"; break;
        case 0x0D: out += "\\r"; break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
          out.append(esc, sizeof esc);
        }
      }
      ++p;
      continue;
    }
    const unicode::Rune r = unicode::Decode(s, static_cast<std::size_t>(p - begin));
    if (!r.valid) return Failf("canonical JSON string at byte %d is not valid UTF-8", out.size());
    if (unicode::IsNoncharacter(r.cp)) {
      return Failf("JSON string at byte %d contains Unicode noncharacter U+%04X", out.size(), r.cp);
    }
    out.append(p, r.len);
    p += r.len;
  }
  out.push_back('"');
  return {};
}

Status writeAnswerString(std::string& out, std::string_view s) {
  // Marks where this string begins, so that text already in out is neither searched nor escaped a
  // second time.
  const std::size_t start = out.size();
  MORVAK_TRY(writeCanonicalString(out, s));
  // Escapes never hold these three, so every one left is the text's own.
  if (out.find_first_of("<>&", start) == std::string::npos) return {};
  std::string escaped;
  escaped.reserve(out.size() - start + 16);
  // Going byte by byte is enough, since every byte of a multi-byte UTF-8 character is 0x80 or
  // above and cannot equal one of the three. The text a<b, 5 bytes with its quotes, grows to 10.
  for (std::size_t i = start; i < out.size(); ++i) {
    switch (out[i]) {
      case '<': escaped += "\\u003c"; break;
      case '>': escaped += "\\u003e"; break;
      case '&': escaped += "\\u0026"; break;
      default: escaped.push_back(out[i]);
    }
  }
  out.resize(start);
  out += escaped;
  return {};
}

void writeCanonicalInteger(std::string& out, std::int64_t v) {
  // Both ends, 2^53 and -2^53, still take the exact path. 2^53 + 1, which is 9007199254740993,
  // lies halfway between two doubles and is written as 9007199254740992.
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  if (v > kExact || v < -kExact) {
    // Beyond 2^53 the canonical form is that of the nearest binary64.
    appendES6Number(out, static_cast<double>(v));
    return;
  }
  // The longest value, INT64_MIN, takes 20 characters, so the conversion cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The sign counts too: -120 has length 4.
std::int64_t decimalLength(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return r.ptr - buf;
}

Status decodeInteger(json::Value v, std::int64_t& out, const JSONPath& p) {
  const std::string_view t = v.text();
  // The reader let only JSON numbers through, so one pass over the digits
  // tells an integer literal; a fraction or exponent stops it.
  const bool negative = !t.empty() && t[0] == '-';
  std::size_t i = negative ? 1 : 0;
  // Up to 16 digits are read as two words of eight, each loaded so that it
  // ends at a digit group's last byte, the bytes before the number turned
  // into leading zeros: no loop, no branch on the length. Numbers are views
  // into the input, so the words lie within it once 16 bytes precede the
  // number's end.
  const std::size_t n = t.size() - i;
  const char* const digits = t.data() + i;
  // The offset counts from the start of the input, so a word may take in bytes before the number
  // but none before the input. At least one digit is needed: a keep of 0 would shift by 64 bits,
  // which C++ leaves undefined.
  if (n >= 1 && n <= 16 && v.input_offset() + i + n >= 16) {
    auto word = [&](const char* last8, std::size_t keep) {
      // keep: how many of the word's top bytes are digits of the number.
      std::uint64_t w = load8(last8);
      if (keep < 8) {
        // In a little-endian load the earlier bytes are the low ones. For 123, keep is 3, lead
        // covers the low 40 bits, and the word becomes 00000123.
        const std::uint64_t lead = (std::uint64_t{1} << ((8 - keep) * 8)) - 1;
        w = (w & ~lead) | (0x3030303030303030ULL & lead);
      }
      return w;
    };
    const char* const end = digits + n;
    const std::uint64_t low = word(end - 8, n < 8 ? n : 8);
    const std::uint64_t high = n > 8 ? word(end - 16, n - 8) : 0x3030303030303030ULL;
    if (eightDigits(low) && eightDigits(high)) {
      // For 1234567890 the high word reads 00000012 and the low one 34567890, so 12 * 100000000 +
      // 34567890 gives the value. Sixteen digits stay far below 2^63, so no range test is needed.
      const std::uint64_t m = std::uint64_t{eightDigitsValue(high)} * 100000000 + eightDigitsValue(low);
      out = negative ? -static_cast<std::int64_t>(m) : static_cast<std::int64_t>(m);
      return {};
    }
  }
  std::uint64_t magnitude = 0;
  // An empty text or a lone minus sign has no digits and is refused.
  bool fits = i < t.size();
  for (; i < t.size() && fits; ++i) {
    const char c = t[i];
    if (c < '0' || c > '9') {
      fits = false;
      break;
    }
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying whether the next step stays within 64 bits. The product may wrap
    // when it does not, but the loop then ends and the magnitude is not used.
    fits = magnitude <= (UINT64_MAX - d) / 10;
    magnitude = magnitude * 10 + d;
  }
  constexpr std::uint64_t kMaxMagnitude = static_cast<std::uint64_t>(INT64_MAX);
  // The negative side reaches one further: 9223372036854775808 is taken only with a minus sign,
  // and the unsigned subtraction below turns it into INT64_MIN without signed overflow.
  if (fits && magnitude <= kMaxMagnitude + (negative ? 1 : 0)) {
    out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return {};
  }
  return Failf("JSON number %s at %s does not fit a signed 64-bit integer", t, p.str());
}

double parseJSONNumber(std::string_view t) {
  double d = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  // On an out-of-range result from_chars leaves d unchanged, so the answer has to be worked out
  // from the text.
  if (r.ec == std::errc()) return d;
  // Out of range: which way is told by the decimal exponent of the first
  // significant digit, far above zero for an overflow and far below for an
  // underflow.
  const bool negative = !t.empty() && t[0] == '-';
  std::size_t i = negative ? 1 : 0;
  std::int64_t power = 0;
  bool found = false;
  std::int64_t int_digits = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    if (!found && t[i] != '0') {
      found = true;
      int_digits = 0;
    }
    if (found) ++int_digits;
  }
  // The power of ten of the leading digit: 2 for 123.4, while 0.001 gets -3 from the fraction
  // loop.
  if (found) power = int_digits - 1;
  if (i < t.size() && t[i] == '.') {
    std::int64_t k = 0;
    for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      ++k;
      if (!found && t[i] != '0') {
        found = true;
        power = -k;
      }
    }
  }
  std::int64_t exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    const bool minus = i < t.size() && t[i] == '-';
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      // The cap keeps a very long exponent from overflowing the sum while leaving it far outside
      // the range of a double.
      exponent = std::min<std::int64_t>(exponent * 10 + (t[i] - '0'), std::int64_t{1} << 40);
    }
    if (minus) exponent = -exponent;
  }
  // 1e400 gives 0 + 400 and so infinity; 0.001e-400 gives -3 - 400 and so zero. The sign is put on
  // afterwards, so a negative underflow gives -0.0.
  const double magnitude =
      found && power + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;  // no digit but 0: zero
  return negative ? -magnitude : magnitude;
}

// Walks both texts by code point and decides at the first difference. U+1F600 counts as its high
// surrogate D83D and so sorts before U+E000, though its UTF-8 bytes sort after.
bool utf16Less(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const unicode::Rune ra = unicode::Decode(a, i);
    const unicode::Rune rb = unicode::Decode(b, j);
    if (ra.cp != rb.cp) {
      // Supplementary characters sort by their high surrogate (D800..DBFF),
      // below U+E000..U+FFFF.
      auto unit = [](char32_t cp) -> char32_t { return cp >= 0x10000 ? 0xD800 + ((cp - 0x10000) >> 10) : cp; };
      const char32_t ua = unit(ra.cp), ub = unit(rb.cp);
      if (ua != ub) return ua < ub;
      return ra.cp < rb.cp;  // same high surrogate: the low one orders as the code point
    }
    i += ra.len;
    j += rb.len;
  }
  // A proper prefix sorts first, and equal texts give false, as std::sort requires of its
  // comparison.
  return i == a.size() && j < b.size();
}

bool mayReorderUnderUtf16(std::string_view text) {
  for (char c : text) {
    // Lead bytes of characters above U+FFFF also answer true. That is more than strictly needed,
    // but costs the map encoder only a sort of pointers.
    if (static_cast<unsigned char>(c) >= 0xEE) return true;
  }
  return false;
}

}  // namespace jsonimpl

// The name and the member names are kept as views, so their text must outlive the schema. The
// index lists hold positions in the declared order, which names_, shapes_ and canonical_keys_
// share.
StructSchemaBase::StructSchemaBase(std::string_view name, const std::vector<std::string_view>& json_names,
                                   std::vector<const JSONShape*> shapes)
    : name_(name), names_(json_names), shapes_(std::move(shapes)) {
  by_bytes_.resize(names_.size());
  std::iota(by_bytes_.begin(), by_bytes_.end(), 0);
  std::sort(by_bytes_.begin(), by_bytes_.end(), [&](std::size_t a, std::size_t b) { return names_[a] < names_[b]; });
  for (std::size_t k = 0; k < names_.size(); ++k) {
    for (std::size_t m = 0; m < k; ++m) {
      if (names_[m] == names_[k] && !ambiguity_) {
        // A constructor has no Status to return, so the first clash is kept, and the strict read
        // and matchPrologue refuse with it.
        ambiguity_ = Errorf("ambiguous JSON schema field %q in %s", names_[k], name_);
      }
    }
  }
  by_utf16_.resize(names_.size());
  std::iota(by_utf16_.begin(), by_utf16_.end(), 0);
  std::sort(by_utf16_.begin(), by_utf16_.end(),
            [&](std::size_t a, std::size_t b) { return jsonimpl::utf16Less(names_[a], names_[b]); });
  canonical_keys_.resize(names_.size());
  for (std::size_t k = 0; k < names_.size(); ++k) {
    // Member names are constants of the code; none can fail here.
    (void)jsonimpl::writeCanonicalString(canonical_keys_[k], names_[k]);
    canonical_keys_[k].push_back(':');
  }
}

std::ptrdiff_t StructSchemaBase::Lookup(std::string_view json_name) const {
  // Binary search over positions sorted by name; the result is a position in declared order, not
  // in by_bytes_.
  auto it = std::lower_bound(by_bytes_.begin(), by_bytes_.end(), json_name,
                             [&](std::size_t i, std::string_view n) { return names_[i] < n; });
  if (it == by_bytes_.end() || names_[*it] != json_name) return -1;
  return static_cast<std::ptrdiff_t>(*it);
}

std::ptrdiff_t StructSchemaBase::LookupFold(std::string_view json_name) const {
  // The exact spelling goes first, so a name that differs only in case cannot take the place of
  // the member really named so.
  if (const std::ptrdiff_t exact = Lookup(json_name); exact >= 0) return exact;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // Among members that differ only in ASCII case, the first declared one wins.
  for (std::size_t i = 0; i < names_.size(); ++i) {
    const std::string_view n = names_[i];
    if (n.size() == json_name.size() &&
        std::equal(n.begin(), n.end(), json_name.begin(), [&](char a, char b) { return lower(a) == lower(b); }))
      return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

// Starts again from the object's first member, because the lenient reader remembers only that
// member i was met, not under which spelling. Two equal spellings are reported as a duplicate, two
// different ones by both names.
Status StructSchemaBase::repeatedMatch(json::Value v, const JSONPath& p, std::size_t i) const {
  std::optional<std::string_view> first;
  for (const auto m : v.members()) {
    if (LookupFold(m.name) != static_cast<std::ptrdiff_t>(i)) continue;
    if (!first) {
      first = m.name;
    } else if (*first == m.name) {
      return Failf("duplicate JSON member %q at %s", m.name, p.str());
    } else {
      return Failf("JSON members %q and %q at %s both match member %q", *first, m.name, p.str(), names_[i]);
    }
  }
  return Failf("duplicate JSON member %q at %s", names_[i], p.str());
}

// Leaves the members sorted by name in the caller's vector, from which matchObject goes on to
// check each one.
Status StructSchemaBase::matchPrologue(json::Value v, const JSONPath& p,
                                       std::vector<json::Value::Member>& sorted) const {
  if (!v.is_object()) return jsonimpl::wrongKind(v, p, name_, "an object");
  if (ambiguity_) return Fail(*ambiguity_);
  sorted.reserve(v.size());
  for (const auto m : v.members()) sorted.push_back(m);
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  // Presence first: the first missing member in byte order of JSON name.
  // Both lists are sorted, so one merge pass finds it.
  std::size_t k = 0;
  for (std::size_t i : by_bytes_) {
    const std::string_view want = names_[i];
    while (k < sorted.size() && sorted[k].name < want) ++k;
    // Members passed over on the way are undeclared ones or earlier matches. If a, b and c are
    // wanted and the object holds a and c, k stops at c while b is wanted, so b is missing.
    // matchObject refuses undeclared ones only after this pass.
    if (k == sorted.size() || sorted[k].name != want) return jsonimpl::missingField(p, want);
  }
  return {};
}

}  // namespace morvak::delivery
