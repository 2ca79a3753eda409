// The document checks of the strict reader: a raw string scan, then a token
// walk that builds the value tree.
#include <cmath>
#include <cstdlib>
#include <optional>
#include <unordered_set>

#include "delivery/canonical.h"
#include "platform/unicode.h"

namespace morvak::delivery {
namespace {

// An RFC 8259 tokenizer: yields values and delimiters, consumes commas and
// colons itself and refuses anything out of place.
class Tokenizer {
 public:
  // kEnd is reported only between top-level values; running out of input inside a container is an
  // error instead.
  enum class Type { kDelim, kString, kNumber, kTrue, kFalse, kNull, kEnd };
  // For kString, text holds the decoded characters without quotes; for kNumber it holds the digits
  // as written. delim is set only for kDelim.
  struct Token {
    Type type = Type::kEnd;
    char delim = 0;
    std::string text;
  };

  // Keeps a view, not a copy, so the bytes must outlive the tokenizer.
  explicit Tokenizer(std::string_view data) : data_(data) {}

  // The next byte that is not white space, or nothing at the end.
  std::optional<char> Peek() {
    skipSpace();
    if (pos_ >= data_.size()) return std::nullopt;
    return data_[pos_];
  }

  // Steps a small state machine. The innermost open container and its phase decide which byte may
  // come next, and separators are consumed on the way to the token they precede. For {"a":1} the
  // calls yield {, the string a, the number 1 and }.
  Result<Token> Next() {
    skipSpace();
    // Outside any container a further value is still returned as a token; rejecting a second one
    // is left to validateCanonicalJSON.
    if (stack_.empty()) {
      if (pos_ >= data_.size()) return Token{};
      return readValue();
    }
    if (pos_ >= data_.size()) return unexpectedEnd();
    Frame& f = stack_.back();
    const char c = data_[pos_];
    if (f.object) {
      switch (f.phase) {
        case Phase::kStart:
          if (c == '}') return close('}');
          if (c != '"') return invalid(c, "looking for beginning of object key string");
          f.phase = Phase::kAfterKey;
          return readString();
        case Phase::kAfterKey:
          if (c != ':') return invalid(c, "after object key");
          ++pos_;
          skipSpace();
          if (pos_ >= data_.size()) return unexpectedEnd();
          // The phase must be set before readValue, which may push onto stack_ and so leave f
          // dangling. It also means the parent is ready for a comma or a close once a nested
          // container ends.
          f.phase = Phase::kAfterValue;
          return readValue();
        case Phase::kAfterValue:
          if (c == '}') return close('}');
          if (c != ',') return invalid(c, "after object key:value pair");
          ++pos_;
          skipSpace();
          if (pos_ >= data_.size()) return unexpectedEnd();
          // Only a key may follow a comma, so {"a":1,} is refused at the closing brace.
          if (data_[pos_] != '"') return invalid(data_[pos_], "looking for beginning of object key string");
          f.phase = Phase::kAfterKey;
          return readString();
      }
    }
    if (f.phase == Phase::kStart) {
      if (c == ']') return close(']');
      // As with objects, f must not be touched once readValue has run.
      f.phase = Phase::kAfterValue;
      return readValue();
    }
    if (c == ']') return close(']');
    if (c != ',') return invalid(c, "after array element");
    ++pos_;
    skipSpace();
    if (pos_ >= data_.size()) return unexpectedEnd();
    // A ] right after the comma reaches readValue, which starts no value with it, so [1,] is
    // refused.
    return readValue();
  }

 private:
  enum class Phase { kStart, kAfterKey, kAfterValue };
  // One open container. Arrays go from kStart straight to kAfterValue and never use kAfterKey.
  struct Frame {
    bool object;
    Phase phase;
  };

