// delivery/json/: the JSON path every other part of delivery/ reads and
// writes through. describe.h (MORVAK_JSON) and this file (the codecs behind
// it) describe each structure once; strict.h is the strict reader (with a
// first-value mode for files that may hold more after their one value) and
// lenient.h its lenient mode for the answers of outside services (both
// read strings with the one loop of json_internal.h, the folder's own);
// canonical.h gives canonical JSON and the size counting; answer.h the
// command line's answer form. It uses platform/ alone.
//
// One description per JSON structure. A structure lists its members once,
// with MORVAK_JSON (delivery/json/describe.h); that list drives the strict
// reader's schema match and decoding, the canonical encoder, the size
// counter and equality, so no structure has JSON code of its own.
//
//   struct SecretRef {
//     std::string provider;
//     std::string path;
//     MORVAK_JSON(SecretRef, provider, path)
//   };
//
// Member types: std::string (text), std::int64_t, bool, json::List<T> (a list
// that keeps null apart from []), json::NullableList<T> (the same, where the
// rules accept null), std::optional<T> (an optional member),
// std::map<std::string, T> (a text-keyed map) and described structures.
//
// Each member type has a codec with six operations:
//   read    checks the JSON kinds and decodes in one pass, in document order;
//           its refusal is exact only for a number that does not fit
//   schema  the exact schema match, run only when read refused, to name the
//           first fault in the order the reader promises
//   emit    canonical bytes, checking depth, UTF-8 and noncharacters as it
//           goes; its refusal is exact only for a noncharacter
//   walk    the encoder-input walk, run only when emit refused
//   count   the canonical size, refused at the limit
//   answer  the command line's answer form (delivery/json/answer.h): members in
//           the order the description lists them, a null list as [], "<",
//           ">" and "&" escaped; texts checked as emit checks them
// and names its JSONShape, the JSON it reads and writes, from which the
// reference of the documents (delivery/documents_main.cc) is written.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "delivery/json/json_internal.h"
#include "platform/error.h"
#include "platform/json_value.h"
#include "platform/unicode.h"

namespace morvak::delivery {

// The deepest nesting any JSON value of the system may reach.
inline constexpr int kMaxJSONDepth = 64;

// The place of a value, kept as a chain on the stack and rendered only when
// a message needs it ("$", "$.spec", "$.epochs[3]", "$.values[]").
struct JSONPath {
  enum class Kind { kRoot, kMember, kIndex, kMapValue };
  const JSONPath* parent = nullptr;
  Kind kind = Kind::kRoot;
  std::string_view name;
  std::size_t index = 0;
  // The lenient mode (delivery/json/lenient.h), inherited by every place below.
  bool lenient = false;

  JSONPath Member(std::string_view n) const { return {this, Kind::kMember, n, 0, lenient}; }
  JSONPath Index(std::size_t i) const { return {this, Kind::kIndex, {}, i, lenient}; }
  JSONPath MapValue() const { return {this, Kind::kMapValue, {}, 0, lenient}; }
  std::string str() const;
};

// Counts canonical bytes without producing them, refusing at the limit.
class CanonicalSizeCounter {
 public:
  explicit CanonicalSizeCounter(std::int64_t limit) : limit_(limit) {}
  Status add(std::int64_t n) {
    if (n < 0 || n > limit_ - size_) return overLimit();
    size_ += n;
    return {};
  }
  // A text value: checked for UTF-8 and noncharacters, then counted.
  Status string(std::string_view text);
  std::int64_t size() const { return size_; }

