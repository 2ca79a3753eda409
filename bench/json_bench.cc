// The JSON path against two peers, in one program, on the same generated
// input. A figure alone says little on a shared machine; read each one as a
// ratio against its peer in the same run, over the same document:
//
//   TypedReadEncode[_X]     morvak: strictDecode<T> into a described
//                           structure, then canonicalJSON of it.
//   RapidJSONReadWrite[_X]  RapidJSON: DOM parse (UTF-8 validated, as
//                           morvak's and simdjson's are), then
//                           rapidjson::Writer into a StringBuffer.
//                           Peer of TypedReadEncode[_X].
//   SimdjsonDomParse[_X]    simdjson: dom::parser on input padded once
//                           outside the loop; the parser is sized by one
//                           parse before the loop and reused, as simdjson
//                           intends, where the others allocate afresh each
//                           time. A tree and nothing written: peer of
//                           DocumentChecks[_X].
//   DocumentChecks[_X]      morvak: validateCanonicalJSON alone, the
//                           document checks and the value tree, no typing.
//
// with _X one of the documents, each about 8 MiB, generated once per process
// and already canonical:
//   (none)    records: many small objects with short and 64-hex texts, some
//             with a non-ASCII character and an escaped quote, an int64, a
//             bool, a short list of texts and a nested {kind, identity}.
//   _Numbers  an array of int64 values from 1 to 16 digits, either sign.
//   _Strings  an array of texts of mixed lengths, mostly ASCII, some with
//             escapes and characters of two to four bytes.
//   _Zeros    [0,0,...,0], 4 Mi values.
// The MB/s column (bytes_per_second) counts input bytes. The peers do less
// than morvak: neither refuses duplicate member names nor holds nesting to
// 64, and RapidJSON's Writer keeps members and numbers as read where
// canonicalJSON orders and formats them.
//
// PeakMemory_<peer>_Zeros reports peak_bytes_per_input_byte: the growth of
// the peak resident set while that peer reads the zeros document once,
// divided by its size (and peak_growth, the same in bytes). Lower is better;
// again compare the peers with each other. Their time column is that of a
// forked child and means nothing.
//
// Before a document is timed, every peer reads it once and must find all of
// its elements, and morvak's canonical output must equal the input; a
// failure aborts the program. validateCanonicalJSON is only ever timed: it
// runs inside strictDecode, so that check covers it too.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "bench/bench_main.h"
#include "delivery/json/canonical.h"
#include "platform/allocator.h"
#include "platform/json_value.h"

namespace morvak::delivery {
namespace {

// ---- The structures read, all in one place ----

struct BenchRef {
  std::string identity;
  std::string kind;
  MORVAK_JSON(BenchRef, identity, kind)
};

struct BenchItem {
  bool active = false;
  std::int64_t generation = 0;
  std::string name;
  BenchRef ref;
  json::List<std::string> tags;
  MORVAK_JSON(BenchItem, active, generation, name, ref, tags)
};

struct BenchDoc {
  std::string apiVersion;
  json::List<BenchItem> items;
  MORVAK_JSON(BenchDoc, apiVersion, items)
};

using Int64s = json::List<std::int64_t>;
using Texts = json::List<std::string>;

std::size_t elementsOf(const BenchDoc& d) { return d.items.size(); }
template <class T>
std::size_t elementsOf(const json::List<T>& l) {
  return l.size();
}

// ---- Generated input ----

constexpr std::size_t kTargetBytes = std::size_t{8} << 20;
constexpr std::size_t kZeros = std::size_t{4} << 20;

// splitmix64: the same documents on every run and machine.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (s_ += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }

