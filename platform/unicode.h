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
// surrogates, nothing above U+10FFFF.
Rune Decode(std::string_view s, std::size_t i);

// True when s is well-formed UTF-8 throughout.
bool ValidUtf8(std::string_view s);

// Appends cp (at most U+10FFFF, no surrogate) as UTF-8.
void AppendUtf8(std::string& out, char32_t cp);

// The White_Space property.
bool IsWhiteSpace(char32_t cp);
// C0 and C1 controls: U+0000..U+001F and U+007F..U+009F.
bool IsControl(char32_t cp);
// The Bidi_Control property.
bool IsBidiControl(char32_t cp);
// U+FDD0..U+FDEF, or a code point whose low 16 bits are FFFE or FFFF.
bool IsNoncharacter(char32_t cp);
// True when lower-casing changes the character (simple case mapping).
bool ChangesWhenLowered(char32_t cp);
// Letters, marks, numbers, punctuation, symbols and U+0020: what a quoted
// text shows raw.
bool IsPrintable(char32_t cp);

}  // namespace morvak::unicode
