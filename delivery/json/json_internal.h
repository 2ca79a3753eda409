// Pieces that the JSON codec templates and the reader share. Not for
// callers: use the strict reader and the canonical encoder instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json_value.h"
#include "platform/unicode.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morvak::delivery {

struct JSONPath;

namespace jsonimpl {

Status depthCheck(int depth, const JSONPath& p);
Status countDepthCheck(int depth);
Status nullNotValid(const JSONPath& p, std::string_view type_name);
Status mustBe(const JSONPath& p, std::string_view what);
Status unknownField(const JSONPath& p, std::string_view name);
Status missingField(const JSONPath& p, std::string_view name);
// What a value of the wrong JSON kind is refused with: null, or another kind.
Status wrongKind(json::Value v, const JSONPath& p, std::string_view type_name, std::string_view what);
Status walkText(std::string_view v, int depth, const JSONPath& p);
Status walkMapKey(std::string_view key, const JSONPath& p);
// The lenient mode's refusal of a declared text that holds a lone surrogate
// escape (kept as its three-byte form, so the text is not UTF-8).
Status loneSurrogate(const JSONPath& p);
// The lenient mode's check of a map key: UTF-8, and not met before in the
// object (inserted false).
Status lenientMapKey(const JSONPath& p, std::string_view key, bool inserted);
// Appends s as a canonical JSON string, checking UTF-8 and refusing a
// noncharacter, which it names with its byte offset in out.
Status writeCanonicalString(std::string& out, std::string_view s);
// The same, with "<", ">" and "&" written as \u003c, \u003e and \u0026, as
// the command line's answers carry them.
Status writeAnswerString(std::string& out, std::string_view s);
void writeCanonicalInteger(std::string& out, std::int64_t v);
std::int64_t decimalLength(std::int64_t v);
// An integer member: a number written without fraction or exponent that
// fits a signed 64-bit integer.
Status decodeInteger(json::Value v, std::int64_t& out, const JSONPath& p);
// The binary64 value of a JSON number's text, as correct rounding gives it:
// infinite when its magnitude overflows, zero when it underflows.
double parseJSONNumber(std::string_view text);
bool utf16Less(std::string_view a, std::string_view b);
// True when byte order and UTF-16 order can differ for these texts: only a
// character from U+E000 to U+FFFF (lead byte EE or EF) sorts otherwise
// against one above U+FFFF.
bool mayReorderUnderUtf16(std::string_view text);

// Which declared members of one object a lenient read has met already.
class MetMembers {
 public:
  explicit MetMembers(std::size_t n) {
    if (n > 64) many_.resize(n);
  }
  // False when member i was met before.
  bool meet(std::size_t i) {
    if (many_.empty()) {
      const std::uint64_t bit = std::uint64_t{1} << i;
      if ((few_ & bit) != 0) return false;
      few_ |= bit;
      return true;
    }
    if (many_[i]) return false;
    many_[i] = true;
    return true;
  }

 private:
  std::uint64_t few_ = 0;
  std::vector<bool> many_;
};

// True when the eight bytes of w (in memory order) are all ASCII digits.
inline bool eightDigits(std::uint64_t w) {
  return ((w & 0xF0F0F0F0F0F0F0F0ULL) | (((w + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) >> 4)) ==
         0x3333333333333333ULL;
}

// How many of the bytes of w, from the first in memory order, are ASCII
// digits before the first one that is not (8 when all are).
inline std::size_t leadingDigits(std::uint64_t w) {
  // A byte is a digit when its high nibble is 3 and adding 6 keeps it so;
  // a carry out of a byte can only spoil the bytes after a non-digit.
  const std::uint64_t x = ((w & 0xF0F0F0F0F0F0F0F0ULL) ^ 0x3030303030303030ULL) |
                          (((w + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) ^ 0x3030303030303030ULL);
  return x == 0 ? 8 : static_cast<std::size_t>(__builtin_ctzll(x)) / 8;
}

// The value of eight ASCII digits loaded little-endian into w.
inline std::uint32_t eightDigitsValue(std::uint64_t w) {
  w -= 0x3030303030303030ULL;
  w = w * 10 + (w >> 8);
  w = (((w & 0x000000FF000000FFULL) * 0x000F424000000064ULL) +
       (((w >> 16) & 0x000000FF000000FFULL) * 0x0000271000000001ULL)) >>
      32;
  return static_cast<std::uint32_t>(w);
}

inline std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The length of the run at p of bytes that stand for themselves inside a
// JSON string: U+0020 to U+007F but for the quotation mark and the reverse
// solidus. Stops at anything that needs a second look.
inline std::size_t plainRun(const char* p, const char* end) {
  const char* q = p;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - q >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    // Signed compare: bytes from 0x80 up are negative, so below 0x20 too.
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmplt_epi8(v, space));
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) return static_cast<std::size_t>(q - p) + static_cast<std::size_t>(__builtin_ctz(mask));
    q += 16;
  }
#endif
  while (q < end) {
    const auto c = static_cast<unsigned char>(*q);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    ++q;
  }
  return static_cast<std::size_t>(q - p);
}

