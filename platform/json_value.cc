#include "platform/json_value.h"

#include <algorithm>
#include <cstring>

namespace morvak::json {
namespace {

// The buffers of the last document this thread let go. Reading reuses them,
// so a run of reads touches the same pages instead of fresh ones each time.
struct SpareBuffers {
  std::unique_ptr<Document::Node[]> nodes;
  std::size_t node_capacity = 0;
  std::unique_ptr<char[]> text;
  std::size_t text_capacity = 0;
};

thread_local SpareBuffers spare;

// Every node but the open containers (at most 64, the nesting limit) is
// followed by a byte of its own or closes two, so half the input plus a
// margin holds all of them; Push grows past it should that ever be wrong.
std::size_t nodeCapacityFor(std::size_t bytes) { return bytes / 2 + 72; }

}  // namespace

Document::Document(Document&& other) noexcept { *this = std::move(other); }

Document& Document::operator=(Document&& other) noexcept {
  if (this != &other) {
    release();
    input_ = other.input_;
    nodes_ = std::move(other.nodes_);
    count_ = std::exchange(other.count_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    text_ = std::move(other.text_);
    text_capacity_ = std::exchange(other.text_capacity_, 0);
    text_size_ = std::exchange(other.text_size_, 0);
  }
  return *this;
}

Document::~Document() { release(); }

void Document::release() {
  if (nodes_ && capacity_ > spare.node_capacity) {
    spare.nodes = std::move(nodes_);
    spare.node_capacity = capacity_;
  }
  if (text_ && text_capacity_ > spare.text_capacity) {
    spare.text = std::move(text_);
    spare.text_capacity = text_capacity_;
  }
  nodes_.reset();
  text_.reset();
  count_ = capacity_ = text_capacity_ = text_size_ = 0;
}

void Document::Reset(std::string_view input) {
  input_ = input;
  count_ = 0;
  text_size_ = 0;
  const std::size_t need = nodeCapacityFor(input.size());
  if (capacity_ >= need) return;
  if (spare.node_capacity >= need) {
    nodes_ = std::move(spare.nodes);
    capacity_ = std::exchange(spare.node_capacity, 0);
    return;
  }
  nodes_.reset(new Node[need]);  // left uninitialised: untouched pages cost nothing
  capacity_ = need;
}

void Document::Grow() {
  const std::size_t bigger = capacity_ * 2 + 16;
  std::unique_ptr<Node[]> nodes(new Node[bigger]);
  if (count_ > 0) std::memcpy(nodes.get(), nodes_.get(), count_ * sizeof(Node));
  nodes_ = std::move(nodes);
  capacity_ = bigger;
}

char* Document::text_buffer() {
  // The unescaped text of all strings is never longer than the input.
  const std::size_t need = input_.size();
  if (text_capacity_ < need || !text_) {
    if (spare.text_capacity >= need && spare.text) {
      std::unique_ptr<char[]> text = std::move(spare.text);
      const std::size_t capacity = std::exchange(spare.text_capacity, 0);
      if (text_size_ > 0) std::memcpy(text.get(), text_.get(), text_size_);
      text_ = std::move(text);
      text_capacity_ = capacity;
    } else {
      std::unique_ptr<char[]> text(new char[std::max<std::size_t>(need, 1)]);
      if (text_size_ > 0) std::memcpy(text.get(), text_.get(), text_size_);
      text_ = std::move(text);
      text_capacity_ = std::max<std::size_t>(need, 1);
    }
  }
  return text_.get();
}

}  // namespace morvak::json