 private:
  std::uint64_t s_;
};

// A magnitude of 1 to 53 bits: beyond 2^53 the canonical form of an int64 is
// that of a binary64, and the input would no longer be canonical.
std::int64_t mixedMagnitude(Rng& r) { return static_cast<std::int64_t>(r.next() >> (11 + r.below(53))); }

// The documents are written by hand in canonical form (members in order,
// no spaces, the shortest escapes), not by the code measured.
std::string recordsText(std::size_t& items) {
  static constexpr std::string_view kKinds[] = {"DeliveryPlan", "AdmissionCheck", "Attestation"};
  static constexpr std::string_view kTags[] = {"alpha", "beta", "gamma", "delta"};
  static constexpr char kHex[] = "0123456789abcdef";
  Rng r(1);
  std::string out;
  out.reserve(kTargetBytes + 1024);
  out += R"({"apiVersion":"morvak/v1alpha2","items":[)";
  for (items = 0; out.size() < kTargetBytes; ++items) {
    if (items > 0) out += ',';
    out += r.below(2) ? R"({"active":true)" : R"({"active":false)";
    out += R"(,"generation":)" + std::to_string(mixedMagnitude(r));
    out += R"(,"name":"component-)" + std::to_string(items) + "/stage";
    if (items % 8 == 5) out += " \xc3\xa9\\\"q\\\"";  // é, then "q" in escaped quotes
    out += R"(","ref":{"identity":")";
    for (int k = 0; k < 64; ++k) out += kHex[r.below(16)];
    out += R"(","kind":")";
    out += kKinds[r.below(3)];
    out += R"("},"tags":[)";
    const std::uint64_t n = 1 + r.below(4);
    for (std::uint64_t k = 0; k < n; ++k) {
      if (k > 0) out += ',';
      out += '"';
      out += kTags[k];
      out += '-' + std::to_string(r.below(100)) + '"';
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

std::string numbersText(std::size_t& values) {
  Rng r(2);
  std::string out;
  out.reserve(kTargetBytes + 64);
  out += '[';
  for (values = 0; out.size() < kTargetBytes; ++values) {
    if (values > 0) out += ',';
    const std::int64_t v = mixedMagnitude(r);
    out += std::to_string(r.below(2) ? -v : v);
  }
  out += ']';
  return out;
}

std::string stringsText(std::size_t& values) {
  // Pieces as they stand inside a canonical string.
  static constexpr std::string_view kEscapes[] = {"\\\"", "\\\\", "\\n", "\\t", "\\u0001", "\\u001f"};
  static constexpr std::string_view kWide[] = {"\xc3\xa9", "\xe2\x82\xac", "\xe4\xb8\xad", "\xf0\x9f\x98\x80"};
  static constexpr std::string_view kPlain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 -_./:";
  Rng r(3);
  std::string out;
  out.reserve(kTargetBytes + 2048);
  out += '[';
  for (values = 0; out.size() < kTargetBytes; ++values) {
    if (values > 0) out += ',';
    const std::uint64_t shape = r.below(100);
    const std::uint64_t length = shape < 70 ? r.below(17) : shape < 95 ? 17 + r.below(84) : 101 + r.below(900);
    const bool escapes = r.below(10) == 0, wide = r.below(8) == 0;
    out += '"';
    for (std::uint64_t k = 0; k < length; ++k) {
      const std::uint64_t pick = r.below(32);
      if (escapes && pick == 0) {
        out += kEscapes[r.below(std::size(kEscapes))];
      } else if (wide && pick == 1) {
        out += kWide[r.below(std::size(kWide))];
      } else {
        out += kPlain[r.below(kPlain.size())];
      }
    }
    out += '"';
  }
  out += ']';
  return out;
}

// Writes [0,0,...,0] of kZeros values into exactly its bytes, so building it
// allocates once and peaks where it ends.
constexpr std::size_t kZerosBytes = 2 * kZeros + 1;
void writeZeros(char* p) {
  p[0] = '[';
  for (std::size_t i = 0; i < kZeros; ++i) {
    p[2 * i + 1] = '0';
    p[2 * i + 2] = ',';
  }
  p[kZerosBytes - 1] = ']';
}

std::string zerosText(std::size_t& values) {
  std::string out(kZerosBytes, '\0');
  writeZeros(out.data());
  values = kZeros;
  return out;
}

struct Document {
  std::string_view name;
  std::string text;
  simdjson::padded_string padded;  // the same bytes, for simdjson
  std::size_t elements = 0;        // in the root array, or in "items"
  const char* array_member = nullptr;
};

[[noreturn]] void die(const Document& d, std::string_view peer, std::string_view what) {
  std::fprintf(stderr, "json_bench: %s on the %s document: %.*s\n", std::string(peer).c_str(),
               std::string(d.name).c_str(), static_cast<int>(what.size()), what.data());
  std::abort();
}

// ---- Each peer reading a document once, checked ----

template <class T>
void checkTyped(const Document& d) {
  auto value = strictDecode<T>(d.text);
  if (!value) die(d, "strictDecode", value.error().message());
  if (elementsOf(*value) != d.elements) die(d, "strictDecode", "wrong number of elements");
  auto bytes = canonicalJSON(*value);
  if (!bytes) die(d, "canonicalJSON", bytes.error().message());
  if (*bytes != d.text) {
    std::size_t at = 0;
    while (at < bytes->size() && at < d.text.size() && (*bytes)[at] == d.text[at]) ++at;
    die(d, "canonicalJSON", "output differs from the input at byte " + std::to_string(at));
  }
}

constexpr unsigned kRapidJSONFlags = rapidjson::kParseValidateEncodingFlag;

void checkRapidJSON(const Document& d) {
  rapidjson::Document doc;
  doc.Parse<kRapidJSONFlags>(d.text.data(), d.text.size());
  if (doc.HasParseError()) {
    die(d, "RapidJSON", std::string(rapidjson::GetParseError_En(doc.GetParseError())) + " at byte " +
                            std::to_string(doc.GetErrorOffset()));
  }
  const rapidjson::Value* array = &doc;
  if (d.array_member != nullptr) {
    auto m = doc.FindMember(d.array_member);
    if (m == doc.MemberEnd()) die(d, "RapidJSON", "member missing");
    array = &m->value;
  }
  if (!array->IsArray() || array->Size() != d.elements) die(d, "RapidJSON", "wrong number of elements");
  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> writer(out);
  if (!doc.Accept(writer)) die(d, "RapidJSON Writer", "write failed");
  // Same length: it writes \u001F where the canonical form has \u001f.
  if (out.GetSize() != d.text.size()) die(d, "RapidJSON Writer", "output length differs from the input");
}

void checkSimdjson(const Document& d) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto e = parser.parse(d.padded).get(root); e) die(d, "simdjson", simdjson::error_message(e));
  simdjson::dom::array array;
  auto e = d.array_member != nullptr ? root[d.array_member].get(array) : root.get(array);
  if (e) die(d, "simdjson", simdjson::error_message(e));
  if (array.size() != d.elements) die(d, "simdjson", "wrong number of elements");
}

template <class T>
Document prepare(std::string_view name, std::string (*generate)(std::size_t&), const char* array_member = nullptr) {
  Document d;
  d.name = name;
  d.text = generate(d.elements);
  d.padded = simdjson::padded_string(d.text);
  d.array_member = array_member;
  checkTyped<T>(d);
  checkRapidJSON(d);
  checkSimdjson(d);
  return d;
}

const Document& records() {
  static const Document d = prepare<BenchDoc>("records", recordsText, "items");
  return d;
}
const Document& numbers() {
  static const Document d = prepare<Int64s>("numbers", numbersText);
  return d;
}
const Document& strings() {
  static const Document d = prepare<Texts>("strings", stringsText);
  return d;
}
const Document& zeros() {
  static const Document d = prepare<Int64s>("zeros", zerosText);
  return d;
}

// ---- Throughput ----

void countBytes(benchmark::State& state, const Document& d) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(d.text.size()));
}

