// The lenient reader's token walk. It builds the same value tree as the
// strict reader's walk, but asks for the grammar only, and keeps the open
// containers on a stack of its own: an answer of 1 MiB may nest a million
// levels deep, which no call stack should have to hold. Its strings are
// read by the strict reader's loop (jsonimpl::readString), with hooks of its
// own.
#include "delivery/json/lenient.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "delivery/json/json_internal.h"
#include "platform/unicode.h"

namespace morvak::delivery {
namespace {

using NodeKind = json::Document::NodeKind;

class LenientParser {
 public:
  LenientParser(std::string_view data, json::Document& doc) : data_(data), doc_(doc) {}

  Status run() {
    skipSpace();
    for (;;) {
      // A value starts at pos_.
      if (pos_ >= data_.size()) return unexpectedEnd();
      const char c = data_[pos_];
      if (c == '{' || c == '[') {
        ++pos_;
        const bool object = c == '{';
        open_.push_back({doc_.Push(object ? NodeKind::kObject : NodeKind::kArray, 0, 0), 0, object});
        skipSpace();
        if (pos_ >= data_.size()) return unexpectedEnd();
        if (data_[pos_] != (object ? '}' : ']')) {
          if (object) MORVAK_TRY(memberName());
          continue;
        }
        // An empty container: closed here, it is the value just read.
        ++pos_;
        doc_.Close(open_.back().node, 0);
        open_.pop_back();
      } else {
        MORVAK_TRY(scalar());
      }
      // A value ended: close every container that ends with it.
      for (;;) {
        skipSpace();
        if (open_.empty()) {
          if (pos_ < data_.size()) return invalid("after top-level value");
          return {};
        }
        Open& top = open_.back();
        ++top.count;
        if (pos_ >= data_.size()) return unexpectedEnd();
        if (data_[pos_] == ',') {
          ++pos_;
          skipSpace();
          if (top.object) MORVAK_TRY(memberName());
          break;
        }
        if (data_[pos_] != (top.object ? '}' : ']'))
          return invalid(top.object ? "after object key:value pair" : "after array element");
        ++pos_;
        doc_.Close(top.node, top.count);
        open_.pop_back();
      }
    }
  }

 private:
  struct Open {
    std::uint32_t node;
    std::uint32_t count;
    bool object;
  };

  std::unexpected<Error> unexpectedEnd() const { return Failf("parse JSON: unexpected end of JSON input"); }

  std::unexpected<Error> invalid(std::string_view context) const {
    const auto b = static_cast<unsigned char>(data_[pos_]);
    // A byte from 0x80 up is no character on its own: it shows as its value.
    if (b >= 0x80) return Failf("parse JSON: invalid character '\\x%02x' %s at byte %d", unsigned{b}, context, pos_);
    return Failf("parse JSON: invalid character %q %s at byte %d", Char{b}, context, pos_);
  }

