#include "platform/unicode.h"

#include <unicode/uchar.h>
#include <unicode/uvernum.h>

#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/library.h"

// ICU's exported names carry its version (u_tolower is u_tolower_72): the
// name its header gives, as text.
#define MORVAK_ICU_TEXT(name) MORVAK_ICU_TEXT_(name)
#define MORVAK_ICU_TEXT_(name) #name

namespace morvak::unicode {
namespace {

// The ICU functions the classes below ask, resolved once; their types are
// ICU's own declarations.
struct Icu {
  decltype(&::u_hasBinaryProperty) hasBinaryProperty;
  decltype(&::u_tolower) tolower;
  decltype(&::u_charType) charType;
};

constexpr std::string_view kWhat = "the Unicode library";

Result<Icu> loadIcu() {
  MORVAK_ASSIGN_OR_RETURN(void* library, OpenLibrary("libicuuc.so." U_ICU_VERSION_SHORT, kWhat));
  Icu icu{};
  MORVAK_TRY(ResolveFunction(library, kWhat, icu.hasBinaryProperty, MORVAK_ICU_TEXT(u_hasBinaryProperty)));
  MORVAK_TRY(ResolveFunction(library, kWhat, icu.tolower, MORVAK_ICU_TEXT(u_tolower)));
  MORVAK_TRY(ResolveFunction(library, kWhat, icu.charType, MORVAK_ICU_TEXT(u_charType)));
  return icu;
}

// ICU, loaded at the first character outside ASCII: a verb whose text is
// all ASCII never maps it (nor its 30 MB of data).
const Icu& icu() {
  static const Icu loaded = [] {
    Result<Icu> icu = loadIcu();
    if (!icu) LibraryCannotBeLoaded(icu.error());
    return *icu;
  }();
  return loaded;
}

}  // namespace

bool ValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Eight ASCII bytes at a time.
    if (s.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Rune r = Decode(s, i);
    if (!r.valid) return false;
    i += r.len;
  }
  return true;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Each class answers an ASCII character itself, as ICU does (the tests
// hold the two to each other over all of ASCII).

bool IsWhiteSpace(char32_t cp) {
  if (cp < 0x80) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  return icu().hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

bool IsControl(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

bool IsBidiControl(char32_t cp) {
  if (cp < 0x80) return false;
  return icu().hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_BIDI_CONTROL);
}

bool ChangesWhenLowered(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z';
  return icu().tolower(static_cast<UChar32>(cp)) != static_cast<UChar32>(cp);
}

bool IsPrintable(char32_t cp) {
  if (cp == 0x20) return true;
  // Every ASCII character from "!" to "~" is a letter, a digit, punctuation
  // or a symbol; the rest are controls.
  if (cp < 0x80) return cp > 0x20 && cp < 0x7F;
  switch (icu().charType(static_cast<UChar32>(cp))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

std::string_view TrimWhiteSpace(std::string_view s) {
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = Decode(s, i);
    if (!r.valid || !IsWhiteSpace(r.cp)) {
      if (begin == s.size()) begin = i;
      end = i + r.len;
    }
    i += r.len;
  }
  if (begin >= end) return {};
  return s.substr(begin, end - begin);
}

}  // namespace morvak::unicode