template <class T>
void typedReadEncode(benchmark::State& state, const Document& d) {
  for (auto _ : state) {
    auto value = strictDecode<T>(d.text);
    auto bytes = canonicalJSON(*value);
    benchmark::DoNotOptimize(bytes);
  }
  countBytes(state, d);
}

void rapidJSONReadWrite(benchmark::State& state, const Document& d) {
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse<kRapidJSONFlags>(d.text.data(), d.text.size());
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    doc.Accept(writer);
    benchmark::DoNotOptimize(out.GetString());
  }
  countBytes(state, d);
}

void simdjsonDomParse(benchmark::State& state, const Document& d) {
  simdjson::dom::parser parser;
  // Sizes the parser's buffers: with few iterations, faulting them in on the
  // first parse would dominate the figure.
  benchmark::DoNotOptimize(parser.parse(d.padded));
  for (auto _ : state) {
    auto root = parser.parse(d.padded);
    benchmark::DoNotOptimize(root);
  }
  countBytes(state, d);
}

void documentChecks(benchmark::State& state, const Document& d) {
  for (auto _ : state) benchmark::DoNotOptimize(validateCanonicalJSON(d.text));
  countBytes(state, d);
}

// The four benchmarks of one document, named <peer><suffix>.
#define MORVAK_JSON_PEERS(suffix, T, document)                                                       \
  void TypedReadEncode##suffix(benchmark::State& s) { typedReadEncode<T>(s, document()); }           \
  void RapidJSONReadWrite##suffix(benchmark::State& s) { rapidJSONReadWrite(s, document()); }        \
  void SimdjsonDomParse##suffix(benchmark::State& s) { simdjsonDomParse(s, document()); }            \
  void DocumentChecks##suffix(benchmark::State& s) { documentChecks(s, document()); }                \
  BENCHMARK(TypedReadEncode##suffix)->Unit(benchmark::kMillisecond);                                 \
  BENCHMARK(RapidJSONReadWrite##suffix)->Unit(benchmark::kMillisecond);                              \
  BENCHMARK(SimdjsonDomParse##suffix)->Unit(benchmark::kMillisecond);                                \
  BENCHMARK(DocumentChecks##suffix)->Unit(benchmark::kMillisecond)

MORVAK_JSON_PEERS(, BenchDoc, records);
MORVAK_JSON_PEERS(_Numbers, Int64s, numbers);
MORVAK_JSON_PEERS(_Strings, Texts, strings);
MORVAK_JSON_PEERS(_Zeros, Int64s, zeros);

// ---- Peak memory ----
//
// The same for every peer, each in a process of its own: the benchmark
// program starts itself again (fork, then exec of /proc/self/exe with
// --peak-memory-child=<peer>), so no buffer that an earlier benchmark left
// resident can be reused unseen. The child runs the peer once on "[0]", so
// code pages and one-time set-up are not counted, then writes the zeros
// document into one buffer of exactly its size (the same for every peer, so
// its peak is where it ends) and takes its peak RSS (VmHWM) as the
// baseline. It reads the document once, checks the element count and
// prints the peak's growth on its standard output, which the parent reads
// through a pipe. Kernel RSS counting is batched, so the figure is good to a
// few pages, far below the megabytes measured.

using ZerosReader = bool (*)(const simdjson::padded_string& input, std::size_t values);

bool typedReadZeros(const simdjson::padded_string& input, std::size_t values) {
  auto v = strictDecode<Int64s>(std::string_view(input.data(), input.size()));
  return v && v->size() == values;
}

bool documentChecksZeros(const simdjson::padded_string& input, std::size_t values) {
  auto doc = validateCanonicalJSON(std::string_view(input.data(), input.size()));
  return doc && doc->root().size() == values;
}

bool simdjsonDomZeros(const simdjson::padded_string& input, std::size_t values) {
  simdjson::dom::parser parser;
  simdjson::dom::array array;
  return !parser.parse(input).get(array) && array.size() == values;
}

bool rapidJSONDomZeros(const simdjson::padded_string& input, std::size_t values) {
  rapidjson::Document doc;
  doc.Parse<kRapidJSONFlags>(input.data(), input.size());
  return !doc.HasParseError() && doc.IsArray() && doc.Size() == values;
}

struct ZerosPeer {
  std::string_view name;
  ZerosReader reader;
};
constexpr ZerosPeer kZerosPeers[] = {
    {"strictDecode", typedReadZeros},
    {"validateCanonicalJSON", documentChecksZeros},
    {"simdjson", simdjsonDomZeros},
    {"RapidJSON", rapidJSONDomZeros},
};
constexpr std::string_view kPeakChildFlag = "--peak-memory-child=";

// The peak resident set of this process image (VmHWM). Not getrusage's
// ru_maxrss: that one carries over the peak of the process before exec,
// here the parent's copy.
std::int64_t peakRSSBytes() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %lld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib < 0 ? -1 : static_cast<std::int64_t>(kib) * 1024;
}

[[noreturn]] void dieMemory(std::string_view peer, std::string_view what) {
  std::fprintf(stderr, "json_bench: peak memory of %s: %.*s\n", std::string(peer).c_str(),
               static_cast<int>(what.size()), what.data());
  std::abort();
}

// The child's side: measures one peer and prints the growth of its peak.
int peakMemoryChild(std::string_view peer) {
  for (const ZerosPeer& p : kZerosPeers) {
    if (p.name != peer) continue;
    {
      const simdjson::padded_string warm(std::string_view("[0]"));
      if (!p.reader(warm, 1)) return 2;
    }
    simdjson::padded_string input(kZerosBytes);
    writeZeros(input.data());
    const std::int64_t baseline = peakRSSBytes();
    if (baseline < 0) return 5;
    if (!p.reader(input, kZeros)) return 3;
    const std::int64_t growth = peakRSSBytes() - baseline;
    std::printf("%lld\n", static_cast<long long>(growth));
    return 0;
  }
  return 4;
}

std::int64_t peakGrowth(std::string_view peer) {
  int fds[2];
  if (pipe(fds) != 0) dieMemory(peer, "pipe failed");
  const std::string flag = std::string(kPeakChildFlag) + std::string(peer);
  const pid_t pid = fork();
  if (pid < 0) dieMemory(peer, "fork failed");
  if (pid == 0) {
    close(fds[0]);
    if (dup2(fds[1], STDOUT_FILENO) < 0) _exit(5);
    close(fds[1]);
    char* const args[] = {const_cast<char*>("json_bench"), const_cast<char*>(flag.c_str()), nullptr};
    execv("/proc/self/exe", args);
    _exit(6);
  }
  close(fds[1]);
  std::string out;
  char buf[64];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) dieMemory(peer, "waitpid failed");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.empty()) {
    dieMemory(peer, "the child failed to read the document (status " + std::to_string(status) + ")");
  }
  return std::stoll(out);
}

void peakMemory(benchmark::State& state, std::string_view peer) {
  std::int64_t growth = 0;
  for (auto _ : state) growth = peakGrowth(peer);
  state.counters["peak_bytes_per_input_byte"] = static_cast<double>(growth) / static_cast<double>(kZerosBytes);
  state.counters["peak_growth"] =
      benchmark::Counter(static_cast<double>(growth), benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
}

void PeakMemory_TypedRead_Zeros(benchmark::State& s) { peakMemory(s, "strictDecode"); }
void PeakMemory_DocumentChecks_Zeros(benchmark::State& s) { peakMemory(s, "validateCanonicalJSON"); }
void PeakMemory_SimdjsonDom_Zeros(benchmark::State& s) { peakMemory(s, "simdjson"); }
void PeakMemory_RapidJSONDom_Zeros(benchmark::State& s) { peakMemory(s, "RapidJSON"); }
BENCHMARK(PeakMemory_TypedRead_Zeros)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(PeakMemory_DocumentChecks_Zeros)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(PeakMemory_SimdjsonDom_Zeros)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(PeakMemory_RapidJSONDom_Zeros)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvak::delivery

// The allocator policy of the morvak program, so the JSON path is measured
// as it runs there; the peers run under it too.
int main(int argc, char** argv) {
  using morvak::delivery::kPeakChildFlag;
  morvak::RetainFreedMemory();
  if (argc == 2 && std::string_view(argv[1]).starts_with(kPeakChildFlag)) {
    return morvak::delivery::peakMemoryChild(std::string_view(argv[1]).substr(kPeakChildFlag.size()));
  }
  return morvak::bench::Main(argc, argv);
}
