#!/usr/bin/env bash
# Sets up the machine (scripts/setup.sh), builds with warnings as errors, runs
# the fuzz targets for a bounded time, every test through CTest, then the
# tests of net/, netfilter/ and bridge/ again under AddressSanitizer and UBSan.
#
# FUZZ_SECONDS (default 20) is the time given to each fuzz target; 0 skips them.
# SANITIZE=0 skips the sanitizer run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

scripts/setup.sh --no-build

jobs="$(nproc)"
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRISKO_WERROR=ON
cmake --build build-test -j"$jobs"

fuzz_seconds="${FUZZ_SECONDS:-20}"
if [ "$fuzz_seconds" != 0 ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELTRISKO_FUZZ=ON -DVELTRISKO_TESTS=OFF -DVELTRISKO_WERROR=ON >/dev/null
  cmake --build build-fuzz -j"$jobs" --target fuzz_all
  for target in build-fuzz/bin/fuzz_*; do
    [ -x "$target" ] || continue
    name="$(basename "$target")"
    corpus="build-fuzz/corpus/$name"
    mkdir -p "$corpus"
    start_corpus="fuzz/corpus/$name"
    [ -d "$start_corpus" ] || start_corpus=""
    echo "fuzz: $name for ${fuzz_seconds}s"
    "$target" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -timeout=10 \
      -print_final_stats=0 "$corpus" $start_corpus 2>build-fuzz/"$name".log ||
      { tail -n 60 build-fuzz/"$name".log; echo "fuzz: $name failed"; exit 1; }
  done
fi

(cd build-test && ctest --output-on-failure -j"$jobs" --timeout 600)

if [ "${SANITIZE:-1}" != 0 ]; then
  # The network code and the bridge under AddressSanitizer and UBSan, in a
  # folder of their own, building only what those tests need: a use after
  # free, a leak or undefined behaviour fails the test that provoked it.
  cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRISKO_WERROR=ON \
    -DVELTRISKO_SANITIZE=ON >/dev/null
  cmake --build build-sanitize -j"$jobs" --target tests_net tests_netfilter tests_bridge
  (cd build-sanitize &&
    ASAN_OPTIONS=abort_on_error=1 \
      UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      ctest --output-on-failure -j"$jobs" --timeout 600 -L '^(net|netfilter|bridge)$')
fi
