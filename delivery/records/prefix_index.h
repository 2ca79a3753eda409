// Whole-segment prefix questions over canonical repository paths: the path a
// covers a and a/b but not ab.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace morvak::delivery {

// A trie of repository paths by "/" segments. Filled with add by one owner,
// then only queried. Paths are taken as canonical and not checked.
class repositoryPrefixIndex {
 public:
  repositoryPrefixIndex();

  void add(std::string_view path);
  // The registered paths equal to path or a whole-segment prefix of it,
  // shallowest first.
  std::vector<std::string> ancestors(std::string_view path) const;
  // True when path or one of its whole-segment prefixes is registered.
  bool contains(std::string_view path) const;
  // A registered path overlapping path: the shallowest ancestor (or path
  // itself), else the bytewise smallest descendant, else the empty text.
  std::string firstOverlap(std::string_view path) const;

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // Lets a segment view find its child without building a string.
  struct SegmentHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view segment) const { return std::hash<std::string_view>{}(segment); }
  };

  struct repositoryPrefixNode {
    // Segment to the child's index in nodes_. Unordered: the smallest path
    // below a node is kept apart, so nothing walks children in order.
    std::unordered_map<std::string, std::size_t, SegmentHash, std::equal_to<>> children;
    // Index in paths_ of the path registered exactly here, or kNone.
    std::size_t terminal = kNone;
    // Index in paths_ of the bytewise smallest path registered here or
    // below, or kNone.
    std::size_t first = kNone;
  };

  // Nodes live in one vector (the root first) so that an index copies as a
  // plain value; each registered path is stored once, in paths_, and nodes
  // name it by position.
  std::vector<repositoryPrefixNode> nodes_;
  std::vector<std::string> paths_;
};

inline repositoryPrefixIndex newRepositoryPrefixIndex() { return repositoryPrefixIndex(); }

// path equals prefix, or begins with prefix followed by "/".
bool pathWithin(std::string_view path, std::string_view prefix);
// Either path lies within the other.
bool pathsOverlap(std::string_view a, std::string_view b);
// The same texts, repeats included, in ascending bytewise order.
std::vector<std::string> sortedCopy(const std::vector<std::string>& values);

}  // namespace morvak::delivery