 private:
  Status overLimit() const;
  std::int64_t limit_;
  std::int64_t size_ = 0;
};

// The length of text written as a canonical JSON string, quotes included;
// an ill-formed byte counts as U+FFFD. Checks nothing, never fails.
std::int64_t canonicalJSONStringSize(std::string_view text);

template <class T, class = void>
struct JSONCodec;

template <class T>
concept DescribedStruct = requires { T::json_schema(); };

class StructSchemaBase;

// What JSON a member type reads and writes, for a reference of the
// documents: only read there, so no codec depends on it.
struct JSONShape {
  enum class Kind { kString, kInteger, kBoolean, kList, kNullable, kMap, kObject };
  Kind kind;
  // The element of a list, the value of a map, the type a nullable holds.
  const JSONShape* inner = nullptr;
  // The member table of an object.
  const StructSchemaBase& (*object)() = nullptr;
};

template <class T>
struct JSONShapeOf;
template <>
struct JSONShapeOf<std::string> {
  static constexpr JSONShape value{JSONShape::Kind::kString};
};
template <>
struct JSONShapeOf<std::int64_t> {
  static constexpr JSONShape value{JSONShape::Kind::kInteger};
};
template <>
struct JSONShapeOf<bool> {
  static constexpr JSONShape value{JSONShape::Kind::kBoolean};
};
template <class T>
struct JSONShapeOf<json::List<T>> {
  static constexpr JSONShape value{JSONShape::Kind::kList, &JSONShapeOf<T>::value};
};
template <class T>
struct JSONShapeOf<json::NullableList<T>> {
  static constexpr JSONShape value{JSONShape::Kind::kNullable, &JSONShapeOf<json::List<T>>::value};
};
template <class T>
struct JSONShapeOf<std::optional<T>> {
  static constexpr JSONShape value{JSONShape::Kind::kNullable, &JSONShapeOf<T>::value};
};
template <class T>
struct JSONShapeOf<std::map<std::string, T>> {
  static constexpr JSONShape value{JSONShape::Kind::kMap, &JSONShapeOf<T>::value};
};
template <DescribedStruct C>
const StructSchemaBase& describedSchemaOf() {
  return C::json_schema();
}
template <DescribedStruct C>
struct JSONShapeOf<C> {
  static constexpr JSONShape value{JSONShape::Kind::kObject, nullptr, &describedSchemaOf<C>};
};

// One declared member of structure C.
template <class C>
struct FieldOps {
  std::string_view json_name;
  std::string_view cpp_name;
  const JSONShape* shape;
  Status (*read)(json::Value, C&, const JSONPath&);
  Status (*schema)(json::Value, const JSONPath&);
  Status (*emit)(const C&, std::string&, int);
  Status (*walk)(const C&, int, const JSONPath&);
  Status (*count)(const C&, CanonicalSizeCounter&, int);
  Status (*answer)(const C&, std::string&, int);
};

template <auto Ptr>
struct MemberTraits;
template <class C, class M, M C::*Ptr>
struct MemberTraits<Ptr> {
  using Class = C;
  using Member = M;
};

template <auto Ptr>
FieldOps<typename MemberTraits<Ptr>::Class> field(std::string_view json_name, std::string_view cpp_name) {
  using C = typename MemberTraits<Ptr>::Class;
  using M = typename MemberTraits<Ptr>::Member;
  return FieldOps<C>{
      json_name,
      cpp_name,
      &JSONShapeOf<M>::value,
      [](json::Value v, C& c, const JSONPath& p) { return JSONCodec<M>::read(v, c.*Ptr, p); },
      [](json::Value v, const JSONPath& p) { return JSONCodec<M>::schema(v, p); },
      [](const C& c, std::string& out, int depth) { return JSONCodec<M>::emit(c.*Ptr, out, depth); },
      [](const C& c, int depth, const JSONPath& p) { return JSONCodec<M>::walk(c.*Ptr, depth, p); },
      [](const C& c, CanonicalSizeCounter& n, int depth) { return JSONCodec<M>::count(c.*Ptr, n, depth); },
      [](const C& c, std::string& out, int depth) { return JSONCodec<M>::answer(c.*Ptr, out, depth); },
  };
}

#define MORVAK_JSON_FIELD(Class, member, json_name) ::morvak::delivery::field<&Class::member>(json_name, #member)

// What a structure's member table gives, independent of the member types.
class StructSchemaBase {
 public:
  StructSchemaBase(std::string_view name, const std::vector<std::string_view>& json_names,
                   std::vector<const JSONShape*> shapes);

