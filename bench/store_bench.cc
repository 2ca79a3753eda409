// The record store's writes against the backend calls they are made of, in
// one program, on one local store directory. Read each store figure as a
// ratio against its peer of the same run:
//
//   PutRecordStored     PutRecord of a record already stored: encoding it
//                       and one read of its key.
//   ReadVersionsStored  ReadVersions of that same key on the same backend,
//                       the floor of the above (goal: within 1.2 times).
//   PutRecordNew        PutRecord of a record not yet stored (a new key
//                       each time): encoding, a read, an append, a
//                       read-back.
//   AppendAndTwoReads   the same backend calls made directly on a new key
//                       of the same shape with bytes of the same size: a
//                       read (absent), one append, one read.
//
// The store lives under $TMPDIR (else /tmp), so the append figures are
// those of that file system's fsync.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/bench_main.h"
#include "bench/bench_store.h"
#include "delivery/backend/local.h"
#include "delivery/ledger/store.h"
#include "delivery/records/key.h"
#include "delivery/records/record.h"
#include "delivery/records/trust.h"
#include "platform/sha256.h"
#include "platform/store_filesystem.h"
#include "testsupport/trust_fixture.h"

namespace morvak {
namespace {

using delivery::backend::Local;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

struct Bench {
  bench::LocalStore store;
  std::unique_ptr<Local>& local = store.local;
};

Bench& bench() {
  static Bench b;
  return b;
}

// The n-th record of a series, each with its own identity.
delivery::TrustTransition recordNumber(std::uint64_t n) {
  delivery::TrustTransition t = delivery::fixture::genesisTransition();
  t.spec.newEpoch = Sha256Hex("epoch " + std::to_string(n));
  return t;
}

const delivery::TrustTransition& storedRecord() {
  static const delivery::TrustTransition record = [] {
    delivery::TrustTransition t = recordNumber(0);
    auto put = delivery::Store(*bench().local).PutRecord(Context(), &t);
    if (!put.outcome || !put.outcome->Converged) die("storing the record");
    return t;
  }();
  return record;
}

void PutRecordStored(benchmark::State& state) {
  const delivery::Store store(*bench().local);
  const delivery::TrustTransition& record = storedRecord();
  for (auto _ : state) {
    auto put = store.PutRecord(Context(), &record);
    if (!put.outcome || put.outcome->Appended || !put.outcome->Converged) die("put of a stored record");
    benchmark::DoNotOptimize(put);
  }
}

void ReadVersionsStored(benchmark::State& state) {
  const delivery::TrustTransition& record = storedRecord();
  const std::string key = delivery::ObjectKey(delivery::RefTo(record).value()).value();
  for (auto _ : state) {
    auto set = bench().local->ReadVersions(Context(), key);
    if (!set || set->Versions.size() != 1) die("read");
    benchmark::DoNotOptimize(set);
  }
}

void PutRecordNew(benchmark::State& state) {
  const delivery::Store store(*bench().local);
  static std::uint64_t serial = 1;
  for (auto _ : state) {
    const delivery::TrustTransition record = recordNumber(serial++);
    auto put = store.PutRecord(Context(), &record);
    if (!put.outcome || !put.outcome->Appended) die("put of a new record");
    benchmark::DoNotOptimize(put);
  }
}

void AppendAndTwoReads(benchmark::State& state) {
  Local& local = *bench().local;
  const std::string value = delivery::EncodeRecord(&storedRecord()).value().bytes;
  static std::uint64_t serial = 1;
  for (auto _ : state) {
    const delivery::RecordRef ref{"TrustTransition", Sha256Hex("raw " + std::to_string(serial++))};
    const std::string key = delivery::ObjectKey(ref).value();
    if (local.ReadVersions(Context(), key)) die("a new key is not absent");
    if (!local.Append(Context(), key, value)) die("append");
    auto set = local.ReadVersions(Context(), key);
    if (!set) die("read-back");
    benchmark::DoNotOptimize(set);
  }
}

BENCHMARK(PutRecordStored);
BENCHMARK(ReadVersionsStored);
BENCHMARK(PutRecordNew)->UseRealTime();
BENCHMARK(AppendAndTwoReads)->UseRealTime();

}  // namespace
}  // namespace morvak

int main(int argc, char** argv) { return morvak::bench::Main(argc, argv); }
