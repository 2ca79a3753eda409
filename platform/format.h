// The one message formatter. Verbs: %s (text as is), %d (decimal), %q (text
// in double quotes with escapes, a text of more than 1024 bytes cut to its
// first 1024 or fewer, where a character begins, and followed by its length
// as in "abc"… (8388608 bytes); a Char in single quotes), %v (a list of texts
// as [a b c], an error as its message, else as %s/%d), %w (an error's message,
// attaching it as the cause), %c (a Char), %x/%X (hex; a width such as %04X
// pads with zeros), %% (a percent sign).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/error.h"

namespace morvak {

// One character (a code point or a byte value) to print with %q or %c.
struct Char {
  char32_t cp;
};

class FormatArg {
 public:
  enum class Type { kText, kSigned, kUnsigned, kError, kList, kChar };

  FormatArg(std::string_view s) : type_(Type::kText), text_(s) {}
  FormatArg(const std::string& s) : type_(Type::kText), text_(s) {}
  FormatArg(const char* s) : type_(Type::kText), text_(s) {}
  FormatArg(int v) : type_(Type::kSigned), signed_(v) {}
  FormatArg(long v) : type_(Type::kSigned), signed_(v) {}
  FormatArg(long long v) : type_(Type::kSigned), signed_(v) {}
  FormatArg(unsigned v) : type_(Type::kUnsigned), unsigned_(v) {}
  FormatArg(unsigned long v) : type_(Type::kUnsigned), unsigned_(v) {}
  FormatArg(unsigned long long v) : type_(Type::kUnsigned), unsigned_(v) {}
  FormatArg(char32_t v) : type_(Type::kUnsigned), unsigned_(v) {}
  FormatArg(Char c) : type_(Type::kChar), unsigned_(c.cp) {}
  FormatArg(const Error& e) : type_(Type::kError), error_(&e) {}
  FormatArg(const std::vector<std::string>& list) : type_(Type::kList), list_(&list) {}

  Type type() const { return type_; }
  std::string_view text() const { return text_; }
  std::int64_t as_signed() const { return signed_; }
  std::uint64_t as_unsigned() const { return unsigned_; }
  const Error* error() const { return error_; }
  const std::vector<std::string>* list() const { return list_; }

 private:
  Type type_;
  std::string_view text_;
  std::int64_t signed_ = 0;
  std::uint64_t unsigned_ = 0;
  const Error* error_ = nullptr;
  const std::vector<std::string>* list_ = nullptr;
};

// Quotes s as %q does, but whole: "\"", "\\", \a \b \f \n \r \t \v, other
// controls and DEL as \xHH, non-printable characters as \uhhhh or
// \Uhhhhhhhh, each byte of ill-formed UTF-8 as \xHH; printable characters raw.
std::string Quote(std::string_view s);

// Text from outside (a path, a command-line word, a child's standard error)
// made safe for a terminal or a log: printable characters, quotes and
// backslashes stand as they are, so plain text is unchanged; controls, line
// feeds, bidirectional and other non-printable characters, and each byte of
// ill-formed UTF-8 are written as Quote writes them, without the quotes.
std::string TerminalSafe(std::string_view s);

// The words joined by ", ", in the order given.
std::string JoinWords(std::span<const std::string_view> words);
// The words joined by ", ", but the last by beforeLast instead: " or " gives
// "a, b or c", ", or " gives "a, b, or c"; one word stands alone.
constexpr std::string JoinWordsOr(std::span<const std::string_view> words, std::string_view beforeLast) {
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined += i + 1 == words.size() ? beforeLast : std::string_view(", ");
    joined += words[i];
  }
  return joined;
}
// " (accepted: a, b, c)": what a refusal of a word outside a closed set
// appends, the set's words in the order given.
std::string AcceptedWords(std::span<const std::string_view> words);

// Formats and returns the text; a %w error is ignored here.
std::string FormatText(std::string_view fmt, std::initializer_list<FormatArg> args);
// Formats an Error; the first %w argument becomes its cause.
[[nodiscard]] Error FormatError(std::string_view fmt, std::initializer_list<FormatArg> args);

// Only arguments a verb can print are taken, so an overload of the same name
// elsewhere (a storage failure's Errorf, say) is never shadowed by these.
template <class... Args>
  requires(std::is_constructible_v<FormatArg, const Args&> && ...)
std::string Sprintf(std::string_view fmt, const Args&... args) {
  return FormatText(fmt, {FormatArg(args)...});
}

template <class... Args>
  requires(std::is_constructible_v<FormatArg, const Args&> && ...)
[[nodiscard]] Error Errorf(std::string_view fmt, const Args&... args) {
  return FormatError(fmt, {FormatArg(args)...});
}

// Errorf wrapped for returning from a function that yields a Result.
template <class... Args>
  requires(std::is_constructible_v<FormatArg, const Args&> && ...)
[[nodiscard]] std::unexpected<Error> Failf(std::string_view fmt, const Args&... args) {
  return std::unexpected<Error>(FormatError(fmt, {FormatArg(args)...}));
}

}  // namespace morvak