  std::string_view name() const { return name_; }
  std::size_t size() const { return names_.size(); }
  // Members in the order the description lists them.
  std::string_view json_name(std::size_t i) const { return names_[i]; }
  const JSONShape& shape(std::size_t i) const { return *shapes_[i]; }
  // Members in ascending byte order of JSON name.
  const std::vector<std::size_t>& by_bytes() const { return by_bytes_; }
  // Members in ascending UTF-16 order of JSON name, the canonical order.
  const std::vector<std::size_t>& by_utf16() const { return by_utf16_; }
  // `"name":` as canonical bytes, per member.
  const std::string& canonical_key(std::size_t i) const { return canonical_keys_[i]; }
  // Set when two members share a JSON name.
  const std::optional<Error>& ambiguity() const { return ambiguity_; }
  // The member index for a JSON name, or -1.
  std::ptrdiff_t Lookup(std::string_view json_name) const;
  // The same, the name exact or else equal but for ASCII letter case.
  std::ptrdiff_t LookupFold(std::string_view json_name) const;
  // The refusal of object v, in which a second member matched member i
  // (LookupFold): it names the first two that do.
  Status repeatedMatch(json::Value v, const JSONPath& p, std::size_t i) const;
  // The same, for the ordinal-th member of an object: canonical objects
  // hold their members in canonical order, so that one is tried first.
  std::ptrdiff_t Lookup(std::string_view json_name, std::size_t ordinal) const {
    if (ordinal < by_utf16_.size()) {
      const std::size_t i = by_utf16_[ordinal];
      if (names_[i] == json_name) return static_cast<std::ptrdiff_t>(i);
    }
    return Lookup(json_name);
  }
  // The exact object checks: null and kind, the member table, presence in
  // byte order of name, then each member in byte order of name, undeclared
  // ones refused; check(i, member) matches a declared one.
  template <class F>
  Status matchObject(json::Value v, const JSONPath& p, F&& check) const;

 private:
  Status matchPrologue(json::Value v, const JSONPath& p, std::vector<json::Value::Member>& sorted) const;

  std::string_view name_;
  std::vector<std::string_view> names_;
  std::vector<const JSONShape*> shapes_;
  std::vector<std::size_t> by_bytes_;
  std::vector<std::size_t> by_utf16_;
  std::vector<std::string> canonical_keys_;
  std::optional<Error> ambiguity_;
};

template <class F>
Status StructSchemaBase::matchObject(json::Value v, const JSONPath& p, F&& check) const {
  std::vector<json::Value::Member> sorted;
  MORVAK_TRY(matchPrologue(v, p, sorted));
  for (const auto& m : sorted) {
    const std::ptrdiff_t index = Lookup(m.name);
    if (index < 0) return jsonimpl::unknownField(p, m.name);
    MORVAK_TRY(check(static_cast<std::size_t>(index), m));
  }
  return {};
}

template <class C>
class StructSchema : public StructSchemaBase {
 public:
  StructSchema(std::string_view name, std::vector<FieldOps<C>> fields)
      : StructSchemaBase(name, names(fields), shapes(fields)), fields_(std::move(fields)) {}

  const std::vector<FieldOps<C>>& fields() const { return fields_; }

