#!/usr/bin/env bash
# One entry point for developers and CI: installs what the build needs (on
# Debian 12, with apt), then builds, tests, sanitizes, fuzzes or benchmarks.
#
#   bash scripts/dev.sh run      build the program alone, then run the worked example in examples/
#   bash scripts/dev.sh test     build and run the test suite
#   bash scripts/dev.sh asan     the test suite under AddressSanitizer + UBSan
#   bash scripts/dev.sh tsan     the chain walk's tests under ThreadSanitizer
#   bash scripts/dev.sh fuzz     run every fuzz target (FUZZ_SECONDS each, default 60)
#   bash scripts/dev.sh bench    build and run the benchmarks (extra arguments go to each)
#   bash scripts/dev.sh ci       what CI runs: apt install, then test, asan, tsan and fuzz (30 s a target)
#   bash scripts/dev.sh pins     build the program, then bring back every pinned identity (scripts/pins.json)
#   BUILD_JOBS=N                 compile N files at once (default: every core)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

# The build's parallelism: every core unless BUILD_JOBS says otherwise (a
# CI runner shared with other jobs sets fewer).
JOBS="${BUILD_JOBS:-$(nproc 2>/dev/null || echo 2)}"
[[ "$JOBS" =~ ^[1-9][0-9]*$ ]] || {
  printf 'dev.sh: error: BUILD_JOBS must be a whole number, not %s\n' "'$JOBS'" >&2
  exit 1
}

# Packages by need. The run preset builds the program alone, so it needs the
# core packages only; the default preset builds tests and benchmarks, so it
# needs them all; asan skips the benchmarks and builds the fuzz targets beside
# the tests, so it needs clang's libFuzzer runtime (the clang driver itself is
# not needed); fuzz builds only the fuzz targets of that same build.
CORE_PACKAGES=(cmake ninja-build g++ pkg-config libssl-dev libicu-dev libcurl4-openssl-dev libpugixml-dev)
# The worked example reads its answers with jq, and its custody signers are
# openssl scripts.
RUN_PACKAGES=(jq openssl)
# The registry reader's tests run Debian's docker-registry, and its token mode a
# token issuer in python3 that signs with the openssl program. The S3 tests
# run radosgw on a one-node Ceph cluster (testsupport/radosgw_peer.sh). The
# worked example's test runs examples/run.sh, which needs jq, and the
# README's test runs its blocks in a Git repository.
TEST_PACKAGES=(libgtest-dev libgmock-dev docker-registry python3 openssl jq git radosgw ceph-mon ceph-osd ceph-common)
BENCH_PACKAGES=(libbenchmark-dev rapidjson-dev libsimdjson-dev)
FUZZ_PACKAGES=(libclang-rt-14-dev)

say() { printf '==> %s\n' "$*"; }
die() {
  printf 'dev.sh: error: %s\n' "$*" >&2
  exit 1
}

usage() {
  sed -n '4,12s/^#   /  /p' "${BASH_SOURCE[0]}" >&2
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    die "root is needed for: $* (and sudo is not installed)"
  fi
}

apt_install() {
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$@"
}

