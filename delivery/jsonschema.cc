/*
 * Does the work of the JSON codecs that doesn't depend on a member's type. A StructSchemaBase
 * sorts a structure's member names once, by bytes for lookup and by UTF-16 units for writing. When
 * reading, schemaObjectMembers settles the object's shape and its missing members, then hands the
 * codec each member with its index. When writing, canonical text is appended to one output string.
 * The size counter foretells string lengths without writing them, so charSize and the escapes in
 * writeCanonicalString must change together.
 */
#include "delivery/jsonschema.h"

#include <charconv>
#include <numeric>

#include "delivery/canonical.h"
#include "platform/format.h"
#include "platform/unicode.h"

namespace morvak::delivery {

// Walks from this place up to the root, then prints the chain backwards. The parents are plain
// pointers to paths held by the callers, so the text must be made while those callers are still
// running. A map value prints as "[]" without its key.
std::string JSONPath::str() const {
  std::vector<const JSONPath*> chain;
  for (const JSONPath* p = this; p != nullptr; p = p->parent) chain.push_back(p);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const JSONPath& p = **it;
    switch (p.kind) {
      case Kind::kRoot: out += "$"; break;
      case Kind::kMember:
        out += ".";
        out += p.name;
        break;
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

Status CanonicalSizeCounter::add(std::int64_t n) {
  // Subtracting from the limit avoids the overflow that size_ + n could have. With a limit of 10
  // and 8 counted, 2 more is accepted and 3 is refused; a refusal leaves size_ as it was.
  if (n < 0 || n > limit_ - size_) return Failf("canonical JSON exceeds %d bytes", limit_);
  size_ += n;
  return {};
}

namespace {

// The canonical size of one character, as written inside a string.
std::int64_t charSize(char32_t cp, std::size_t utf8_len) {
  switch (cp) {
    case '"':
    case '\\':
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0C:
    case 0x0D: return 2;
    default: break;
  }
  if (cp < 0x20) return 6;
  return static_cast<std::int64_t>(utf8_len);
}

}  // namespace

Status CanonicalSizeCounter::string(std::string_view text) {
  // The two quotation marks are paid for first. A refusal further on leaves the characters counted
  // so far in size_.
  MORVAK_TRY(add(2));
  std::size_t i = 0;
  while (i < text.size()) {
    const unicode::Rune r = unicode::Decode(text, i);
    if (!r.valid) return Failf("canonical JSON string is not valid UTF-8");
    if (unicode::IsNoncharacter(r.cp)) return Failf("canonical JSON string contains Unicode noncharacter U+%04X", r.cp);
    MORVAK_TRY(add(charSize(r.cp, r.len)));
    i += r.len;
  }
  return {};
}

std::int64_t canonicalJSONStringSize(std::string_view text) {
  std::int64_t n = 2;
  std::size_t i = 0;
  while (i < text.size()) {
    const unicode::Rune r = unicode::Decode(text, i);
    // Three is the UTF-8 length of U+FFFD. Unlike the counter's string(), this goes on past bad
    // bytes, since it has no way to report them.
    n += r.valid ? charSize(r.cp, r.len) : 3;
    i += r.len;
  }
  return n;
}

namespace jsonimpl {

// Depth starts at zero for the outermost value, so 0 to 63 pass and 64 is the first refused, which
// allows 64 levels.
Status depthCheck(int depth, const JSONPath& p) {
  if (depth >= kMaxJSONDepth) return Failf("canonical JSON input at %s exceeds %d levels", p.str(), kMaxJSONDepth);
  return {};
}

// Has no place to name, because the counting functions aren't given a path.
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

// The path is that of the object holding the member, with the unknown name given apart from it.
Status unknownField(const JSONPath& p, std::string_view name) {
  return Failf("unknown JSON field %q at %s", name, p.str());
}

Status walkText(const std::string& v, int depth, const JSONPath& p) {
  MORVAK_TRY(depthCheck(depth, p));
  if (!unicode::ValidUtf8(v)) return Failf("canonical JSON input text at %s is not valid UTF-8", p.str());
  return {};
}

// The path given is the map's own, as a key that isn't valid UTF-8 can't well be shown in a
// message.
Status walkMapKey(const std::string& key, const JSONPath& p) {
  if (!unicode::ValidUtf8(key)) return Failf("canonical JSON input map key at %s is not valid UTF-8", p.str());
  return {};
}

// Handles plain ASCII runs, then single escaped characters, then multibyte ones, in that order, so
// the decoder is called only for bytes from 0x80 up. On failure out keeps the opening quotation
// mark and whatever was written before the fault.
Status writeCanonicalString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x80 && b != '"' && b != '\\') {
      // Runs of plain ASCII are copied whole.
      std::size_t j = i + 1;
      while (j < s.size()) {
        const auto c = static_cast<unsigned char>(s[j]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        ++j;
      }
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case 0x08: out += "\\b"; break;
        case 0x09: out += "\\t"; break;
        case 0x0A: out += "\\n"; break;
        case 0x0C: out += "\\f"; break;
        case 0x0D: out += "\\r"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      ++i;
      continue;
    }
    const unicode::Rune r = unicode::Decode(s, i);
    // The position is out.size(), an offset in the whole output so far, and not an index into s.
    if (!r.valid) return Failf("canonical JSON string at byte %d is not valid UTF-8", out.size());
    if (unicode::IsNoncharacter(r.cp)) {
      return Failf("JSON string at byte %d contains Unicode noncharacter U+%04X", out.size(), r.cp);
    }
    out.append(s.data() + i, r.len);
    i += r.len;
  }
  out.push_back('"');
  return {};
}

void writeCanonicalInteger(std::string& out, std::int64_t v) {
  // Up to 2^53 in size every integer has an exact binary64, so its own digits are already
  // canonical. 9007199254740993 is the first past it that has none, and is written as
  // 9007199254740992.
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  if (v > kExact || v < -kExact) {
    // Beyond 2^53 the canonical form is that of the nearest binary64.
    appendES6Number(out, static_cast<double>(v));
    return;
  }
  // The longest signed 64-bit value takes 20 characters with its sign, so the conversion always
  // fits. to_chars adds no terminating zero, hence the length taken from r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::int64_t decimalLength(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return r.ptr - buf;
}

Status decodeInteger(const json::Value& v, std::int64_t& out, const JSONPath& p) {
  const std::string& t = v.text;
  std::size_t i = t.size() > 0 && t[0] == '-' ? 1 : 0;
  // A lone minus sign leaves no digits and is no integer.
  bool integer_literal = i < t.size();
  for (std::size_t k = i; k < t.size(); ++k) {
    if (t[k] < '0' || t[k] > '9') integer_literal = false;
  }
  if (integer_literal) {
    // Digits alone don't prove that the value fits: 9223372036854775808 passes the loop above, and
    // it is from_chars that reports it out of range.
    auto r = std::from_chars(t.data(), t.data() + t.size(), out);
    if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return {};
  }
  return Failf("JSON number %s at %s does not fit a signed 64-bit integer", t, p.str());
}

// Compares code points and turns them into UTF-16 units only at the first difference. U+10000 has
// the high surrogate D800 and so sorts before U+E000, though its code point is larger; byte order
// would put them the other way round.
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
  // One key ran out with no difference found, so the shorter is less, and equal keys give false,
  // as std::sort needs.
  return i == a.size() && j < b.size();
}

std::vector<std::size_t> utf16Order(const std::vector<std::string_view>& keys) {
  // Sorts positions and leaves the keys alone: the keys b, a give 1, 0.
  std::vector<std::size_t> idx(keys.size());
  std::iota(idx.begin(), idx.end(), 0);
  std::sort(idx.begin(), idx.end(), [&](std::size_t x, std::size_t y) { return utf16Less(keys[x], keys[y]); });
  return idx;
}

}  // namespace jsonimpl