 private:
  static std::vector<std::string_view> names(const std::vector<FieldOps<C>>& fields) {
    std::vector<std::string_view> out;
    out.reserve(fields.size());
    for (const auto& f : fields) out.push_back(f.json_name);
    return out;
  }
  static std::vector<const JSONShape*> shapes(const std::vector<FieldOps<C>>& fields) {
    std::vector<const JSONShape*> out;
    out.reserve(fields.size());
    for (const auto& f : fields) out.push_back(f.shape);
    return out;
  }
  std::vector<FieldOps<C>> fields_;
};

template <>
struct JSONCodec<std::string> {
  static Status read(json::Value v, std::string& out, const JSONPath& p) {
    if (p.lenient && v.is_null()) return {};
    if (!v.is_string()) return jsonimpl::wrongKind(v, p, "string", "a string");
    if (p.lenient && !unicode::ValidUtf8(v.text())) return jsonimpl::loneSurrogate(p);
    out.assign(v.text());
    return {};
  }
  static Status schema(json::Value v, const JSONPath& p) {
    if (!v.is_string()) return jsonimpl::wrongKind(v, p, "string", "a string");
    return {};
  }
  static Status emit(const std::string& v, std::string& out, int depth) {
    if (depth >= kMaxJSONDepth) return jsonimpl::countDepthCheck(depth);
    return jsonimpl::writeCanonicalString(out, v);
  }
  static Status walk(const std::string& v, int depth, const JSONPath& p) { return jsonimpl::walkText(v, depth, p); }
  static Status count(const std::string& v, CanonicalSizeCounter& n, int depth) {
    MORVAK_TRY(jsonimpl::countDepthCheck(depth));
    return n.string(v);
  }
  static Status answer(const std::string& v, std::string& out, int depth) {
    if (depth >= kMaxJSONDepth) return jsonimpl::countDepthCheck(depth);
    return jsonimpl::writeAnswerString(out, v);
  }
};

template <>
struct JSONCodec<std::int64_t> {
  static Status read(json::Value v, std::int64_t& out, const JSONPath& p) {
    if (p.lenient && v.is_null()) return {};
    if (!v.is_number()) return jsonimpl::wrongKind(v, p, "int64", "a number");
    return jsonimpl::decodeInteger(v, out, p);
  }
  static Status schema(json::Value v, const JSONPath& p) {
    if (!v.is_number()) return jsonimpl::wrongKind(v, p, "int64", "a number");
    return {};
  }
  static Status emit(const std::int64_t& v, std::string& out, int depth) {
    if (depth >= kMaxJSONDepth) return jsonimpl::countDepthCheck(depth);
    jsonimpl::writeCanonicalInteger(out, v);
    return {};
  }
  static Status walk(const std::int64_t&, int depth, const JSONPath& p) { return jsonimpl::depthCheck(depth, p); }
  static Status count(const std::int64_t& v, CanonicalSizeCounter& n, int depth) {
    MORVAK_TRY(jsonimpl::countDepthCheck(depth));
    return n.add(jsonimpl::decimalLength(v));
  }
  static Status answer(const std::int64_t& v, std::string& out, int depth) { return emit(v, out, depth); }
};

template <>
struct JSONCodec<bool> {
  static Status read(json::Value v, bool& out, const JSONPath& p) {
    if (p.lenient && v.is_null()) return {};
    if (!v.is_bool()) return jsonimpl::wrongKind(v, p, "bool", "a boolean");
    out = v.boolean();
    return {};
  }
  static Status schema(json::Value v, const JSONPath& p) {
    if (!v.is_bool()) return jsonimpl::wrongKind(v, p, "bool", "a boolean");
    return {};
  }
  static Status emit(const bool& v, std::string& out, int depth) {
    if (depth >= kMaxJSONDepth) return jsonimpl::countDepthCheck(depth);
    out += v ? "true" : "false";
    return {};
  }
  static Status walk(const bool&, int depth, const JSONPath& p) { return jsonimpl::depthCheck(depth, p); }
  static Status count(const bool& v, CanonicalSizeCounter& n, int depth) {
    MORVAK_TRY(jsonimpl::countDepthCheck(depth));
    return n.add(v ? 4 : 5);
  }
  static Status answer(const bool& v, std::string& out, int depth) { return emit(v, out, depth); }
};

template <class T>
struct JSONCodec<json::List<T>> {
  static Status read(json::Value v, json::List<T>& out, const JSONPath& p) {
    out.SetNull();
    if (v.is_null()) return {};
    if (!v.is_array()) return jsonimpl::mustBe(p, "an array");
    out.SetPresent();
    out.reserve(v.size());
    std::size_t i = 0;
    for (const json::Value e : v.elements()) MORVAK_TRY(JSONCodec<T>::read(e, out.emplace_back(), p.Index(i++)));
    return {};
  }
  static Status schema(json::Value v, const JSONPath& p) {
    if (v.is_null()) return {};
    if (!v.is_array()) return jsonimpl::mustBe(p, "an array");
    std::size_t i = 0;
    for (const json::Value e : v.elements()) MORVAK_TRY(JSONCodec<T>::schema(e, p.Index(i++)));
    return {};
  }
  static Status emit(const json::List<T>& v, std::string& out, int depth) {
    if (depth >= kMaxJSONDepth) return jsonimpl::countDepthCheck(depth);
    if (v.is_null()) {
      out += "null";
      return {};
    }
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(',');
      MORVAK_TRY(JSONCodec<T>::emit(v[i], out, depth + 1));
    }
    out.push_back(']');
    return {};
  }
  static Status walk(const json::List<T>& v, int depth, const JSONPath& p) {
    MORVAK_TRY(jsonimpl::depthCheck(depth, p));
    for (std::size_t i = 0; i < v.size(); ++i) MORVAK_TRY(JSONCodec<T>::walk(v[i], depth + 1, p.Index(i)));
    return {};
  }
  static Status count(const json::List<T>& v, CanonicalSizeCounter& n, int depth) {
    MORVAK_TRY(jsonimpl::countDepthCheck(depth));
    if (v.is_null()) return n.add(4);
    MORVAK_TRY(n.add(2));
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) MORVAK_TRY(n.add(1));
      MORVAK_TRY(JSONCodec<T>::count(v[i], n, depth + 1));
    }
    return {};
  }
  // An answer's lists are arrays, empty when there is nothing.
  static Status answer(const json::List<T>& v, std::string& out, int depth) {
    if (depth >= kMaxJSONDepth) return jsonimpl::countDepthCheck(depth);
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(',');
      MORVAK_TRY(JSONCodec<T>::answer(v[i], out, depth + 1));
    }
    out.push_back(']');
    return {};
  }
};