# Installs those of the given packages that dpkg does not report installed.
ensure_packages() {
  if ! command -v dpkg-query >/dev/null 2>&1; then
    say "no dpkg here: not installing anything; this needs: $*"
    return 0
  fi
  local p missing=()
  for p in "$@"; do
    case "$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)" in
      ii*) ;;
      *) missing+=("$p") ;;
    esac
  done
  if [ ${#missing[@]} -eq 0 ]; then
    say "packages present: $*"
    return 0
  fi
  say "installing missing packages: ${missing[*]}"
  as_root apt-get update
  apt_install "${missing[@]}"
}

require_test_data() {
  [ -d "$ROOT/testdata" ] ||
    die "test data not found at $ROOT/testdata: the tests read the repository's testdata/ folder (is the checkout complete?)"
}

build_preset() {
  local preset="$1"
  say "configuring (preset $preset)"
  cmake --preset "$preset"
  say "building (preset $preset, $JOBS jobs)"
  cmake --build --preset "$preset" --parallel "$JOBS"
}

# The program alone, in its own folder (build/run): no test or benchmark is
# built and none of their packages is installed, and build/default is left
# as it was.
cmd_run() {
  ensure_packages "${CORE_PACKAGES[@]}" "${RUN_PACKAGES[@]}"
  build_preset run
  say "running ./build/run/morvak version"
  ./build/run/morvak version
  say "running the worked example (examples/run.sh)"
  MORVAK="$ROOT/build/run/morvak" bash examples/run.sh
}

cmd_test() {
  ensure_packages "${CORE_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"
  require_test_data
  build_preset default
  say "testing (preset default)"
  ctest --preset default
}

cmd_asan() {
  ensure_packages "${CORE_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"
  require_test_data
  # The build runs the test programs to list their tests, so these apply there
  # too; the code is built with -fno-sanitize-recover, so any report fails.
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
  export ASAN_OPTIONS="detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
  build_preset asan
  say "testing (preset asan)"
  ctest --preset asan
}

# The tests of the chain walk, whose generations are proven on several
# threads: the ledger's and the state verbs' tests, in a build of only
# their programs (preset tsan); any report fails its test.
cmd_tsan() {
  ensure_packages "${CORE_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
  require_test_data
  export TSAN_OPTIONS="halt_on_error=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
  build_preset tsan
  say "testing (preset tsan)"
  ctest --preset tsan
}

cmd_fuzz() {
  local seconds="${FUZZ_SECONDS:-60}"
  [[ "$seconds" =~ ^[1-9][0-9]*$ ]] || die "FUZZ_SECONDS must be a whole number of seconds, not '$seconds'"
  ensure_packages "${CORE_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"
  local srcs=()
  shopt -s nullglob
  srcs=(fuzz/*_fuzz.cc)
  shopt -u nullglob
  if [ ${#srcs[@]} -eq 0 ]; then
    say "no fuzz targets (fuzz/*_fuzz.cc): nothing to fuzz"
    return 0
  fi
  # The fuzz targets live in the sanitizer build, whose libraries the tests
  # share; after `asan` (as in CI) only the targets themselves are left to link.
  local names=()
  for src in "${srcs[@]}"; do names+=("$(basename "$src" .cc)"); done
  say "configuring (preset asan)"
  cmake --preset asan
  say "building the fuzz targets (preset asan, $JOBS jobs)"
  cmake --build --preset asan --parallel "$JOBS" --target "${names[@]}"
  # abort rather than exit on a UBSan report, so libFuzzer saves the input.
  export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
  # Each target runs on one core for its whole time, so as many run side by
  # side as there are cores (FUZZ_JOBS overrides); each still gets its full
  # time. Their output goes to build/fuzz/logs/<name>.log, shown as each ends.
  local jobs="${FUZZ_JOBS:-$JOBS}"
  [[ "$jobs" =~ ^[1-9][0-9]*$ ]] || die "FUZZ_JOBS must be a whole number, not '$jobs'"
  mkdir -p build/fuzz/logs
  local src name failed=() running=() i
  for src in "${srcs[@]}"; do
    name="$(basename "$src" .cc)"
    fuzz_prepare "$name"
    say "fuzzing $name for ${seconds}s (corpus build/fuzz/corpus/$name, log build/fuzz/logs/$name.log)"
    fuzz_one "$name" "$seconds" &
    running+=("$!:$name")
    if [ ${#running[@]} -ge "$jobs" ]; then
      fuzz_collect "${running[0]}" || failed+=("${running[0]#*:}")
      running=("${running[@]:1}")
    fi
  done
  for i in "${running[@]}"; do
    fuzz_collect "$i" || failed+=("${i#*:}")
  done
  if [ ${#failed[@]} -ne 0 ]; then
    die "fuzzing found failures in: ${failed[*]}"
  fi
  say "fuzzing: ${#srcs[@]} target(s) ran ${seconds}s each without a failure"
}

# The input folders of one fuzz target, one a line: new inputs go to the
# first; checked-in seeds (fuzz/corpus/<name without _fuzz>/), the folders
# fuzz/<name>.seeds lists (relative to the repository root, such as the
# public test data in testdata/) and the seeds made from the test fixtures
# are only read. The fixture seeds are made afresh each run: a target that
# makes them writes them and exits; one that does not runs no input.
fuzz_prepare() {
  local name="$1" seeds
  local corpus="build/fuzz/corpus/$name" artifacts="build/fuzz/artifacts/$name"
  mkdir -p "$corpus" "$artifacts"
  local dirs=("$corpus")
  for seeds in "fuzz/corpus/${name%_fuzz}" "fuzz/corpus/$name"; do
    if [ -d "$seeds" ]; then
      dirs+=("$seeds")
      break
    fi
  done
  if [ -f "fuzz/${name%_fuzz}.seeds" ]; then
    while IFS= read -r seeds; do
      [ -n "$seeds" ] && [ -d "$seeds" ] && dirs+=("$seeds")
    done <"fuzz/${name%_fuzz}.seeds"
  fi
  local made="build/fuzz/seeds/$name"
  rm -rf "$made"
  "./build/asan/$name" --write-seeds="$made" -runs=0 >/dev/null 2>&1 ||
    die "$name could not write its seeds to $made"
  [ -d "$made" ] && dirs+=("$made")
  printf '%s\n' "${dirs[@]}" >"build/fuzz/logs/$name.dirs"
}

# Runs one target for its time; its output goes to its log.
fuzz_one() {
  local name="$1" seconds="$2" dirs=()
  mapfile -t dirs <"build/fuzz/logs/$name.dirs"
  "./build/asan/$name" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
    -artifact_prefix="build/fuzz/artifacts/$name/" "${dirs[@]}" >"build/fuzz/logs/$name.log" 2>&1
}

# Waits for one running target (PID:NAME), shows its log, and fails when it did.
fuzz_collect() {
  local pid="${1%%:*}" name="${1#*:}" rc=0
  wait "$pid" || rc=$?
  say "$name: output (build/fuzz/logs/$name.log)"
  cat "build/fuzz/logs/$name.log"
  if [ "$rc" -ne 0 ]; then
    say "$name FAILED: the failing input is in build/fuzz/artifacts/$name/ (replay: ./build/asan/$name <file>)"
    return 1
  fi
  say "$name passed"
}

cmd_bench() {
  ensure_packages "${CORE_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"
  build_preset default
  local benches=() b
  shopt -s nullglob
  for b in build/default/morvak_bench_*; do
    [ -x "$b" ] && benches+=("$b")
  done
  shopt -u nullglob
  if [ ${#benches[@]} -eq 0 ]; then
    say "no benchmarks (bench/*.cc): nothing to run"
    return 0
  fi
  for b in "${benches[@]}"; do
    say "running $b"
    "$b" "$@"
  done
}

# After a format change: every identity pinned as hex in the example and the
# tests worked out again and rewritten in place (scripts/pins.py), the
# road's own from the worked example run with the test build's program.
cmd_pins() {
  ensure_packages "${CORE_PACKAGES[@]}" "${RUN_PACKAGES[@]}" python3
  say "configuring (preset default)"
  cmake --preset default
  say "building the program (preset default, $JOBS jobs)"
  cmake --build --preset default --parallel "$JOBS" --target morvak
  say "bringing back the pinned identities (python3 scripts/pins.py --write)"
  python3 scripts/pins.py --write --morvak build/default/morvak
}

cmd_ci() {
  local start=$SECONDS step_start report=()
  step() {
    step_start=$SECONDS
    ("$@") # a subshell, so one step's sanitizer settings stay out of the next
    report+=("$(printf '%-8s %4ds' "${1#cmd_}" $((SECONDS - step_start)))")
    say "CI stage ${1#cmd_} passed in $((SECONDS - step_start))s"
  }
  say "CI: installing packages"
  step_start=$SECONDS
  as_root apt-get update
  apt_install "${CORE_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${BENCH_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"
  report+=("$(printf '%-8s %4ds' install $((SECONDS - step_start)))")
  say "CI stage install passed in $((SECONDS - step_start))s"
  step cmd_test
  step cmd_asan
  step cmd_tsan
  # 30 s a target keeps CI short; they run side by side, one a core.
  export FUZZ_SECONDS="${FUZZ_SECONDS:-30}"
  step cmd_fuzz
  say "CI passed in $((SECONDS - start))s:"
  printf '    %s\n' "${report[@]}"
}

main() {
  local cmd="${1:-}"
  [ $# -gt 0 ] && shift
  if [ "$cmd" != bench ] && [ $# -gt 0 ]; then
    printf 'dev.sh: %s takes no arguments (got: %s)\n' "$cmd" "$*" >&2
    exit 2
  fi
  case "$cmd" in
    run) cmd_run ;;
    test) cmd_test ;;
    asan) cmd_asan ;;
    tsan) cmd_tsan ;;
    fuzz) cmd_fuzz ;;
    bench) cmd_bench "$@" ;;
    ci) cmd_ci ;;
    pins) cmd_pins ;;
    -h | --help | help)
      usage
      exit 0
      ;;
    *)
      printf 'usage: bash scripts/dev.sh COMMAND\n' >&2
      usage
      exit 2
      ;;
  esac
}

main "$@"
