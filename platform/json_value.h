// The generic JSON value tree that the strict reader builds: a flat tape of
// small nodes over the input bytes, and cheap views into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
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

// A list member that the rules let be null as well as []: a List, named
// apart so that a structure's description says so (the reference of the
// documents gives its presence from the type).
template <class T>
class NullableList : public List<T> {
 public:
  using List<T>::List;
  NullableList() = default;
  NullableList(List<T> list) : List<T>(std::move(list)) {}  // NOLINT: a List is one
};

enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

class Document;

// One value of a Document; valid while the document and its input live.
class Value {
 public:
  Kind kind() const;
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_number() const { return kind() == Kind::kNumber; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  bool boolean() const;
  // The unescaped text of a string, or the literal text of a number; empty
  // for other kinds.
  std::string_view text() const;
  // Elements of an array or members of an object; 0 for other kinds.
  std::size_t size() const;
  // Where text() starts in the input (for a number, or a string without
  // escapes), so a reader may look at the bytes around it.
  std::size_t input_offset() const;

  class ElementIterator;
  class MemberIterator;
  struct Member;
  template <class It>
  struct Range {
    It b, e;
    It begin() const { return b; }
    It end() const { return e; }
  };
  // The elements of an array in order (none for other kinds).
  Range<ElementIterator> elements() const;
  // The members of an object in document order (none for other kinds).
  Range<MemberIterator> members() const;
  // The member of an object by name, or nothing.
  std::optional<Value> Find(std::string_view name) const;

 private:
  friend class Document;
  Value(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  std::uint32_t next() const;

  const Document* doc_;
  std::uint32_t index_;
};

struct Value::Member {
  std::string_view name;
  Value value;
};

class Value::ElementIterator {
 public:
  Value operator*() const { return Value(doc_, index_); }
  ElementIterator& operator++() {
    index_ = Value(doc_, index_).next();
    return *this;
  }
  bool operator==(const ElementIterator& o) const { return index_ == o.index_; }

 private:
  friend class Value;
  ElementIterator(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  const Document* doc_;
  std::uint32_t index_;
};

class Value::MemberIterator {
 public:
  Member operator*() const { return {Value(doc_, index_).text(), Value(doc_, index_ + 1)}; }
  MemberIterator& operator++() {
    index_ = Value(doc_, index_ + 1).next();
    return *this;
  }
  bool operator==(const MemberIterator& o) const { return index_ == o.index_; }

 private:
  friend class Value;
  MemberIterator(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  const Document* doc_;
  std::uint32_t index_;
};

// One parsed JSON text, as a tape: each value is one 8-byte node in
// document order, a container followed by its contents (an object by name
// and value nodes in turn). Strings without escapes and numbers are views
// into the input, which must outlive the document; unescaped strings live in
// the document's own text buffer. A document of at most kMaxBytes fits.
class Document {
 public:
  // The largest input whose lengths and offsets a node can hold.
  static constexpr std::size_t kMaxBytes = (std::size_t{1} << 29) - 1;

  // The node kinds: a string is raw (in the input) or unescaped (in text_).
  enum class NodeKind : std::uint8_t { kNull, kFalse, kTrue, kNumber, kRawString, kString, kArray, kObject };
  struct Node {
    // Text: its offset. Container: the index of the first node after it.
    std::uint32_t a;
    // The kind in the top 3 bits; below, a text's length or a container's
    // count of elements or members.
    std::uint32_t b;
    NodeKind kind() const { return static_cast<NodeKind>(b >> 29); }
    std::uint32_t count() const { return b & kCountMask; }
  };
  static constexpr std::uint32_t kCountMask = (std::uint32_t{1} << 29) - 1;

  Document() = default;
  Document(Document&& other) noexcept;
  Document& operator=(Document&& other) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document();

  // The root value; the document must hold one.
  Value root() const { return Value(this, 0); }
  std::size_t node_count() const { return count_; }

  // ---- building, for the reader ----
  // Empties the document for a new input and makes room for every node a
  // text of that size can hold; buffers are reused from earlier documents
  // of this thread.
  void Reset(std::string_view input);
  std::uint32_t Push(NodeKind kind, std::uint32_t a, std::uint32_t count) {
    if (count_ == capacity_) Grow();
    nodes_[count_] = Node{a, (static_cast<std::uint32_t>(kind) << 29) | count};
    return static_cast<std::uint32_t>(count_++);
  }
  // Closes the container at index with its count of elements or members.
  void Close(std::uint32_t index, std::uint32_t count) {
    nodes_[index].a = static_cast<std::uint32_t>(count_);
    nodes_[index].b = (nodes_[index].b & ~kCountMask) | count;
  }
  // The buffer for unescaped text, written at text_size() onwards. It holds
  // as many bytes as the input, which the unescaped text of a document never
  // passes, so text once written never moves.
  char* text_buffer();
  std::uint32_t text_size() const { return static_cast<std::uint32_t>(text_size_); }
  void set_text_size(std::size_t n) { text_size_ = n; }
  // The text of a string or number node.
  std::string_view TextOf(const Node& n) const {
    const char* base = n.kind() == NodeKind::kString ? text_.get() : input_.data();
    return {base + n.a, n.count()};
  }
  const Node& node(std::uint32_t i) const { return nodes_[i]; }

 private:
  void release();
  void Grow();

  std::string_view input_;
  std::unique_ptr<Node[]> nodes_;
  std::size_t count_ = 0;
  std::size_t capacity_ = 0;
  std::unique_ptr<char[]> text_;
  std::size_t text_capacity_ = 0;
  std::size_t text_size_ = 0;
};

inline Kind Value::kind() const {
  switch (doc_->node(index_).kind()) {
    case Document::NodeKind::kNull: return Kind::kNull;
    case Document::NodeKind::kFalse:
    case Document::NodeKind::kTrue: return Kind::kBool;
    case Document::NodeKind::kNumber: return Kind::kNumber;
    case Document::NodeKind::kRawString:
    case Document::NodeKind::kString: return Kind::kString;
    case Document::NodeKind::kArray: return Kind::kArray;
    case Document::NodeKind::kObject: return Kind::kObject;
  }
  return Kind::kNull;
}

inline bool Value::boolean() const { return doc_->node(index_).kind() == Document::NodeKind::kTrue; }

inline std::string_view Value::text() const {
  const auto& n = doc_->node(index_);
  switch (n.kind()) {
    case Document::NodeKind::kNumber:
    case Document::NodeKind::kRawString:
    case Document::NodeKind::kString: return doc_->TextOf(n);
    default: return {};
  }
}

inline std::size_t Value::size() const {
  const auto& n = doc_->node(index_);
  return n.kind() == Document::NodeKind::kArray || n.kind() == Document::NodeKind::kObject ? n.count() : 0;
}

inline std::size_t Value::input_offset() const { return doc_->node(index_).a; }

inline std::uint32_t Value::next() const {
  const auto& n = doc_->node(index_);
  return n.kind() == Document::NodeKind::kArray || n.kind() == Document::NodeKind::kObject ? n.a : index_ + 1;
}

inline Value::Range<Value::ElementIterator> Value::elements() const {
  const std::uint32_t end = next();
  const std::uint32_t first = is_array() ? index_ + 1 : end;
  return {ElementIterator(doc_, first), ElementIterator(doc_, end)};
}

inline Value::Range<Value::MemberIterator> Value::members() const {
  const std::uint32_t end = next();
  const std::uint32_t first = is_object() ? index_ + 1 : end;
  return {MemberIterator(doc_, first), MemberIterator(doc_, end)};
}

inline std::optional<Value> Value::Find(std::string_view name) const {
  for (const Member m : members()) {
    if (m.name == name) return m.value;
  }
  return std::nullopt;
}

}  // namespace morvak::json