template <class T>
struct JSONCodec<json::NullableList<T>> : JSONCodec<json::List<T>> {};

template <class T>
struct JSONCodec<std::optional<T>> {
  static Status read(json::Value v, std::optional<T>& out, const JSONPath& p) {
    out.reset();
    if (v.is_null()) return {};
    return JSONCodec<T>::read(v, out.emplace(), p);
  }
  static Status schema(json::Value v, const JSONPath& p) {
    if (v.is_null()) return {};
    return JSONCodec<T>::schema(v, p);
  }
  // Following a present member is one more level for the walk (and so
  // here), but not for the counter.
  static Status emit(const std::optional<T>& v, std::string& out, int depth) {
    if (depth >= kMaxJSONDepth) return jsonimpl::countDepthCheck(depth);
    if (!v) {
      out += "null";
      return {};
    }
    return JSONCodec<T>::emit(*v, out, depth + 1);
  }
  static Status walk(const std::optional<T>& v, int depth, const JSONPath& p) {
    MORVAK_TRY(jsonimpl::depthCheck(depth, p));
    if (!v) return {};
    return JSONCodec<T>::walk(*v, depth + 1, p);
  }
  static Status count(const std::optional<T>& v, CanonicalSizeCounter& n, int depth) {
    MORVAK_TRY(jsonimpl::countDepthCheck(depth));
    if (!v) return n.add(4);
    return JSONCodec<T>::count(*v, n, depth);
  }
  static Status answer(const std::optional<T>& v, std::string& out, int depth) {
    if (depth >= kMaxJSONDepth) return jsonimpl::countDepthCheck(depth);
    if (!v) {
      out += "null";
      return {};
    }
    return JSONCodec<T>::answer(*v, out, depth + 1);
  }
};

