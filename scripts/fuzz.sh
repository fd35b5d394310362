#!/usr/bin/env bash
# Builds the parser fuzzers (OBJ, BMP, DDS, the normal-map cache, the
# calibration files, the light files, the image header probe and the
# specular cache, the TIFF band reader) with
# clang, libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer in a build directory of
# their own, and runs each for the given number of seconds from seed corpora.
# Exits non-zero on any finding: a crash, a sanitizer report, a broken
# invariant, a leak, a slow input or running out of memory.
#
#   bash scripts/fuzz.sh [seconds-per-fuzzer]      (default 30)
#
# LUMEVO_FUZZ_BUILD_DIR overrides the build directory (default build-fuzz).
set -euo pipefail

seconds="${1:-30}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [seconds-per-fuzzer]" >&2
  exit 2
fi

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${LUMEVO_FUZZ_BUILD_DIR:-$root/build-fuzz}"
fuzzers=(objloader_fuzzer bmp_fuzzer dds_fuzzer normal_cache_fuzzer calibration_fuzzer
  image_header_fuzzer light_files_fuzzer specular_cache_fuzzer tiff_rows_fuzzer)

mkdir -p "$build"
echo "fuzz: configuring and building in $build"
if ! cmake -S "$root" -B "$build" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DLUMEVO_BUILD_FUZZERS=ON \
      -DLUMEVO_BUILD_TESTS=OFF -DLUMEVO_BUILD_BENCHMARKS=OFF \
      >"$build/fuzz-configure.log" 2>&1; then
  tail -n 40 "$build/fuzz-configure.log" >&2
  echo "fuzz: configure failed" >&2
  exit 1
fi
if ! cmake --build "$build" -j6 --target fuzzers >"$build/fuzz-build.log" 2>&1; then
  tail -n 40 "$build/fuzz-build.log" >&2
  echo "fuzz: build failed" >&2
  exit 1
fi

work="$build/fuzz-run"
rm -rf "$work"
mkdir -p "$work"
"$build/fuzz/lumevo-fuzz-seeds" "$work/seeds"

status=0
for fuzzer in "${fuzzers[@]}"; do
  kind="${fuzzer%_fuzzer}"
  corpus="$work/$kind/corpus"
  mkdir -p "$corpus"
  options=(
    -max_total_time="$seconds"
    -timeout=10
    -rss_limit_mb=2048
    -max_len=4096
    -close_fd_mask=3
    -print_final_stats=1
    -artifact_prefix="$work/$kind/"
  )
  if [ -f "$root/fuzz/$kind.dict" ]; then
    options+=(-dict="$root/fuzz/$kind.dict")
  fi
  log="$work/$kind/fuzz.log"
  # The fuzzer writes new inputs to the first directory only, so the seeds
  # stay as generated.
  if "$build/fuzz/$fuzzer" "${options[@]}" "$corpus" "$work/seeds/$kind" >"$log" 2>&1; then
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
    echo "fuzz: $fuzzer: no finding in ${seconds}s (${runs:-?} runs)"
  else
    echo "fuzz: $fuzzer: FINDING; log $log" >&2
    tail -n 60 "$log" >&2
    ls "$work/$kind/" | grep -E '^(crash|leak|timeout|oom|slow-unit)-' | sed "s|^|fuzz: input $work/$kind/|" >&2 || true
    status=1
  fi
done
exit "$status"
