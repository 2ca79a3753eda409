// The lenient reader's token walk. It builds the same value tree as the
// strict reader's walk, but asks for the grammar only, and keeps the open
// containers on a stack of its own: an answer of 1 MiB may nest a million
// levels deep, which no call stack should have to hold.
#include "delivery/json/lenient.h"

#include <cstdint>
#include <cstring>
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

  std::unexpected<Error> controlAt(std::size_t at) const {
    return Failf("JSON string at byte %d contains an unescaped control character", at);
  }

  // The length of the character at p, which is not ASCII, or nothing when
  // the bytes there are not UTF-8. Outside texts such a byte is no token
  // at all, so checking texts checks the whole document.
  std::optional<std::size_t> character(const char* p) const {
    const unicode::Rune r = unicode::Decode(data_, static_cast<std::size_t>(p - data_.data()));
    if (!r.valid) return std::nullopt;
    return r.len;
  }

  std::unexpected<Error> notUtf8() const { return Failf("JSON document is not valid UTF-8"); }

  // The string whose opening quotation mark is at pos_.
  Status string() {
    const char* const base = data_.data();
    const char* const end = base + data_.size();
    const char* const start = base + pos_ + 1;
    const char* p = start;
    for (;;) {
      p += jsonimpl::plainRun(p, end);
      if (p >= end) return unexpectedEnd();
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        doc_.Push(NodeKind::kRawString, static_cast<std::uint32_t>(start - base),
                  static_cast<std::uint32_t>(p - start));
        pos_ = static_cast<std::size_t>(p + 1 - base);
        return {};
      }
      if (c == '\\') return escapedString(start, p);
      if (c < 0x20) return controlAt(static_cast<std::size_t>(p - base));
      const std::optional<std::size_t> len = character(p);
      if (!len) return notUtf8();
      p += *len;
    }
  }

  // Four hexadecimal digits at data_[at], or nothing.
  std::optional<char32_t> hex4(std::size_t at) const {
    if (at > data_.size() || data_.size() - at < 4) return std::nullopt;
    char32_t v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char c = data_[k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<char32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<char32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<char32_t>(c - 'A' + 10);
      else return std::nullopt;
    }
    return v;
  }

  // The rest of a string from its first escape at p, unescaped into the
  // document's text buffer. A surrogate escape that is not one of a pair
  // is kept in the three-byte form, which a declared text refuses.
  Status escapedString(const char* start, const char* p) {
    const char* const base = data_.data();
    const char* const end = base + data_.size();
    char* const text = doc_.text_buffer();
    const std::size_t first = doc_.text_size();
    std::size_t w = first;
    std::memcpy(text + w, start, static_cast<std::size_t>(p - start));
    w += static_cast<std::size_t>(p - start);
    for (;;) {
      const std::size_t run = jsonimpl::plainRun(p, end);
      std::memcpy(text + w, p, run);
      w += run;
      p += run;
      if (p >= end) return unexpectedEnd();
      const auto c = static_cast<unsigned char>(*p);
      const auto at = static_cast<std::size_t>(p - base);
      if (c == '"') {
        doc_.Push(NodeKind::kString, static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(w - first));
        doc_.set_text_size(w);
        pos_ = at + 1;
        return {};
      }
      if (c < 0x20) return controlAt(at);
      if (c != '\\') {
        const std::optional<std::size_t> len = character(p);
        if (!len) return notUtf8();
        std::memcpy(text + w, p, *len);
        w += *len;
        p += *len;
        continue;
      }
      if (at + 1 >= data_.size()) return unexpectedEnd();
      const char e = p[1];
      if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        text[w++] = jsonimpl::simpleEscape(e);
        p += 2;
        continue;
      }
      if (e != 'u') {
        return Failf("invalid JSON string escape at byte %d: unsupported escape \\%c", at,
                     Char{static_cast<unsigned char>(e)});
      }
      const std::optional<char32_t> unit = hex4(at + 2);
      if (!unit) return Failf("invalid JSON string escape at byte %d: not four hexadecimal digits", at);
      char32_t cp = *unit;
      std::size_t next = at + 6;
      if (cp >= 0xD800 && cp <= 0xDBFF && data_.size() - next >= 6 && data_[next] == '\\' && data_[next + 1] == 'u') {
        if (const std::optional<char32_t> low = hex4(next + 2); low && *low >= 0xDC00 && *low <= 0xDFFF) {
          cp = 0x10000 + (cp - 0xD800) * 0x400 + (*low - 0xDC00);
          next += 6;
        }
      }
      w += jsonimpl::putUtf8(text + w, cp);
      p = base + next;
    }
  }

  std::string_view data_;
  json::Document& doc_;
  std::size_t pos_ = 0;
  // The containers open at pos_, innermost last.
  std::vector<Open> open_;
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
