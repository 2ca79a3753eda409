#include "platform/format.h"

#include <charconv>

#include "platform/unicode.h"

namespace morvak {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, std::uint64_t v, int width, bool upper) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
  std::string digits(buf, end);
  if (upper) {
    for (char& c : digits) {
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out.push_back('0');
  out += digits;
}

void AppendEscapedRune(std::string& out, char32_t cp, char quote) {
  if (cp == static_cast<char32_t>(quote) || cp == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(cp));
    return;
  }
  if (unicode::IsPrintable(cp)) {
    unicode::AppendUtf8(out, cp);
    return;
  }
  switch (cp) {
    case 0x07: out += "\\a"; return;
    case 0x08: out += "\\b"; return;
    case 0x0C: out += "\\f"; return;
    case 0x0A: out += "\\n"; return;
    case 0x0D: out += "\\r"; return;
    case 0x09: out += "\\t"; return;
    case 0x0B: out += "\\v"; return;
    default: break;
  }
  if (cp < 0x20 || cp == 0x7F) {
    out += "\\x";
    out.push_back(kHex[cp >> 4]);
    out.push_back(kHex[cp & 0xF]);
  } else if (cp < 0x10000) {
    out += "\\u";
    AppendHex(out, cp, 4, false);
  } else {
    out += "\\U";
    AppendHex(out, cp, 8, false);
  }
}

// Each byte of ill-formed UTF-8 as \xHH, non-printable characters as
// AppendEscapedRune writes them; printable ones raw, but for the quote and
// the backslash when the text stands inside quotes.
void AppendEscaped(std::string& out, std::string_view s, bool quoted) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unicode::Rune r = unicode::Decode(s, i);
    if (!r.valid) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      i += 1;
      continue;
    }
    if (!quoted && unicode::IsPrintable(r.cp)) {
      out.append(s.substr(i, r.len));
    } else {
      AppendEscapedRune(out, r.cp, '"');
    }
    i += r.len;
  }
}

// One character in single quotes, as %q of a Char prints it.
std::string QuoteChar(char32_t cp) {
  std::string out = "'";
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = unicode::kReplacement;
  AppendEscapedRune(out, cp, '\'');
  out.push_back('\'');
  return out;
}

// %q cuts a longer text to a prefix of at most this many bytes, so that a
// damaged value of megabytes never makes a message of megabytes. Twice the
// longest bound of a name a message quotes (a store key, a repository path:
// 512 bytes), so that a name past its bound is still quoted whole.
constexpr std::size_t kQuotedPrefixBytes = 1024;

// s quoted, or, when longer than kQuotedPrefixBytes, its prefix quoted (cut
// where a character begins) and followed by its length.
void AppendQuotedPrefix(std::string& out, std::string_view s) {
  if (s.size() <= kQuotedPrefixBytes) {
    out += Quote(s);
    return;
  }
  std::size_t cut = kQuotedPrefixBytes;
  // A character of well-formed UTF-8 has at most three continuation bytes.
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++back) --cut;
  out += Quote(s.substr(0, cut));
  out += "\u2026 (";  // an ellipsis
  char buf[32];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, s.size()).ptr);
  out += " bytes)";
}

void AppendDecimal(std::string& out, const FormatArg& a) {
  char buf[32];
  auto r = a.type() == FormatArg::Type::kSigned ? std::to_chars(buf, buf + sizeof buf, a.as_signed())
                                                : std::to_chars(buf, buf + sizeof buf, a.as_unsigned());
  out.append(buf, r.ptr);
}

void AppendPlain(std::string& out, const FormatArg& a) {
  switch (a.type()) {
    case FormatArg::Type::kText: out += a.text(); break;
    case FormatArg::Type::kSigned:
    case FormatArg::Type::kUnsigned: AppendDecimal(out, a); break;
    case FormatArg::Type::kError: out += a.error()->message(); break;
    case FormatArg::Type::kChar: unicode::AppendUtf8(out, a.as_unsigned()); break;
    case FormatArg::Type::kList: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : *a.list()) {
        if (!first) out.push_back(' ');
        first = false;
        out += item;
      }
      out.push_back(']');
      break;
    }
  }
}

std::string Format(std::string_view fmt, std::initializer_list<FormatArg> args, const Error** wrapped) {
  std::string out;
  out.reserve(fmt.size() + 32);
  auto next = args.begin();
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    const char c = fmt[i];
    if (c != '%' || i + 1 >= fmt.size()) {
      out.push_back(c);
      continue;
    }
    ++i;
    if (fmt[i] == '%') {
      out.push_back('%');
      continue;
    }
    int width = 0;
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') width = width * 10 + (fmt[i++] - '0');
    if (i >= fmt.size()) break;
    const char verb = fmt[i];
    if (next == args.end()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const FormatArg& a = *next++;
    switch (verb) {
      case 'q':
        if (a.type() == FormatArg::Type::kChar) {
          out += QuoteChar(a.as_unsigned());
        } else if (a.type() == FormatArg::Type::kText) {
          AppendQuotedPrefix(out, a.text());
        } else {
          std::string plain;
          AppendPlain(plain, a);
          AppendQuotedPrefix(out, plain);
        }
        break;
      case 'x':
      case 'X':
        AppendHex(out, a.type() == FormatArg::Type::kSigned ? static_cast<std::uint64_t>(a.as_signed()) : a.as_unsigned(),
                  width, verb == 'X');
        break;
      case 'w':
        if (a.type() == FormatArg::Type::kError && wrapped != nullptr && *wrapped == nullptr) *wrapped = a.error();
        AppendPlain(out, a);
        break;
      default:  // s, d, v, c
        AppendPlain(out, a);
        break;
    }
  }
  return out;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  AppendEscaped(out, s, true);
  out.push_back('"');
  return out;
}

std::string TerminalSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, false);
  return out;
}

std::string FormatText(std::string_view fmt, std::initializer_list<FormatArg> args) {
  return Format(fmt, args, nullptr);
}

std::string JoinWords(std::span<const std::string_view> words) {
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += words[i];
  }
  return joined;
}

std::string AcceptedWords(std::span<const std::string_view> words) { return " (accepted: " + JoinWords(words) + ")"; }

Error FormatError(std::string_view fmt, std::initializer_list<FormatArg> args) {
  const Error* wrapped = nullptr;
  Error e(Format(fmt, args, &wrapped));
  if (wrapped != nullptr) return std::move(e).WithCause(*wrapped);
  return e;
}

}  // namespace morvak
