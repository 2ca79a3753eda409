// One description per JSON structure. A structure lists its members once
// (JSON name, in-memory name, member pointer); that list drives the strict
// reader's schema match and decoding, the canonical encoder and the size
// counter, so no structure has JSON code of its own.
//
//   struct SecretRef {
//     std::string provider;
//     std::string path;
//     static const StructSchema<SecretRef>& json_schema() {
//       static const StructSchema<SecretRef> s("SecretRef", {
//           MORVAK_JSON_FIELD(SecretRef, provider, "provider"),
//           MORVAK_JSON_FIELD(SecretRef, path, "path")});
//       return s;
//     }
//   };
//
// Member types: std::string (text), std::int64_t, bool, json::List<T> (a list
// that keeps null apart from []), std::optional<T> (an optional member),
// std::map<std::string, T> (a text-keyed map) and described structures.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/error.h"
#include "platform/json_value.h"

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

  JSONPath Member(std::string_view n) const { return {this, Kind::kMember, n, 0}; }
  JSONPath Index(std::size_t i) const { return {this, Kind::kIndex, {}, i}; }
  JSONPath MapValue() const { return {this, Kind::kMapValue, {}, 0}; }
  std::string str() const;
};

// Counts canonical bytes without producing them, refusing at the limit.
class CanonicalSizeCounter {
 public:
  explicit CanonicalSizeCounter(std::int64_t limit) : limit_(limit) {}
  Status add(std::int64_t n);
  // A text value: checked for UTF-8 and noncharacters, then counted.
  Status string(std::string_view text);
  std::int64_t size() const { return size_; }

 private:
  std::int64_t limit_;
  std::int64_t size_ = 0;
};

// The length of text written as a canonical JSON string, quotes included;
// an ill-formed byte counts as U+FFFD. Checks nothing, never fails.
std::int64_t canonicalJSONStringSize(std::string_view text);

namespace jsonimpl {

// Shared pieces of the codecs, defined in jsonschema.cc.
Status depthCheck(int depth, const JSONPath& p);
Status countDepthCheck(int depth);
Status nullNotValid(const JSONPath& p, std::string_view type_name);
Status mustBe(const JSONPath& p, std::string_view what);
Status unknownField(const JSONPath& p, std::string_view name);
Status walkText(const std::string& v, int depth, const JSONPath& p);
Status walkMapKey(const std::string& key, const JSONPath& p);
// Appends s as a canonical JSON string; refuses a noncharacter, naming its
// byte offset in out.
Status writeCanonicalString(std::string& out, std::string_view s);
void writeCanonicalInteger(std::string& out, std::int64_t v);
std::int64_t decimalLength(std::int64_t v);
Status decodeInteger(const json::Value& v, std::int64_t& out, const JSONPath& p);
// Indices of keys in ascending order of their UTF-16 code units.
std::vector<std::size_t> utf16Order(const std::vector<std::string_view>& keys);
bool utf16Less(std::string_view a, std::string_view b);

}  // namespace jsonimpl

template <class T, class = void>
struct JSONCodec;

template <class T>
concept DescribedStruct = requires { T::json_schema(); };

// One declared member of structure C.
template <class C>
struct FieldOps {
  std::string_view json_name;
  std::string_view cpp_name;
  Status (*schema)(const json::Value&, const JSONPath&);
  Status (*decode)(const json::Value&, C&, const JSONPath&);
  Status (*walk)(const C&, int, const JSONPath&);
  Status (*emit)(const C&, std::string&);
  Status (*count)(const C&, CanonicalSizeCounter&, int);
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
      [](const json::Value& v, const JSONPath& p) { return JSONCodec<M>::schema(v, p); },
      [](const json::Value& v, C& c, const JSONPath& p) { return JSONCodec<M>::decode(v, c.*Ptr, p); },
      [](const C& c, int depth, const JSONPath& p) { return JSONCodec<M>::walk(c.*Ptr, depth, p); },
      [](const C& c, std::string& out) { return JSONCodec<M>::emit(c.*Ptr, out); },
      [](const C& c, CanonicalSizeCounter& n, int depth) { return JSONCodec<M>::count(c.*Ptr, n, depth); },
  };
}

#define MORVAK_JSON_FIELD(Class, member, json_name) ::morvak::delivery::field<&Class::member>(json_name, #member)

// What a structure's member table gives, independent of the member types.
class StructSchemaBase {
 public:
  StructSchemaBase(std::string_view name, const std::vector<std::string_view>& json_names);

  std::string_view name() const { return name_; }
  std::string_view json_name(std::size_t i) const { return names_[i]; }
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

 private:
  std::string_view name_;
  std::vector<std::string_view> names_;
  std::vector<std::size_t> by_bytes_;
  std::vector<std::size_t> by_utf16_;
  std::vector<std::string> canonical_keys_;
  std::optional<Error> ambiguity_;
};