StructSchemaBase::StructSchemaBase(std::string_view name, const std::vector<std::string_view>& json_names)
    : name_(name), names_(json_names) {
  by_bytes_.resize(names_.size());
  std::iota(by_bytes_.begin(), by_bytes_.end(), 0);
  std::sort(by_bytes_.begin(), by_bytes_.end(), [&](std::size_t a, std::size_t b) { return names_[a] < names_[b]; });
  for (std::size_t k = 0; k < names_.size(); ++k) {
    for (std::size_t m = 0; m < k; ++m) {
      // Keeps the first clash met in declaration order. A constructor has no status to return, so
      // the error is stored and handed out when the schema is used to match an object.
      if (names_[m] == names_[k] && !ambiguity_) {
        ambiguity_ = Errorf("ambiguous JSON schema field %q in %s", names_[k], name_);
      }
    }
  }
  by_utf16_ = jsonimpl::utf16Order(names_);
  canonical_keys_.resize(names_.size());
  for (std::size_t k = 0; k < names_.size(); ++k) {
    (void)jsonimpl::writeCanonicalString(canonical_keys_[k], names_[k]);
    canonical_keys_[k].push_back(':');
  }
}

std::ptrdiff_t StructSchemaBase::Lookup(std::string_view json_name) const {
  auto it = std::lower_bound(by_bytes_.begin(), by_bytes_.end(), json_name,
                             [&](std::size_t i, std::string_view n) { return names_[i] < n; });
  // lower_bound gives the first name not less than the one sought, which may be a different name,
  // so equality is checked as well.
  if (it == by_bytes_.end() || names_[*it] != json_name) return -1;
  return static_cast<std::ptrdiff_t>(*it);
}

Status schemaObjectMembers(const StructSchemaBase& s, const json::Value& v, const JSONPath& p,
                           std::vector<std::pair<std::ptrdiff_t, const json::Value::Member*>>& members) {
  if (v.is_null()) return jsonimpl::nullNotValid(p, s.name());
  if (!v.is_object()) return jsonimpl::mustBe(p, "an object");
  // An ambiguous structure refuses every object, even one that would match.
  if (s.ambiguity()) return Fail(*s.ambiguity());
  std::vector<const json::Value::Member*> sorted;
  sorted.reserve(v.object.size());
  for (const auto& m : v.object) sorted.push_back(&m);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  // Presence first: the first missing member in byte order of JSON name.
  // Both lists are sorted, so one merge pass finds it.
  {
    std::size_t k = 0;
    for (std::size_t i : s.by_bytes()) {
      const std::string_view want = s.json_name(i);
      while (k < sorted.size() && sorted[k]->first < want) ++k;
      // k stays on a matched member, and the next, larger name moves past it. With a and b
      // declared and a and c present, the search for b stops at c and reports b missing.
      if (k == sorted.size() || sorted[k]->first != want) return Failf("missing JSON field %q at %s", want, p.str());
    }
  }
  members.reserve(sorted.size());
  // Undeclared members aren't refused here but passed on with -1, so a missing member is reported
  // before an unknown one. The pointers lead into v, which must outlive the list.
  for (const auto* m : sorted) members.emplace_back(s.Lookup(m->first), m);
  return {};
}

}  // namespace morvak::delivery
