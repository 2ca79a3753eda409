// The document checks of the strict reader.
//
// Their faults are reported in a fixed order: UTF-8 over the whole document
// first, then a scan of every string, then the token walk. A document that
// passes needs only the walk: the parser checks each string as it reads it,
// and a byte that is not UTF-8 either lies in a string or breaks the syntax.
// So the walk runs alone first, and only when it refuses are the checks
// taken again one at a time, to report the fault that their order names.
#include "delivery/json/strict.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <set>

#include "delivery/json/json_internal.h"
#include "platform/unicode.h"

namespace morvak::delivery {
namespace {

using NodeKind = json::Document::NodeKind;

// Up to this many names, an object's names are compared one by one.
constexpr std::size_t kLinearNames = 16;

Error unexpectedEnd() { return Error("unexpected end of JSON input"); }

// ---- the string scan, in the order its faults are reported ----

Result<unsigned> decodeHexCodeUnit(std::string_view data, std::size_t j) {
  if (const std::optional<char32_t> unit = jsonimpl::hexCodeUnit(data, j)) return static_cast<unsigned>(*unit);
  if (j > data.size() || data.size() - j < 4) return Failf("truncated Unicode escape");
  std::size_t k = j;
  while (jsonimpl::hexDigit(data[k]) >= 0) ++k;
  return Failf("invalid hexadecimal digit %q", Char{static_cast<unsigned char>(data[k])});
}

struct Escape {
  std::size_t next;
  std::optional<char32_t> cp;
};

Result<Escape> decodeJSONEscape(std::string_view data, std::size_t i) {
  if (i + 1 >= data.size()) return Failf("truncated escape");
  const char c = data[i + 1];
  switch (c) {
    case '"':
    case '/':
    case '\\':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': return Escape{i + 2, std::nullopt};
    case 'u': break;
    default: return Failf("unsupported escape \\%c", Char{static_cast<unsigned char>(c)});
  }
  MORVAK_ASSIGN_OR_RETURN(const unsigned high, decodeHexCodeUnit(data, i + 2));
  if (jsonimpl::isHighSurrogate(high)) {
    if (data.size() - i < 12 || data[i + 6] != '\\' || data[i + 7] != 'u') {
      return Failf("high surrogate is not followed by a low surrogate");
    }
    MORVAK_ASSIGN_OR_RETURN(const unsigned low, decodeHexCodeUnit(data, i + 8));
    if (!jsonimpl::isLowSurrogate(low)) return Failf("high surrogate is not followed by a low surrogate");
    return Escape{i + 12, jsonimpl::surrogatePair(high, low)};
  }
  if (jsonimpl::isLowSurrogate(high)) return Failf("unpaired low surrogate");
  return Escape{i + 6, static_cast<char32_t>(high)};
}

std::unexpected<Error> noncharacterAt(std::size_t at, char32_t cp) {
  return Failf("JSON string at byte %d contains Unicode noncharacter U+%04X", at, cp);
}

Result<std::size_t> validateIJSONString(std::string_view data, std::size_t start) {
  std::size_t i = start + 1;
  while (i < data.size()) {
    const auto b = static_cast<unsigned char>(data[i]);
    if (b == '"') return i + 1;
    if (b == '\\') {
      auto esc = decodeJSONEscape(data, i);
      if (!esc) return Failf("invalid JSON string escape at byte %d: %w", i, esc.error());
      if (esc->cp && unicode::IsNoncharacter(*esc->cp)) return noncharacterAt(i, *esc->cp);
      i = esc->next;
      continue;
    }
    if (b < 0x20) return Failf("JSON string at byte %d contains an unescaped control character", i);
    if (b < 0x80) {
      ++i;
      continue;
    }
    const unicode::Rune r = unicode::Decode(data, i);
    if (unicode::IsNoncharacter(r.cp)) return noncharacterAt(i, r.cp);
    i += r.len;
  }
  return Failf("JSON string at byte %d is unterminated", start);
}

Status validateIJSONStrings(std::string_view data) {
  std::size_t i = 0;
  while (i < data.size()) {
    const void* quote = std::memchr(data.data() + i, '"', data.size() - i);
    if (quote == nullptr) return {};
    i = static_cast<std::size_t>(static_cast<const char*>(quote) - data.data());
    MORVAK_ASSIGN_OR_RETURN(i, validateIJSONString(data, i));
  }
  return {};
}

// ---- the token walk ----

// Builds the tape of one document from an RFC 8259 token walk. kInOrder is
// set when the string scan has already passed and repeated names must be
// found in document order; otherwise the walk also checks every string and
// leaves the order of its faults to the caller.
template <bool kInOrder>
class Parser {
 public:
  // firstOnly: stop after the first value, reading nothing that follows it.
  Parser(std::string_view data, json::Document& doc, bool firstOnly = false)
      : data_(data), doc_(doc), first_only_(firstOnly) {}

