// UTF-8 decoding and the few Unicode classes the system tests for.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morvak::unicode {

inline constexpr char32_t kReplacement = 0xFFFD;

// One decoded character. An ill-formed sequence reads as U+FFFD over one
// byte with valid false, so decoding always moves forward.
struct Rune {
  char32_t cp = kReplacement;
  std::size_t len = 1;
  bool valid = false;
};

// Decodes the character at s[i] (i < s.size()): no overlong forms, no
// surrogates, nothing above U+10FFFF. Inline: every JSON string goes
// through it.
inline Rune Decode(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return {};
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, need + 1, true};
}

// True when s is well-formed UTF-8 throughout.
bool ValidUtf8(std::string_view s);

// Appends cp (at most U+10FFFF, no surrogate) as UTF-8.
void AppendUtf8(std::string& out, char32_t cp);

// The classes that follow answer ASCII themselves and ask ICU about any other
// character; ICU is loaded at the first such question (platform/library.h
// says what becomes of a process that then cannot load it).

// The White_Space property.
bool IsWhiteSpace(char32_t cp);
// s without its leading and trailing White_Space characters; an ill-formed
// byte counts as text and stops the trim.
std::string_view TrimWhiteSpace(std::string_view s);
// C0 and C1 controls: U+0000..U+001F and U+007F..U+009F.
bool IsControl(char32_t cp);
// The Bidi_Control property.
bool IsBidiControl(char32_t cp);
// U+FDD0..U+FDEF, or a code point whose low 16 bits are FFFE or FFFF.
inline bool IsNoncharacter(char32_t cp) {
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return true;
  return cp <= 0x10FFFF && (cp & 0xFFFE) == 0xFFFE;
}
// True when lower-casing changes the character (simple case mapping).
bool ChangesWhenLowered(char32_t cp);
// Letters, marks, numbers, punctuation, symbols and U+0020: what a quoted
// text shows raw.
bool IsPrintable(char32_t cp);

}  // namespace morvak::unicode