template <class C>
class StructSchema : public StructSchemaBase {
 public:
  StructSchema(std::string_view name, std::vector<FieldOps<C>> fields)
      : StructSchemaBase(name, names(fields)), fields_(std::move(fields)) {}

  const std::vector<FieldOps<C>>& fields() const { return fields_; }

 private:
  static std::vector<std::string_view> names(const std::vector<FieldOps<C>>& fields) {
    std::vector<std::string_view> out;
    out.reserve(fields.size());
    for (const auto& f : fields) out.push_back(f.json_name);
    return out;
  }
  std::vector<FieldOps<C>> fields_;
};

// The object checks and presence of a structure; gives the members in byte
// order of name, each with its member index or -1 when undeclared.
Status schemaObjectMembers(const StructSchemaBase& s, const json::Value& v, const JSONPath& p,
                           std::vector<std::pair<std::ptrdiff_t, const json::Value::Member*>>& members);

template <>
struct JSONCodec<std::string> {
  static Status schema(const json::Value& v, const JSONPath& p) {
    if (v.is_null()) return jsonimpl::nullNotValid(p, "string");
    if (!v.is_string()) return jsonimpl::mustBe(p, "a string");
    return {};
  }
  static Status decode(const json::Value& v, std::string& out, const JSONPath&) {
    out = v.text;
    return {};
  }
  static Status walk(const std::string& v, int depth, const JSONPath& p) { return jsonimpl::walkText(v, depth, p); }
  static Status emit(const std::string& v, std::string& out) { return jsonimpl::writeCanonicalString(out, v); }
  static Status count(const std::string& v, CanonicalSizeCounter& n, int depth) {
    MORVAK_TRY(jsonimpl::countDepthCheck(depth));
    return n.string(v);
  }
};

template <>
struct JSONCodec<std::int64_t> {
  static Status schema(const json::Value& v, const JSONPath& p) {
    if (v.is_null()) return jsonimpl::nullNotValid(p, "int64");
    if (v.kind != json::Value::Kind::kNumber) return jsonimpl::mustBe(p, "a number");
    return {};
  }
  static Status decode(const json::Value& v, std::int64_t& out, const JSONPath& p) {
    return jsonimpl::decodeInteger(v, out, p);
  }
  static Status walk(const std::int64_t&, int depth, const JSONPath& p) { return jsonimpl::depthCheck(depth, p); }
  static Status emit(const std::int64_t& v, std::string& out) {
    jsonimpl::writeCanonicalInteger(out, v);
    return {};
  }
  static Status count(const std::int64_t& v, CanonicalSizeCounter& n, int depth) {
    MORVAK_TRY(jsonimpl::countDepthCheck(depth));
    return n.add(jsonimpl::decimalLength(v));
  }
};

template <>
struct JSONCodec<bool> {
  static Status schema(const json::Value& v, const JSONPath& p) {
    if (v.is_null()) return jsonimpl::nullNotValid(p, "bool");
    if (v.kind != json::Value::Kind::kBool) return jsonimpl::mustBe(p, "a boolean");
    return {};
  }
  static Status decode(const json::Value& v, bool& out, const JSONPath&) {
    out = v.boolean;
    return {};
  }
  static Status walk(const bool&, int depth, const JSONPath& p) { return jsonimpl::depthCheck(depth, p); }
  static Status emit(const bool& v, std::string& out) {
    out += v ? "true" : "false";
    return {};
  }
  static Status count(const bool& v, CanonicalSizeCounter& n, int depth) {
    MORVAK_TRY(jsonimpl::countDepthCheck(depth));
    return n.add(v ? 4 : 5);
  }
};

template <class T>
struct JSONCodec<json::List<T>> {
  static Status schema(const json::Value& v, const JSONPath& p) {
    if (v.is_null()) return {};
    if (!v.is_array()) return jsonimpl::mustBe(p, "an array");
    for (std::size_t i = 0; i < v.array.size(); ++i) MORVAK_TRY(JSONCodec<T>::schema(v.array[i], p.Index(i)));
    return {};
  }
  static Status decode(const json::Value& v, json::List<T>& out, const JSONPath& p) {
    out.SetNull();
    if (v.is_null()) return {};
    out.SetPresent();
    out.reserve(v.array.size());
    for (std::size_t i = 0; i < v.array.size(); ++i) {
      MORVAK_TRY(JSONCodec<T>::decode(v.array[i], out.emplace_back(), p.Index(i)));
    }
    return {};
  }
  static Status walk(const json::List<T>& v, int depth, const JSONPath& p) {
    MORVAK_TRY(jsonimpl::depthCheck(depth, p));
    for (std::size_t i = 0; i < v.size(); ++i) MORVAK_TRY(JSONCodec<T>::walk(v[i], depth + 1, p.Index(i)));
    return {};
  }
  static Status emit(const json::List<T>& v, std::string& out) {
    if (v.is_null()) {
      out += "null";
      return {};
    }
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(',');
      MORVAK_TRY(JSONCodec<T>::emit(v[i], out));
    }
    out.push_back(']');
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
};