  Status run() {
    skipSpace();
    if (pos_ >= data_.size()) return Failf("parse JSON: %w", unexpectedEnd());
    const JSONPath root;
    MORVAK_TRY(value(0, root, Wrap{Wrap::kTop, nullptr, {}}));
    if (first_only_) return {};
    skipSpace();
    if (pos_ >= data_.size()) return {};
    if (!trailingToken()) return Failf("parse trailing JSON data: %w", token_error_);
    return Failf("JSON document contains more than one value");
  }

 private:
  // Where a value token is read, which names the prefix of a token error.
  struct Wrap {
    enum Kind { kTop, kElement, kMember } kind;
    const JSONPath* container;
    std::string_view member;

    std::unexpected<Error> operator()(const Error& e) const {
      switch (kind) {
        case kElement: return Failf("parse array element at %s: %w", container->str(), e);
        case kMember: return Failf("parse value for member %q at %s: %w", member, container->str(), e);
        case kTop: break;
      }
      return Failf("parse JSON: %w", e);
    }
  };

  void skipSpace() {
    while (pos_ < data_.size()) {
      const char c = data_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  Error invalid(std::size_t at, std::string_view context) const {
    const auto b = static_cast<unsigned char>(data_[at]);
    // A byte from 0x80 up is no character on its own: it shows as its value.
    if (b >= 0x80) return Errorf("invalid character '\\x%02x' %s at byte %d", unsigned{b}, context, at);
    return Errorf("invalid character %q %s at byte %d", Char{b}, context, at);
  }

  Status value(int depth, const JSONPath& path, const Wrap& wrap) {
    const char c = data_[pos_];
    switch (c) {
      case '{':
      case '[':
        ++pos_;
        if (depth >= kMaxJSONDepth) return Failf("JSON nesting at %s exceeds %d levels", path.str(), kMaxJSONDepth);
        return c == '{' ? object(depth + 1, path) : array(depth + 1, path);
      case '"':
        if (!string()) return wrap(token_error_);
        return {};
      case 't': return literal("true", NodeKind::kTrue, wrap);
      case 'f': return literal("false", NodeKind::kFalse, wrap);
      case 'n': return literal("null", NodeKind::kNull, wrap);
      default: break;
    }
    if (c != '-' && (c < '0' || c > '9')) return wrap(invalid(pos_, "looking for beginning of value"));
    const std::size_t start = pos_;
    bool integer = true;
    if (!number(integer)) return wrap(token_error_);
    const std::size_t len = pos_ - start;
    doc_.Push(NodeKind::kNumber, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(len));
    // An integer of at most 308 digits is below the largest binary64; any
    // other number is parsed to see that it stays finite.
    const std::size_t digits = len - (c == '-' ? 1 : 0);
    if (!integer || digits > 308) {
      const std::string_view text = data_.substr(start, len);
      if (!std::isfinite(jsonimpl::parseJSONNumber(text))) {
        return Failf("JSON number %q at %s is not finite IEEE 754 binary64", text, path.str());
      }
    }
    return {};
  }

  Status literal(std::string_view word, NodeKind kind, const Wrap& wrap) {
    if (!lexLiteral(word)) return wrap(token_error_);
    doc_.Push(kind, 0, 0);
    return {};
  }

  // The token readers below give false on a fault, kept in token_error_
  // for the caller to wrap: a bool, not a Status, on the hottest calls.
  bool tokenFault(Error e) {
    token_error_ = std::move(e);
    return false;
  }

  bool lexLiteral(std::string_view word) {
    if (data_.size() - pos_ >= word.size() && data_.compare(pos_, word.size(), word) == 0) {
      pos_ += word.size();
      return true;
    }
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (pos_ + i >= data_.size()) return tokenFault(unexpectedEnd());
      if (data_[pos_ + i] != word[i]) {
        pos_ += i;
        return tokenFault(invalid(pos_, "in literal"));
      }
    }
    return true;
  }

  // The number at pos_, by the RFC 8259 grammar; integer tells whether it
  // has neither fraction nor exponent.
  bool number(bool& integer) {
    const char* const base = data_.data();
    const char* const end = base + data_.size();
    const char* p = base + pos_;
    auto fail = [&](const char* at) {
      if (at >= end) return tokenFault(unexpectedEnd());
      pos_ = static_cast<std::size_t>(at - base);
      return tokenFault(invalid(pos_, "in numeric literal"));
    };
    auto digit = [&](const char* q) { return q < end && *q >= '0' && *q <= '9'; };
    // Past a digit, the rest of its run, eight bytes at a time.
    auto run = [&](const char* q) {
      for (; end - q >= 8; q += 8) {
        if (const std::size_t k = jsonimpl::leadingDigits(jsonimpl::load8(q)); k < 8) return q + k;
      }
      while (digit(q)) ++q;
      return q;
    };
    if (*p == '-') ++p;
    if (!digit(p)) return fail(p);
    p = *p == '0' ? p + 1 : run(p + 1);
    integer = true;
    if (p < end && *p == '.') {
      integer = false;
      ++p;
      if (!digit(p)) return fail(p);
      p = run(p + 1);
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      integer = false;
      ++p;
      if (p < end && (*p == '+' || *p == '-')) ++p;
      if (!digit(p)) return fail(p);
      p = run(p + 1);
    }
    pos_ = static_cast<std::size_t>(p - base);
    return true;
  }

  // The character at *p, which is not ASCII: well-formed UTF-8 and not a
  // noncharacter. Moves p past it.
  bool character(const char*& p) {
    const auto at = static_cast<std::size_t>(p - data_.data());
    const unicode::Rune r = unicode::Decode(data_, at);
    if (!r.valid) return tokenFault(Error("JSON document is not valid UTF-8"));
    if (unicode::IsNoncharacter(r.cp)) return tokenFault(noncharacterAt(at, r.cp).error());
    p += r.len;
    return true;
  }

  // The hooks of the shared string loop: the strict reader refuses a
  // noncharacter, and a surrogate escape that is not one of a pair.
  struct StringHooks {
    Parser& parser;

    bool end() { return parser.tokenFault(unexpectedEnd()); }
    bool control(std::size_t at) {
      return parser.tokenFault(Errorf("JSON string at byte %d contains an unescaped control character", at));
    }
    bool character(const char*& p) { return parser.character(p); }
    bool escape(std::size_t at, char32_t& cp, std::size_t& next) {
      auto esc = decodeJSONEscape(parser.data_, at);
      if (!esc) return parser.tokenFault(Errorf("invalid JSON string escape at byte %d: %w", at, esc.error()));
      if (esc->cp && unicode::IsNoncharacter(*esc->cp)) return parser.tokenFault(noncharacterAt(at, *esc->cp).error());
      cp = esc->cp ? *esc->cp : static_cast<char32_t>(jsonimpl::simpleEscape(parser.data_[at + 1]));
      next = esc->next;
      return true;
    }
  };

  // The string whose opening quotation mark is at pos_; pushes its node and
  // moves past it. Text without escapes stays in the input.
  bool string() {
    StringHooks hooks{*this};
    return jsonimpl::readString(hooks, data_, doc_, pos_);
  }

  Status array(int depth, const JSONPath& path) {
    const std::uint32_t node = doc_.Push(NodeKind::kArray, 0, 0);
    std::uint32_t count = 0;
    skipSpace();
    if (pos_ < data_.size() && data_[pos_] != ']' && data_[pos_] != '}') {
      const Wrap wrap{Wrap::kElement, &path, {}};
      for (;;) {
        MORVAK_TRY(value(depth, path.Index(count), wrap));
        ++count;
        skipSpace();
        if (pos_ >= data_.size() || data_[pos_] == ']' || data_[pos_] == '}') break;
        if (data_[pos_] != ',') return wrap(invalid(pos_, "after array element"));
        ++pos_;
        skipSpace();
        if (pos_ >= data_.size()) return wrap(unexpectedEnd());
      }
    }
    if (pos_ >= data_.size()) return Failf("close array at %s: %w", path.str(), unexpectedEnd());
    if (data_[pos_] != ']') {
      return Failf("close array at %s: %w", path.str(),
                   invalid(pos_, count == 0 ? "looking for beginning of value" : "after array element"));
    }
    ++pos_;
    doc_.Close(node, count);
    return {};
  }

  Status object(int depth, const JSONPath& path) {
    const std::uint32_t node = doc_.Push(NodeKind::kObject, 0, 0);
    const std::size_t names_base = names_.size();
    std::set<std::string_view> seen;  // in order only, past kLinearNames names
    std::uint32_t count = 0;
    for (;;) {
      skipSpace();
      if (pos_ >= data_.size()) return Failf("close object at %s: %w", path.str(), unexpectedEnd());
      if (data_[pos_] == '}' || data_[pos_] == ']') {
        if (data_[pos_] == ']') {
          return Failf("close object at %s: %w", path.str(),
                       invalid(pos_, count == 0 ? "looking for beginning of object key string" : "after object key:value pair"));
        }
        ++pos_;
        if constexpr (!kInOrder) {
          if (count > kLinearNames) MORVAK_TRY(noRepeatedNames(names_base, path));
        }
        names_.resize(names_base);
        doc_.Close(node, count);
        return {};
      }
      if (count > 0) {
        if (data_[pos_] != ',') {
          return Failf("parse object member at %s: %w", path.str(), invalid(pos_, "after object key:value pair"));
        }
        ++pos_;
        skipSpace();
        if (pos_ >= data_.size()) return Failf("parse object member at %s: %w", path.str(), unexpectedEnd());
      }
      if (data_[pos_] != '"') {
        return Failf("parse object member at %s: %w", path.str(),
                     invalid(pos_, "looking for beginning of object key string"));
      }
      const auto name_node = static_cast<std::uint32_t>(doc_.node_count());
      if (!string()) return Failf("parse object member at %s: %w", path.str(), token_error_);
      const std::string_view name = doc_.TextOf(doc_.node(name_node));
      MORVAK_TRY(newName(names_base, name, seen, path));
      skipSpace();
      const Wrap wrap{Wrap::kMember, &path, name};
      if (pos_ >= data_.size()) return wrap(unexpectedEnd());
      if (data_[pos_] != ':') return wrap(invalid(pos_, "after object key"));
      ++pos_;
      skipSpace();
      if (pos_ >= data_.size()) return wrap(unexpectedEnd());
      MORVAK_TRY(value(depth, path.Member(name), wrap));
      ++count;
    }
  }

  static std::unexpected<Error> repeated(std::string_view name, const JSONPath& path) {
    return Failf("duplicate JSON member %q at %s", name, path.str());
  }

  // Records the next name of the object whose names start at base. Small
  // objects compare it with each earlier name. Past that, the in-order walk
  // keeps a search tree, and the first walk sorts the names once when the
  // object closes: neither can be flooded by crafted names, as a hash table
  // could.
  Status newName(std::size_t base, std::string_view name, std::set<std::string_view>& seen, const JSONPath& path) {
    const std::size_t have = names_.size() - base;
    if (have < kLinearNames) {
      for (std::size_t i = base; i < names_.size(); ++i) {
        if (names_[i] == name) return repeated(name, path);
      }
    } else if constexpr (kInOrder) {
      if (seen.empty()) seen.insert(names_.begin() + static_cast<std::ptrdiff_t>(base), names_.end());
      if (!seen.insert(name).second) return repeated(name, path);
    }
    names_.push_back(name);
    return {};
  }

  Status noRepeatedNames(std::size_t base, const JSONPath& path) {
    const auto first = names_.begin() + static_cast<std::ptrdiff_t>(base);
    std::sort(first, names_.end());
    if (auto it = std::adjacent_find(first, names_.end()); it != names_.end()) return repeated(*it, path);
    return {};
  }

  // The token after the value, read only to tell what it is.
  bool trailingToken() {
    const char c = data_[pos_];
    switch (c) {
      case '{':
      case '[': return true;
      case '"': return string();
      case 't': return lexLiteral("true");
      case 'f': return lexLiteral("false");
      case 'n': return lexLiteral("null");
      default: break;
    }
    if (c != '-' && (c < '0' || c > '9')) return tokenFault(invalid(pos_, "looking for beginning of value"));
    bool integer = true;
    return number(integer);
  }

  std::string_view data_;
  json::Document& doc_;
  std::size_t pos_ = 0;
  // The names of every open object, innermost last.
  std::vector<std::string_view> names_;
  Error token_error_;
  bool first_only_ = false;
};

Status checkSize(std::string_view data) {
  if (data.empty()) return Failf("JSON document is empty");
  if (data.size() > json::Document::kMaxBytes) {
    return Failf("JSON document of %d bytes is longer than %d bytes", data.size(), json::Document::kMaxBytes);
  }
  return {};
}

Status inOrder(std::string_view data, json::Document& doc) {
  if (!unicode::ValidUtf8(data)) return Failf("JSON document is not valid UTF-8");
  MORVAK_TRY(validateIJSONStrings(data));
  doc.Reset(data);
  return Parser<true>(data, doc).run();
}

}  // namespace

Result<json::Document> validateCanonicalJSON(std::string_view data) {
  MORVAK_TRY(checkSize(data));
  json::Document doc;
  doc.Reset(data);
  if (Parser<false>(data, doc).run()) return doc;
  MORVAK_TRY(inOrder(data, doc));
  return doc;
}

Result<json::Document> validateFirstJSONValue(std::string_view data) {
  MORVAK_TRY(checkSize(data));
  json::Document doc;
  doc.Reset(data);
  if (Parser<false>(data, doc, /*firstOnly=*/true).run()) return doc;
  // The whole-document checks would look past the value, so only the walk
  // runs again, to name repeated names in document order.
  doc.Reset(data);
  MORVAK_TRY(Parser<true>(data, doc, /*firstOnly=*/true).run());
  return doc;
}

Result<json::Document> validateCanonicalJSONInOrder(std::string_view data) {
  MORVAK_TRY(checkSize(data));
  json::Document doc;
  MORVAK_TRY(inOrder(data, doc));
  return doc;
}

}  // namespace morvak::delivery
