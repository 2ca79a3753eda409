// The local directory backend against the same system calls issued
// directly, in one program, on one directory. Read each morvak figure as a
// ratio against the raw figure of the same run:
//
//   LocalAppend/N        Append of an N-byte value to a key that already has
//                        its version directory (the common case).
//   RawPublish/N         the same calls made directly: mkostemp, fchmod,
//                        one write of the framed bytes, fsync, close, link
//                        under a fresh random name, fsync of the version
//                        directory and of each directory above it up to the
//                        root, unlink of the temporary.
//   LocalReadVersions/V  ReadVersions of a key holding V versions of 1 KiB.
//   RawReadVersions/V    the same listing (readdir, sorted by name) and the
//                        same whole-file reads, made directly.
//   LocalReadFirstVersion/V  ReadFirstVersion of the same key, the read the
//                        record store makes: each version compared with the
//                        first as it is read, none kept.
//
// The store lives under $TMPDIR (else /tmp), so the append figures are
// those of that file system's fsync.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "bench/bench_store.h"
#include "delivery/backend/local.h"
#include "platform/random.h"
#include "platform/store_filesystem.h"

namespace morvak {
namespace {

using delivery::backend::Local;

[[noreturn]] void die(const std::string& what) {
  std::perror(what.c_str());
  std::abort();
}

using Store = bench::LocalStore;

Store& store() {
  static Store s;
  return s;
}

std::string hexId() {
  auto bytes = RandomBytes(16);
  if (!bytes) die("random");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : *bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 0xf];
  }
  return id;
}

void syncDir(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) die("fsync " + path);
  ::close(fd);
}

void LocalAppend(benchmark::State& state) {
  Store& s = store();
  const std::string key = "bench/append/local";
  const std::string value(static_cast<std::size_t>(state.range(0)), 'v');
  if (!s.local->Append(Context(), key, value)) die("append");
  for (auto _ : state) {
    auto id = s.local->Append(Context(), key, value);
    if (!id) die(id.error().message());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void RawPublish(benchmark::State& state) {
  Store& s = store();
  const std::string key = "bench/append/raw";
  const std::string value(static_cast<std::size_t>(state.range(0)), 'v');
  if (!s.local->Append(Context(), key, value)) die("append");
  const std::string versions = s.root + "/" + key + "/.morvak-versions";
  const std::vector<std::string> flushed = {versions, s.root + "/bench/append/raw", s.root + "/bench/append",
                                            s.root + "/bench", s.root};
  for (auto _ : state) {
    const std::string id = hexId();
    std::string framed = "morvak-object/2 " + id + "\n";
    framed += value;
    std::string temp = s.root + "/.morvak-tmp/object-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0 || ::fchmod(fd, 0640) != 0) die("create");
    if (::write(fd, framed.data(), framed.size()) != static_cast<ssize_t>(framed.size())) die("write");
    if (::fsync(fd) != 0 || ::close(fd) != 0) die("fsync");
    if (::link(temp.c_str(), (versions + "/" + id).c_str()) != 0) die("link");
    for (const std::string& dir : flushed) syncDir(dir);
    if (::unlink(temp.c_str()) != 0) die("unlink");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

std::string keyWith(std::int64_t versions) {
  Store& s = store();
  const std::string key = "bench/read/v" + std::to_string(versions);
  if (s.local->ReadVersions(Context(), key)) return key;
  const std::string value(1024, 'r');
  for (std::int64_t i = 0; i < versions; ++i) {
    if (!s.local->Append(Context(), key, value)) die("append");
  }
  return key;
}

void LocalReadVersions(benchmark::State& state) {
  const std::string key = keyWith(state.range(0));
  for (auto _ : state) {
    auto set = store().local->ReadVersions(Context(), key);
    if (!set || set->Versions.size() != static_cast<std::size_t>(state.range(0))) die("read");
    benchmark::DoNotOptimize(set);
  }
}

void LocalReadFirstVersion(benchmark::State& state) {
  const std::string key = keyWith(state.range(0));
  for (auto _ : state) {
    auto first = store().local->ReadFirstVersion(Context(), key);
    if (!first || first->Count != static_cast<std::size_t>(state.range(0)) || first->Unlike) die("read");
    benchmark::DoNotOptimize(first);
  }
}

void RawReadVersions(benchmark::State& state) {
  const std::string key = keyWith(state.range(0));
  const std::string versions = store().root + "/" + key + "/.morvak-versions";
  for (auto _ : state) {
    DIR* dir = ::opendir(versions.c_str());
    if (dir == nullptr) die("opendir");
    std::vector<std::string> names;
    while (const dirent* d = ::readdir(dir)) {
      if (d->d_name[0] == '.' && (d->d_name[1] == '\0' || (d->d_name[1] == '.' && d->d_name[2] == '\0'))) continue;
      if (d->d_type != DT_REG) die("entry");
      names.emplace_back(d->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    std::vector<std::string> bodies;
    for (const std::string& name : names) {
      const int fd = ::open((versions + "/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      struct stat st;
      if (fd < 0 || ::fstat(fd, &st) != 0) die("open");
      std::string body(static_cast<std::size_t>(st.st_size), '\0');
      if (::read(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) die("read");
      ::close(fd);
      bodies.push_back(std::move(body));
    }
    benchmark::DoNotOptimize(bodies);
  }
}

BENCHMARK(LocalAppend)->Arg(1024)->Arg(1 << 20)->UseRealTime();
BENCHMARK(RawPublish)->Arg(1024)->Arg(1 << 20)->UseRealTime();
BENCHMARK(LocalReadVersions)->Arg(1)->Arg(16)->Arg(256);
BENCHMARK(RawReadVersions)->Arg(1)->Arg(16)->Arg(256);
BENCHMARK(LocalReadFirstVersion)->Arg(1)->Arg(16)->Arg(256);

}  // namespace
}  // namespace morvak

int main(int argc, char** argv) { return morvak::bench::Main(argc, argv); }