  void skipSpace() {
    while (pos_ < data_.size()) {
      const char c = data_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  static std::unexpected<Error> unexpectedEnd() { return Failf("unexpected end of JSON input"); }

  std::unexpected<Error> invalid(char c, std::string_view context) const {
    return Failf("invalid character %q %s at byte %d", Char{static_cast<unsigned char>(c)}, context, pos_);
  }

  // The caller has matched delim to the top frame, so the stack is not empty and the pop uncovers
  // the enclosing container.
  Result<Token> close(char delim) {
    ++pos_;
    stack_.pop_back();
    return Token{Type::kDelim, delim, {}};
  }

  // Needs pos_ to be on a byte that is not white space and inside the data; the callers check
  // this. Opening a container only pushes a frame, so nesting uses no recursion here.
  Result<Token> readValue() {
    const char c = data_[pos_];
    switch (c) {
      case '{':
      case '[':
        ++pos_;
        stack_.push_back({c == '{', Phase::kStart});
        return Token{Type::kDelim, c, {}};
      case '"': return readString();
      case 't': return readLiteral("true", Type::kTrue);
      case 'f': return readLiteral("false", Type::kFalse);
      case 'n': return readLiteral("null", Type::kNull);
      default: break;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return readNumber();
    return invalid(c, "looking for beginning of value");
  }

  // Does not look past the word: in truex the literal is accepted and the x is met by the next
  // call.
  Result<Token> readLiteral(std::string_view word, Type type) {
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (pos_ + i >= data_.size()) return unexpectedEnd();
      if (data_[pos_ + i] != word[i]) {
        // Moves to the mismatch so the error names the right byte: trux at offset 0 is reported at
        // byte 3.
        pos_ += i;
        return invalid(data_[pos_], "in literal");
      }
    }
    pos_ += word.size();
    return Token{type, 0, {}};
  }

  bool digitAt(std::size_t i) const { return i < data_.size() && data_[i] >= '0' && data_[i] <= '9'; }

  // Scans with a local index and moves pos_ only on success or to the offending byte. The digits
  // are copied unconverted; validateJSONToken checks the range.
  Result<Token> readNumber() {
    const std::size_t start = pos_;
    std::size_t i = pos_;
    auto fail = [&](std::size_t at) -> Result<Token> {
      if (at >= data_.size()) return unexpectedEnd();
      pos_ = at;
      return invalid(data_[at], "in numeric literal");
    };
    if (data_[i] == '-') ++i;
    if (!digitAt(i)) return fail(i);
    // A leading zero ends the integer part, so 012 gives the number 0 and leaves 12 behind. Inside
    // an array that is refused for want of a comma; at top level it counts as a second value.
    if (data_[i] == '0') {
      ++i;
    } else {
      while (digitAt(i)) ++i;
    }
    if (i < data_.size() && data_[i] == '.') {
      ++i;
      if (!digitAt(i)) return fail(i);
      while (digitAt(i)) ++i;
    }
    if (i < data_.size() && (data_[i] == 'e' || data_[i] == 'E')) {
      ++i;
      if (i < data_.size() && (data_[i] == '+' || data_[i] == '-')) ++i;
      if (!digitAt(i)) return fail(i);
      while (digitAt(i)) ++i;
    }
    pos_ = i;
    return Token{Type::kNumber, 0, std::string(data_.substr(start, i - start))};
  }

  // Takes any character outside 0-9 and a-f as A-F, which holds only because decodeHexCodeUnit has
  // already refused other digits.
  static unsigned hexUnit(std::string_view s) {
    unsigned v = 0;
    for (char c : s) {
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else v |= static_cast<unsigned>(c - 'A' + 10);
    }
    return v;
  }

  // Strings were checked by the raw scan before any token was read, so the
  // escapes here are well formed.
  Result<Token> readString() {
    Token t{Type::kString, 0, {}};
    std::size_t i = pos_ + 1;
    while (i < data_.size()) {
      const char c = data_[i];
      if (c == '"') {
        pos_ = i + 1;
        return t;
      }
      if (c != '\\') {
        // Copies the whole run up to the next quote or backslash at once; the bytes are already
        // valid UTF-8.
        std::size_t j = i + 1;
        while (j < data_.size() && data_[j] != '"' && data_[j] != '\\') ++j;
        t.text.append(data_.data() + i, j - i);
        i = j;
        continue;
      }
      if (i + 1 >= data_.size()) break;
      const char e = data_[i + 1];
      switch (e) {
        case '"': t.text.push_back('"'); break;
        case '\\': t.text.push_back('\\'); break;
        case '/': t.text.push_back('/'); break;
        case 'b': t.text.push_back('\b'); break;
        case 'f': t.text.push_back('\f'); break;
        case 'n': t.text.push_back('\n'); break;
        case 'r': t.text.push_back('\r'); break;
        case 't': t.text.push_back('\t'); break;
        case 'u': {
          if (i + 6 > data_.size()) return unexpectedEnd();
          char32_t cp = hexUnit(data_.substr(i + 2, 4));
          std::size_t len = 6;
          // The scan has proved that a high surrogate is followed by an escaped low one, so only
          // the length is tested before both are read.
          if (cp >= 0xD800 && cp <= 0xDBFF && i + 12 <= data_.size()) {
            const char32_t low = hexUnit(data_.substr(i + 8, 4));
            // Each surrogate carries ten bits. For D83D and DE00 this is 0x10000 + 0x3D * 0x400 +
            // 0x200 = 0x1F600.
            cp = 0x10000 + (cp - 0xD800) * 0x400 + (low - 0xDC00);
            len = 12;
          }
          unicode::AppendUtf8(t.text, cp);
          i += len;
          continue;
        }
        default: return invalid(e, "in string escape code");
      }
      i += 2;
    }
    return unexpectedEnd();
  }

  std::string_view data_;
  std::size_t pos_ = 0;
  // Open containers, innermost last. Empty means the position is at top level.
  std::vector<Frame> stack_;
};

// Reads exactly four digits at j, in either case. Testing j first keeps the subtraction from
// wrapping when an escape ends at the end of the data.
Result<unsigned> decodeHexCodeUnit(std::string_view data, std::size_t j) {
  if (j > data.size() || data.size() - j < 4) return Failf("truncated Unicode escape");
  unsigned v = 0;
  for (std::size_t k = j; k < j + 4; ++k) {
    const char c = data[k];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
    else return Failf("invalid hexadecimal digit %q", Char{static_cast<unsigned char>(c)});
  }
  return v;
}

struct Escape {
  std::size_t next;
  std::optional<char32_t> cp;
};

// Expects a backslash at i. It checks and measures the escape without building text;
// Tokenizer::readString decodes it again later.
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
  auto high = decodeHexCodeUnit(data, i + 2);
  if (!high) return Fail(std::move(high).error());
  if (*high >= 0xD800 && *high <= 0xDBFF) {
    // A pair takes twelve bytes, two escapes of six. The length test comes first so that the two
    // lookups after it stay inside the data.
    if (data.size() - i < 12 || data[i + 6] != '\\' || data[i + 7] != 'u') {
      return Failf("high surrogate is not followed by a low surrogate");
    }
    auto low = decodeHexCodeUnit(data, i + 8);
    if (!low) return Fail(std::move(low).error());
    if (*low < 0xDC00 || *low > 0xDFFF) return Failf("high surrogate is not followed by a low surrogate");
    return Escape{i + 12, 0x10000 + (*high - 0xD800) * 0x400 + (*low - 0xDC00)};
  }
  // A low surrogate is consumed with its high one above, so one met here stands alone.
  if (*high >= 0xDC00 && *high <= 0xDFFF) return Failf("unpaired low surrogate");
  return Escape{i + 6, static_cast<char32_t>(*high)};
}

// start is the index of the opening quote, and the result is the index just past the closing one.
// Raw and escaped noncharacters are both refused.
Result<std::size_t> validateIJSONString(std::string_view data, std::size_t start) {
  std::size_t i = start + 1;
  while (i < data.size()) {
    const auto b = static_cast<unsigned char>(data[i]);
    if (b == '"') return i + 1;
    if (b == '\\') {
      auto esc = decodeJSONEscape(data, i);
      if (!esc) return Failf("invalid JSON string escape at byte %d: %w", i, esc.error());
      if (esc->cp && unicode::IsNoncharacter(*esc->cp)) {
        return Failf("JSON string at byte %d contains Unicode noncharacter U+%04X", i, *esc->cp);
      }
      i = esc->next;
      continue;
    }
    if (b < 0x20) return Failf("JSON string at byte %d contains an unescaped control character", i);
    if (b < 0x80) {
      ++i;
      continue;
    }
    // The whole document has passed ValidUtf8 by now, so a byte of 0x80 or more begins a complete
    // sequence and r.len steps to the next character.
    const unicode::Rune r = unicode::Decode(data, i);
    if (unicode::IsNoncharacter(r.cp)) {
      return Failf("JSON string at byte %d contains Unicode noncharacter U+%04X", i, r.cp);
    }
    i += r.len;
  }
  return Failf("JSON string at byte %d is unterminated", start);
}

// Works without parsing: a quote met outside a string opens one, and each string is skipped whole,
// so escaped quotes cannot confuse the scan. Other bytes are left to the tokenizer.
Status validateIJSONStrings(std::string_view data) {
  std::size_t i = 0;
  while (i < data.size()) {
    if (data[i] != '"') {
      ++i;
      continue;
    }
    auto next = validateIJSONString(data, i);
    if (!next) return Fail(std::move(next).error());
    i = *next;
  }
  return {};
}

// Declared ahead because objects and arrays recurse through it for their children.
Result<json::Value> validateJSONToken(Tokenizer& tok, Tokenizer::Token token, int depth, const JSONPath& path);

// The opening brace has already been consumed. Members are kept in source order, and the first
// error abandons the tree.
Result<json::Value> validateJSONObject(Tokenizer& tok, int depth, const JSONPath& path) {
  json::Value obj;
  obj.kind = json::Value::Kind::kObject;
  std::unordered_set<std::string> seen;  // only for large objects
  constexpr std::size_t kLinearLimit = 16;
  for (;;) {
    // Peek leaves a comma unread, so after {"a":1 a comma goes on to Next, which consumes it and
    // demands a key.
    const std::optional<char> next = tok.Peek();
    if (!next || *next == '}' || *next == ']') {
      auto t = tok.Next();
      if (!t) return Failf("close object at %s: %w", path.str(), t.error());
      if (t->type == Tokenizer::Type::kDelim && t->delim == '}') return obj;
      return Failf("object at %s closed by %q", path.str(), t->type == Tokenizer::Type::kDelim ? std::string(1, t->delim) : t->text);
    }
    auto name = tok.Next();
    if (!name) return Failf("parse object member at %s: %w", path.str(), name.error());
    if (name->type != Tokenizer::Type::kString) return Failf("object member at %s has non-string name", path.str());
    bool duplicate = false;
    if (obj.object.size() < kLinearLimit) {
      for (const auto& m : obj.object) duplicate = duplicate || m.first == name->text;
    } else {
      // Reached first at the seventeenth member, when the sixteen earlier names are loaded. From
      // then on each name enters the set as it is tested.
      if (seen.empty()) {
        for (const auto& m : obj.object) seen.insert(m.first);
      }
      duplicate = !seen.insert(name->text).second;
    }
    if (duplicate) return Failf("duplicate JSON member %q at %s", name->text, path.str());
    auto value = tok.Next();
    if (!value) return Failf("parse value for member %q at %s: %w", name->text, path.str(), value.error());
    std::string key = std::move(name->text);
    // depth is passed on unchanged; validateJSONToken raises it when the child is itself a
    // container.
    auto child = validateJSONToken(tok, std::move(*value), depth, path.Member(key));
    if (!child) return child;
    obj.object.emplace_back(std::move(key), std::move(*child));
  }
}

// Starts after the opening bracket. A wrong closer or the end of input leaves the loop, and the
// Next call below turns it into an error.
Result<json::Value> validateJSONArray(Tokenizer& tok, int depth, const JSONPath& path) {
  json::Value arr;
  arr.kind = json::Value::Kind::kArray;
  for (;;) {
    const std::optional<char> next = tok.Peek();
    if (!next || *next == ']' || *next == '}') break;
    auto t = tok.Next();
    if (!t) return Failf("parse array element at %s: %w", path.str(), t.error());
    // The size before the push is the element's zero-based index.
    auto child = validateJSONToken(tok, std::move(*t), depth, path.Index(arr.array.size()));
    if (!child) return child;
    arr.array.push_back(std::move(*child));
  }
  auto t = tok.Next();
  if (!t) return Failf("close array at %s: %w", path.str(), t.error());
  if (t->type == Tokenizer::Type::kDelim && t->delim == ']') return arr;
  return Failf("array at %s closed by %q", path.str(), t->type == Tokenizer::Type::kDelim ? std::string(1, t->delim) : t->text);
}

// Turns one token already read into a value, pulling more tokens only for containers. A default
// json::Value stands for null.
Result<json::Value> validateJSONToken(Tokenizer& tok, Tokenizer::Token token, int depth, const JSONPath& path) {
  json::Value v;
  switch (token.type) {
    case Tokenizer::Type::kNull: return v;
    case Tokenizer::Type::kTrue:
    case Tokenizer::Type::kFalse:
      v.kind = json::Value::Kind::kBool;
      v.boolean = token.type == Tokenizer::Type::kTrue;
      return v;
    case Tokenizer::Type::kString:
      v.kind = json::Value::Kind::kString;
      v.text = std::move(token.text);
      return v;
    case Tokenizer::Type::kNumber: {
      // strtod, not from_chars: from_chars reports underflow as out of range
      // too, and 1e-400 is a finite binary64 value (zero).
      const double d = std::strtod(token.text.c_str(), nullptr);
      // 1e400 overflows to infinity and is refused. The value keeps the source text, not the
      // double, so no digits are lost.
      if (!std::isfinite(d)) return Failf("JSON number %q at %s is not finite IEEE 754 binary64", token.text, path.str());
      v.kind = json::Value::Kind::kNumber;
      v.text = std::move(token.text);
      return v;
    }
    case Tokenizer::Type::kDelim:
      if (token.delim == '[' || token.delim == '{') {
        // Checked before recursing, which bounds the call stack. The root has depth 0, so
        // kMaxJSONDepth nested containers pass and one more fails.
        if (depth >= kMaxJSONDepth) return Failf("JSON nesting at %s exceeds %d levels", path.str(), kMaxJSONDepth);
        return token.delim == '[' ? validateJSONArray(tok, depth + 1, path) : validateJSONObject(tok, depth + 1, path);
      }
      return Failf("unexpected %q at %s", std::string(1, token.delim), path.str());
    case Tokenizer::Type::kEnd: break;
  }
  return Failf("unexpected end of JSON input at %s", path.str());
}

}  // namespace

// The order of the passes matters: the string scan relies on valid UTF-8, and the tokenizer relies
// on the scan having checked each escape. The tree is returned only once nothing but white space
// follows it.
Result<json::Value> validateCanonicalJSON(std::string_view data) {
  if (data.empty()) return Failf("JSON document is empty");
  if (!unicode::ValidUtf8(data)) return Failf("JSON document is not valid UTF-8");
  MORVAK_TRY(validateIJSONStrings(data));
  Tokenizer tok(data);
  auto first = tok.Next();
  if (!first) return Failf("parse JSON: %w", first.error());
  // Reached when the data holds only white space, which the empty check lets through.
  if (first->type == Tokenizer::Type::kEnd) return Failf("parse JSON: %w", Error("unexpected end of JSON input"));
  const JSONPath root;
  auto tree = validateJSONToken(tok, std::move(*first), 0, root);
  if (!tree) return tree;
  auto trailing = tok.Next();
  if (!trailing) return Failf("parse trailing JSON data: %w", trailing.error());
  // Catches input such as {} 1, where the tokenizer returns the 1 as an ordinary token.
  if (trailing->type != Tokenizer::Type::kEnd) return Failf("JSON document contains more than one value");
  return tree;
}

}  // namespace morvak::delivery