template <class T>
struct JSONCodec<std::map<std::string, T>> {
  static Status read(json::Value v, std::map<std::string, T>& out, const JSONPath& p) {
    out.clear();
    if (v.is_null()) return {};
    if (!v.is_object()) return jsonimpl::mustBe(p, "an object");
    for (const auto m : v.members()) {
      const std::size_t before = out.size();
      // Canonical maps arrive in nearly the map's own order: the end is the
      // right hint.
      auto it = out.emplace_hint(out.end(), std::string(m.name), T{});
      if (p.lenient) MORVAK_TRY(jsonimpl::lenientMapKey(p, m.name, out.size() != before));
      MORVAK_TRY(JSONCodec<T>::read(m.value, it->second, p.Member(m.name)));
    }
    return {};
  }
  static Status schema(json::Value v, const JSONPath& p) {
    if (v.is_null()) return {};
    if (!v.is_object()) return jsonimpl::mustBe(p, "an object");
    std::vector<json::Value::Member> sorted;
    sorted.reserve(v.size());
    for (const auto m : v.members()) sorted.push_back(m);
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const auto& m : sorted) MORVAK_TRY(JSONCodec<T>::schema(m.value, p.Member(m.name)));
    return {};
  }
  static Status emit(const std::map<std::string, T>& v, std::string& out, int depth) {
    if (depth >= kMaxJSONDepth) return jsonimpl::countDepthCheck(depth);
    bool reorder = false;
    for (const auto& e : v) reorder = reorder || jsonimpl::mayReorderUnderUtf16(e.first);
    out.push_back('{');
    bool first = true;
    auto one = [&](const std::pair<const std::string, T>& e) -> Status {
      if (!first) out.push_back(',');
      first = false;
      MORVAK_TRY(jsonimpl::writeCanonicalString(out, e.first));
      out.push_back(':');
      return JSONCodec<T>::emit(e.second, out, depth + 1);
    };
    if (!reorder) {
      for (const auto& e : v) MORVAK_TRY(one(e));
    } else {
      std::vector<const std::pair<const std::string, T>*> entries;
      entries.reserve(v.size());
      for (const auto& e : v) entries.push_back(&e);
      std::sort(entries.begin(), entries.end(),
                [](auto* a, auto* b) { return jsonimpl::utf16Less(a->first, b->first); });
      for (const auto* e : entries) MORVAK_TRY(one(*e));
    }
    out.push_back('}');
    return {};
  }
  static Status walk(const std::map<std::string, T>& v, int depth, const JSONPath& p) {
    MORVAK_TRY(jsonimpl::depthCheck(depth, p));
    for (const auto& [key, value] : v) {
      MORVAK_TRY(jsonimpl::walkMapKey(key, p));
      MORVAK_TRY(JSONCodec<T>::walk(value, depth + 1, p.MapValue()));
    }
    return {};
  }
  static Status count(const std::map<std::string, T>& v, CanonicalSizeCounter& n, int depth) {
    MORVAK_TRY(jsonimpl::countDepthCheck(depth));
    MORVAK_TRY(n.add(2));
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) MORVAK_TRY(n.add(1));
      first = false;
      MORVAK_TRY(n.add(canonicalJSONStringSize(key) + 1));
      MORVAK_TRY(JSONCodec<T>::count(value, n, depth + 1));
    }
    return {};
  }
  // Keys in the map's own (byte) order.
  static Status answer(const std::map<std::string, T>& v, std::string& out, int depth) {
    if (depth >= kMaxJSONDepth) return jsonimpl::countDepthCheck(depth);
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) out.push_back(',');
      first = false;
      MORVAK_TRY(jsonimpl::writeAnswerString(out, key));
      out.push_back(':');
      MORVAK_TRY(JSONCodec<T>::answer(value, out, depth + 1));
    }
    out.push_back('}');
    return {};
  }
};

// A described structure's operations are defined below the class, not in
// it, so that they are not inline: a structure declared with
// MORVAK_JSON_EXTERN (delivery/json/describe.h) then has them compiled once,
// in the source file that instantiates it, instead of in every includer.
template <DescribedStruct C>
struct JSONCodec<C> {
  static Status read(json::Value v, C& out, const JSONPath& p);
  static Status readLenient(const StructSchema<C>& s, json::Value v, C& out, const JSONPath& p);
  static Status schema(json::Value v, const JSONPath& p);
  static Status emit(const C& v, std::string& out, int depth);
  static Status walk(const C& v, int depth, const JSONPath& p);
  static Status count(const C& v, CanonicalSizeCounter& n, int depth);
  static Status answer(const C& v, std::string& out, int depth);
};

