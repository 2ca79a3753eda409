// The generic JSON value tree that the strict reader builds.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvak::json {

// A list member that keeps JSON null apart from []. A default list is null;
// an empty list is null until SetPresent, and any list with elements is
// present. Otherwise it is a std::vector.
template <class T>
class List : public std::vector<T> {
 public:
  List() = default;
  List(std::initializer_list<T> items) : std::vector<T>(items), null_(false) {}
  explicit List(std::vector<T> items) : std::vector<T>(std::move(items)), null_(false) {}

  // An explicit empty list, written as [].
  static List Empty() {
    List l;
    l.null_ = false;
    return l;
  }

  bool is_null() const { return null_ && this->empty(); }
  void SetPresent() { null_ = false; }
  void SetNull() {
    this->clear();
    null_ = true;
  }

  friend bool operator==(const List& a, const List& b) {
    return a.is_null() == b.is_null() &&
           static_cast<const std::vector<T>&>(a) == static_cast<const std::vector<T>&>(b);
  }

 private:
  bool null_ = true;
};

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