// Writes cp (at most U+10FFFF) as UTF-8 at out; gives its length. A
// surrogate comes out in the three-byte form, which is not UTF-8: the
// lenient reader keeps a lone surrogate escape that way.
inline std::size_t putUtf8(char* out, char32_t cp) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// The character a one-letter escape (after the reverse solidus) stands for.
inline char simpleEscape(char c) {
  switch (c) {
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return c;  // '"', '\\' and '/' stand for themselves
  }
}

// The value of a hexadecimal digit, or -1.
inline int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 code unit of the four hexadecimal digits at data[at], or
// nothing when there are fewer than four or one is no digit.
inline std::optional<char32_t> hexCodeUnit(std::string_view data, std::size_t at) {
  if (at > data.size() || data.size() - at < 4) return std::nullopt;
  char32_t v = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    const int d = hexDigit(data[k]);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<char32_t>(d);
  }
  return v;
}

inline bool isHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool isLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
inline char32_t surrogatePair(char32_t high, char32_t low) { return 0x10000 + (high - 0xD800) * 0x400 + (low - 0xDC00); }

// The one string loop of both readers. readString reads the string whose
// opening quotation mark is at data[pos], pushes its node and moves pos past
// its closing mark: text without escapes stays in the input (a raw string
// node), a string with escapes is unescaped into the document's text
// buffer. What each reader refuses is its hooks' business (an object hooks
// with these calls); each gives false after keeping its fault, and so does
// readString then:
//   end()                 the input ended inside the string
//   control(at)           an unescaped control character at byte at
//   character(p)          the character from U+0080 up at p: moves p past it
//   escape(at, cp, next)  the escape at byte at: cp the character it
//                         stands for (a lone surrogate in the three-byte
//                         form, where the reader keeps one), next the byte
//                         after it
template <class Hooks>
bool readEscapedString(Hooks& hooks, std::string_view data, json::Document& doc, std::size_t& pos, const char* start,
                       const char* p) {
  const char* const base = data.data();
  const char* const end = base + data.size();
  char* const text = doc.text_buffer();
  const std::size_t first = doc.text_size();
  std::size_t w = first;
  std::memcpy(text + w, start, static_cast<std::size_t>(p - start));
  w += static_cast<std::size_t>(p - start);
  for (;;) {
    const std::size_t run = plainRun(p, end);
    std::memcpy(text + w, p, run);
    w += run;
    p += run;
    if (p >= end) return hooks.end();
    const auto c = static_cast<unsigned char>(*p);
    const auto at = static_cast<std::size_t>(p - base);
    if (c == '"') {
      doc.Push(json::Document::NodeKind::kString, static_cast<std::uint32_t>(first),
               static_cast<std::uint32_t>(w - first));
      doc.set_text_size(w);
      pos = at + 1;
      return true;
    }
    if (c == '\\') {
      char32_t cp = 0;
      std::size_t next = 0;
      if (!hooks.escape(at, cp, next)) return false;
      w += putUtf8(text + w, cp);
      p = base + next;
      continue;
    }
    if (c < 0x20) return hooks.control(at);
    const char* const from = p;
    if (!hooks.character(p)) return false;
    std::memcpy(text + w, from, static_cast<std::size_t>(p - from));
    w += static_cast<std::size_t>(p - from);
  }
}

template <class Hooks>
inline bool readString(Hooks& hooks, std::string_view data, json::Document& doc, std::size_t& pos) {
  const char* const base = data.data();
  const char* const end = base + data.size();
  const char* const start = base + pos + 1;
  const char* p = start;
  for (;;) {
    p += plainRun(p, end);
    if (p >= end) return hooks.end();
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      doc.Push(json::Document::NodeKind::kRawString, static_cast<std::uint32_t>(start - base),
               static_cast<std::uint32_t>(p - start));
      pos = static_cast<std::size_t>(p + 1 - base);
      return true;
    }
    if (c == '\\') return readEscapedString(hooks, data, doc, pos, start, p);
    if (c < 0x20) return hooks.control(static_cast<std::size_t>(p - base));
    if (!hooks.character(p)) return false;
  }
}

}  // namespace jsonimpl
}  // namespace morvak::delivery
