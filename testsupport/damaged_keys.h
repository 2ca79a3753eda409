// Damage done by hand to one key of a local store directory, for the tests
// that read such a store through the built program: the key's version
// directory, or the key's own directory above it, made a regular file, a
// symbolic link to a directory (what was there, moved aside), or a link
// that leads nowhere. A reader must refuse each, never take the key for an
// empty one, and a link as a link. Header-only.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/temp_dir.h"

namespace morvak::testsupport {

struct KeyDamage {
  enum class Shape { kFile, kLink, kDangling };
  std::string name;
  bool ownDirectory;  // the key's own directory, not its version directory
  Shape shape;
};

inline std::vector<KeyDamage> KeyDamages() {
  using Shape = KeyDamage::Shape;
  return {
      {"the version directory a regular file", false, Shape::kFile},
      {"the version directory a link to a directory", false, Shape::kLink},
      {"the version directory a dangling link", false, Shape::kDangling},
      {"the key's directory a regular file", true, Shape::kFile},
      {"the key's directory a link to a directory", true, Shape::kLink},
      {"the key's directory a dangling link", true, Shape::kDangling},
  };
}

// The version directory of key under the store directory root.
inline std::string VersionDirectoryOf(const std::string& root, const std::string& key) {
  return root + "/" + key + "/.morvak-versions";
}

// How a read of the damaged key fails: its storage kind ("corrupt" for a
// file, "unavailable" for a link, which is refused as one, naming it) and
// the text after it, for the store directory root (a whole path).
struct KeyDamageRead {
  std::string kind;
  std::string message;
};
inline KeyDamageRead ReadOfDamagedKey(const std::string& root, const std::string& key, const KeyDamage& d) {
  if (d.shape == KeyDamage::Shape::kFile) {
    return {"corrupt", "reading versions: opendir " + VersionDirectoryOf(root, key) + ": Not a directory"};
  }
  const std::string link = d.ownDirectory ? root + "/" + key : VersionDirectoryOf(root, key);
  return {"unavailable", "reading versions: " + link + " is a symbolic link; a store holds none below its root"};
}

// Damages key under root, a directory of dir given relative to it; what a
// link leads to is moved or made at aside (relative to dir too), outside
// the store.
inline void DamageKey(const TempDir& dir, const std::string& root, const std::string& key, const KeyDamage& d,
                      const std::string& aside) {
  namespace fs = std::filesystem;
  const std::string rel = root + "/" + key + (d.ownDirectory ? "" : "/.morvak-versions");
  switch (d.shape) {
    case KeyDamage::Shape::kFile:
      dir.Remove(rel);
      dir.File(rel, "not a directory\n");
      break;
    case KeyDamage::Shape::kLink:
      if (fs::exists(dir.at(rel))) {
        fs::rename(dir.at(rel), dir.at(aside));
      } else {
        dir.Dir(aside);
      }
      dir.Link(dir.at(aside), rel);
      break;
    case KeyDamage::Shape::kDangling:
      dir.Remove(rel);
      dir.Link(dir.at(aside), rel);
      break;
  }
}

// A copy of the store directory from at to, links copied as links.
inline void CopyStore(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

}  // namespace morvak::testsupport