template <DescribedStruct C>
Status JSONCodec<C>::read(json::Value v, C& out, const JSONPath& p) {
  const auto& s = C::json_schema();
  if (p.lenient) return readLenient(s, v, out, p);
  if (!v.is_object()) return jsonimpl::wrongKind(v, p, s.name(), "an object");
  if (s.ambiguity()) return Fail(*s.ambiguity());
  // Names are unique (the document checks refused repeats) and each names
  // one member, so as many names as members means every one is present.
  if (v.size() != s.size()) return jsonimpl::mustBe(p, "an object with every declared member");
  std::size_t ordinal = 0;
  for (const auto m : v.members()) {
    const std::ptrdiff_t i = s.Lookup(m.name, ordinal++);
    if (i < 0) return jsonimpl::unknownField(p, m.name);
    MORVAK_TRY(s.fields()[static_cast<std::size_t>(i)].read(m.value, out, p.Member(m.name)));
  }
  return {};
}

// Null leaves the structure as it is; members are taken in document order,
// undeclared ones skipped unread. Two members that match one declared
// member (a repeat, or two spellings of its name) refuse the object: which
// of them counts is no reader's choice to make.
template <DescribedStruct C>
Status JSONCodec<C>::readLenient(const StructSchema<C>& s, json::Value v, C& out, const JSONPath& p) {
  if (v.is_null()) return {};
  if (!v.is_object()) return jsonimpl::wrongKind(v, p, s.name(), "an object");
  jsonimpl::MetMembers met(s.size());
  for (const auto m : v.members()) {
    const std::ptrdiff_t found = s.LookupFold(m.name);
    if (found < 0) continue;
    const auto i = static_cast<std::size_t>(found);
    if (!met.meet(i)) return s.repeatedMatch(v, p, i);
    MORVAK_TRY(s.fields()[i].read(m.value, out, p.Member(m.name)));
  }
  return {};
}

template <DescribedStruct C>
Status JSONCodec<C>::schema(json::Value v, const JSONPath& p) {
  const auto& s = C::json_schema();
  return s.matchObject(v, p, [&](std::size_t i, const json::Value::Member& m) {
    return s.fields()[i].schema(m.value, p.Member(m.name));
  });
}

template <DescribedStruct C>
Status JSONCodec<C>::emit(const C& v, std::string& out, int depth) {
  if (depth >= kMaxJSONDepth) return jsonimpl::countDepthCheck(depth);
  const auto& s = C::json_schema();
  out.push_back('{');
  bool first = true;
  for (std::size_t i : s.by_utf16()) {
    if (!first) out.push_back(',');
    first = false;
    out += s.canonical_key(i);
    MORVAK_TRY(s.fields()[i].emit(v, out, depth + 1));
  }
  out.push_back('}');
  return {};
}

template <DescribedStruct C>
Status JSONCodec<C>::walk(const C& v, int depth, const JSONPath& p) {
  MORVAK_TRY(jsonimpl::depthCheck(depth, p));
  for (const auto& f : C::json_schema().fields()) MORVAK_TRY(f.walk(v, depth + 1, p.Member(f.cpp_name)));
  return {};
}

template <DescribedStruct C>
Status JSONCodec<C>::count(const C& v, CanonicalSizeCounter& n, int depth) {
  MORVAK_TRY(jsonimpl::countDepthCheck(depth));
  MORVAK_TRY(n.add(2));
  bool first = true;
  for (const auto& f : C::json_schema().fields()) {
    if (!first) MORVAK_TRY(n.add(1));
    first = false;
    MORVAK_TRY(n.add(canonicalJSONStringSize(f.json_name) + 1));
    MORVAK_TRY(f.count(v, n, depth + 1));
  }
  return {};
}

template <DescribedStruct C>
Status JSONCodec<C>::answer(const C& v, std::string& out, int depth) {
  if (depth >= kMaxJSONDepth) return jsonimpl::countDepthCheck(depth);
  out.push_back('{');
  bool first = true;
  for (const auto& f : C::json_schema().fields()) {
    if (!first) out.push_back(',');
    first = false;
    MORVAK_TRY(jsonimpl::writeAnswerString(out, f.json_name));
    out.push_back(':');
    MORVAK_TRY(f.answer(v, out, depth + 1));
  }
  out.push_back('}');
  return {};
}

}  // namespace morvak::delivery

// The one-line descriptions, for every user of this header.
#include "delivery/json/describe.h"
