// The generic JSON value tree that the strict reader builds.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvak::json {

struct Value {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  using Member = std::pair<std::string, Value>;

  Kind kind = Kind::kNull;
  bool boolean = false;
  // The unescaped text of a string, or the literal text of a number.
  std::string text;
  std::vector<Value> array;
  // Members in document order; names are unique.
  std::vector<Member> object;

  bool is_null() const { return kind == Kind::kNull; }
  bool is_string() const { return kind == Kind::kString; }
  bool is_object() const { return kind == Kind::kObject; }
  bool is_array() const { return kind == Kind::kArray; }
  // The member of an object by name, or null.
  const Value* Find(std::string_view name) const {
    for (const auto& m : object) {
      if (m.first == name) return &m.second;
    }
    return nullptr;
  }
};

}  // namespace morvak::json