template <class T>
struct JSONCodec<std::optional<T>> {
  static Status schema(const json::Value& v, const JSONPath& p) {
    if (v.is_null()) return {};
    return JSONCodec<T>::schema(v, p);
  }
  static Status decode(const json::Value& v, std::optional<T>& out, const JSONPath& p) {
    out.reset();
    if (v.is_null()) return {};
    return JSONCodec<T>::decode(v, out.emplace(), p);
  }
  static Status walk(const std::optional<T>& v, int depth, const JSONPath& p) {
    MORVAK_TRY(jsonimpl::depthCheck(depth, p));
    if (!v) return {};
    return JSONCodec<T>::walk(*v, depth + 1, p);
  }
  static Status emit(const std::optional<T>& v, std::string& out) {
    if (!v) {
      out += "null";
      return {};
    }
    return JSONCodec<T>::emit(*v, out);
  }
  static Status count(const std::optional<T>& v, CanonicalSizeCounter& n, int depth) {
    MORVAK_TRY(jsonimpl::countDepthCheck(depth));
    if (!v) return n.add(4);
    return JSONCodec<T>::count(*v, n, depth);
  }
};

template <class T>
struct JSONCodec<std::map<std::string, T>> {
  static Status schema(const json::Value& v, const JSONPath& p) {
    if (v.is_null()) return {};
    if (!v.is_object()) return jsonimpl::mustBe(p, "an object");
    std::vector<const json::Value::Member*> sorted;
    for (const auto& m : v.object) sorted.push_back(&m);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
    for (const auto* m : sorted) MORVAK_TRY(JSONCodec<T>::schema(m->second, p.Member(m->first)));
    return {};
  }
  static Status decode(const json::Value& v, std::map<std::string, T>& out, const JSONPath& p) {
    out.clear();
    for (const auto& m : v.object) MORVAK_TRY(JSONCodec<T>::decode(m.second, out[m.first], p.Member(m.first)));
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
  static Status emit(const std::map<std::string, T>& v, std::string& out) {
    std::vector<const std::pair<const std::string, T>*> entries;
    for (const auto& e : v) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return jsonimpl::utf16Less(a->first, b->first); });
    out.push_back('{');
    bool first = true;
    for (const auto* e : entries) {
      if (!first) out.push_back(',');
      first = false;
      MORVAK_TRY(jsonimpl::writeCanonicalString(out, e->first));
      out.push_back(':');
      MORVAK_TRY(JSONCodec<T>::emit(e->second, out));
    }
    out.push_back('}');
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
};

template <DescribedStruct C>
struct JSONCodec<C> {
  static Status schema(const json::Value& v, const JSONPath& p) {
    const auto& s = C::json_schema();
    std::vector<std::pair<std::ptrdiff_t, const json::Value::Member*>> members;
    MORVAK_TRY(schemaObjectMembers(s, v, p, members));
    // One pass in byte order of name: an undeclared member and a mismatched
    // one are reported in the order their names sort.
    for (const auto& [index, m] : members) {
      if (index < 0) return jsonimpl::unknownField(p, m->first);
      MORVAK_TRY(s.fields()[static_cast<std::size_t>(index)].schema(m->second, p.Member(m->first)));
    }
    return {};
  }
  static Status decode(const json::Value& v, C& out, const JSONPath& p) {
    const auto& s = C::json_schema();
    for (const auto& m : v.object) {
      const std::ptrdiff_t i = s.Lookup(m.first);
      if (i < 0) continue;  // refused by the schema match already
      MORVAK_TRY(s.fields()[static_cast<std::size_t>(i)].decode(m.second, out, p.Member(m.first)));
    }
    return {};
  }
  static Status walk(const C& v, int depth, const JSONPath& p) {
    MORVAK_TRY(jsonimpl::depthCheck(depth, p));
    for (const auto& f : C::json_schema().fields()) MORVAK_TRY(f.walk(v, depth + 1, p.Member(f.cpp_name)));
    return {};
  }
  static Status emit(const C& v, std::string& out) {
    const auto& s = C::json_schema();
    out.push_back('{');
    bool first = true;
    for (std::size_t i : s.by_utf16()) {
      if (!first) out.push_back(',');
      first = false;
      out += s.canonical_key(i);
      MORVAK_TRY(s.fields()[i].emit(v, out));
    }
    out.push_back('}');
    return {};
  }
  static Status count(const C& v, CanonicalSizeCounter& n, int depth) {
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
};

}  // namespace morvak::delivery
#include "delivery/describe.h"