  void skipSpace() {
    while (pos_ < data_.size()) {
      const char c = data_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // A member's name and its colon, up to the start of its value.
  Status memberName() {
    if (pos_ >= data_.size()) return unexpectedEnd();
    if (data_[pos_] != '"') return invalid("looking for beginning of object key string");
    MORVAK_TRY(string());
    skipSpace();
    if (pos_ >= data_.size()) return unexpectedEnd();
    if (data_[pos_] != ':') return invalid("after object key");
    ++pos_;
    skipSpace();
    return {};
  }

  Status scalar() {
    switch (data_[pos_]) {
      case '"': return string();
      case 't': return literal("true", NodeKind::kTrue);
      case 'f': return literal("false", NodeKind::kFalse);
      case 'n': return literal("null", NodeKind::kNull);
      default: return number();
    }
  }

  Status literal(std::string_view word, NodeKind kind) {
    for (const char w : word) {
      if (pos_ >= data_.size()) return unexpectedEnd();
      if (data_[pos_] != w) return invalid("in literal");
      ++pos_;
    }
    doc_.Push(kind, 0, 0);
    return {};
  }

  bool digit() const { return pos_ < data_.size() && data_[pos_] >= '0' && data_[pos_] <= '9'; }

  Status digits(std::string_view context) {
    if (!digit()) return pos_ >= data_.size() ? unexpectedEnd() : invalid(context);
    while (digit()) ++pos_;
    return {};
  }

  // By the grammar only: its value is the business of a declared integer.
  Status number() {
    const std::size_t start = pos_;
    if (data_[pos_] == '-') ++pos_;
    if (!digit()) {
      if (pos_ >= data_.size()) return unexpectedEnd();
      return invalid(pos_ == start ? "looking for beginning of value" : "in numeric literal");
    }
    if (data_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < data_.size() && data_[pos_] == '.') {
      ++pos_;
      MORVAK_TRY(digits("after decimal point in numeric literal"));
    }
    if (pos_ < data_.size() && (data_[pos_] == 'e' || data_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < data_.size() && (data_[pos_] == '+' || data_[pos_] == '-')) ++pos_;
      MORVAK_TRY(digits("in exponent of numeric literal"));
    }
    doc_.Push(NodeKind::kNumber, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(pos_ - start));
    return {};
  }

  // The hooks of the shared string loop: the lenient reader asks for UTF-8
  // only, and keeps a surrogate escape that is not one of a pair in the
  // three-byte form, which a declared text refuses.
  struct StringHooks {
    LenientParser& parser;

    bool fault(std::unexpected<Error> e) {
      parser.fault_ = std::move(e).error();
      return false;
    }
    bool end() { return fault(parser.unexpectedEnd()); }
    bool control(std::size_t at) {
      return fault(Failf("JSON string at byte %d contains an unescaped control character", at));
    }
    // Outside texts a byte that is not UTF-8 is no token at all, so
    // checking texts checks the whole document.
    bool character(const char*& p) {
      const std::string_view data = parser.data_;
      const unicode::Rune r = unicode::Decode(data, static_cast<std::size_t>(p - data.data()));
      if (!r.valid) return fault(Failf("JSON document is not valid UTF-8"));
      p += r.len;
      return true;
    }
    bool escape(std::size_t at, char32_t& cp, std::size_t& next) {
      const std::string_view data = parser.data_;
      if (at + 1 >= data.size()) return end();
      const char e = data[at + 1];
      if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        cp = static_cast<char32_t>(jsonimpl::simpleEscape(e));
        next = at + 2;
        return true;
      }
      if (e != 'u') {
        return fault(Failf("invalid JSON string escape at byte %d: unsupported escape \\%c", at,
                           Char{static_cast<unsigned char>(e)}));
      }
      const std::optional<char32_t> unit = jsonimpl::hexCodeUnit(data, at + 2);
      if (!unit) return fault(Failf("invalid JSON string escape at byte %d: not four hexadecimal digits", at));
      cp = *unit;
      next = at + 6;
      if (jsonimpl::isHighSurrogate(cp) && data.size() - next >= 6 && data[next] == '\\' && data[next + 1] == 'u') {
        if (const std::optional<char32_t> low = jsonimpl::hexCodeUnit(data, next + 2);
            low && jsonimpl::isLowSurrogate(*low)) {
          cp = jsonimpl::surrogatePair(cp, *low);
          next += 6;
        }
      }
      return true;
    }
  };

  // The string whose opening quotation mark is at pos_.
  Status string() {
    StringHooks hooks{*this};
    if (!jsonimpl::readString(hooks, data_, doc_, pos_)) return std::unexpected(std::move(fault_));
    return {};
  }

  std::string_view data_;
  json::Document& doc_;
  std::size_t pos_ = 0;
  // The containers open at pos_, innermost last.
  std::vector<Open> open_;
  // Why the string just read was refused.
  Error fault_;
};

}  // namespace

Result<json::Document> parseLenientJSON(std::string_view data) {
  if (data.empty()) return Failf("JSON document is empty");
  if (data.size() > json::Document::kMaxBytes)
    return Failf("JSON document of %d bytes is longer than %d bytes", data.size(), json::Document::kMaxBytes);
  json::Document doc;
  doc.Reset(data);
  MORVAK_TRY(LenientParser(data, doc).run());
  return doc;
}

}  // namespace morvak::delivery
