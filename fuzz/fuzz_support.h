// What the fuzz targets share: the abort that reports a broken property, and
// the option that writes a target's seeds.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/seeds.h"

namespace morvak::fuzz {

[[noreturn]] inline void broken(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "property broken: %s\n", what);
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// With --write-seeds=DIR among the arguments (libFuzzer ignores arguments
// that start with "--"), writes the seeds into DIR, one file each, and ends
// the program; scripts/dev.sh does this before each run, so seeds are made
// from the test fixtures of the tree being fuzzed. Call from
// LLVMFuzzerInitialize.
template <class MakeSeeds>
void writeSeedsIfAsked(int argc, char** argv, MakeSeeds makeSeeds) {
  constexpr std::string_view kFlag = "--write-seeds=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with(kFlag)) continue;
    const std::filesystem::path dir(arg.substr(kFlag.size()));
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      std::fprintf(stderr, "cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
      std::exit(1);
    }
    const delivery::fixture::SeedSet seeds = makeSeeds();
    for (const auto& [name, bytes] : seeds) {
      std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      if (!out.flush()) {
        std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
        std::exit(1);
      }
    }
    std::fprintf(stderr, "wrote %zu seeds to %s\n", seeds.size(), dir.c_str());
    std::exit(0);
  }
}

// Puts the given libFuzzer flags ("-name=value") before the others unless
// the command line names them itself. Call from LLVMFuzzerInitialize, which
// libFuzzer runs before it reads its flags.
inline void defaultFlags(int* argc, char*** argv, std::vector<std::string_view> flags) {
  static std::vector<std::string> owned;
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  for (std::string_view flag : flags) {
    const std::string_view name = flag.substr(0, flag.find('=') + 1);
    bool given = false;
    for (int i = 1; i < *argc; ++i) given = given || std::string_view((*argv)[i]).starts_with(name);
    if (!given) owned.emplace_back(flag);
  }
  if (owned.empty()) return;
  for (std::size_t i = 0; i < owned.size(); ++i) args.insert(args.begin() + 1 + i, owned[i].data());
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
}

}  // namespace morvak::fuzz
