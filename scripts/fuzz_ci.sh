#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan), with a region bound
# far below the default so that no run spends long building regions (the
# bound's own code runs all the more often), writes their seed
# corpus and runs every target for 60 seconds, all at once, then for 2000
# runs from an empty folder, where it must find inputs of its own. Any finding
# (crash, sanitizer report, leak, timeout, out-of-memory, failed check) fails
# the script; its input is left in build-fuzz/artifacts for reproduction:
#   build-fuzz/fuzz/fuzz_load_memory build-fuzz/artifacts/fuzz_load_memory-crash-...
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

seconds="${KIV_FUZZ_SECONDS:-60}"
# A soak run: KIV_FUZZ_RUNS=10000000 KIV_FUZZ_SECONDS=0 runs every target for
# that many executions, however long it takes; KIV_FUZZ_TARGETS="fuzz_api
# fuzz_midi" picks targets, KIV_FUZZ_BUILD another build folder.
runs="${KIV_FUZZ_RUNS:--1}"
build="${KIV_FUZZ_BUILD:-build-fuzz}"
parallel="${KIV_JOBS:-$(nproc)}"
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_BUILD_FUZZERS=ON \
  -DKIV_SANITIZE=ON -DKIV_BUILD_TESTS=OFF -DKIV_BUILD_TOOLS=OFF -DKIV_BUILD_EXAMPLES=OFF \
  -DKIV_MAX_REGIONS="${KIV_FUZZ_MAX_REGIONS:-1024}" >/dev/null
cmake --build "$build" --target kiv_fuzzers -j"$parallel" >/dev/null

corpus="$build/corpus"    # seeds, written afresh
work="$build/fuzz-work"   # what the fuzzers add
artifacts="$build/artifacts"
rm -rf "$corpus" "$artifacts"
mkdir -p "$work" "$artifacts"
"$build/fuzz/make-fuzz-corpus" "$corpus"

# target:max_len:dictionary. An SF3 input is decoded whole, so its length
# sets what a run costs; twice the seeds' 8 KB is room enough. The player
# reads its song from the input and seeks in it: 4 KB songs keep a run short,
# and fuzz_midi gives the reader long files.
targets=(fuzz_load_memory:65536:sf2.dict fuzz_load_stream:65536:sf2.dict fuzz_api:4096: fuzz_midi:65536:midi.dict fuzz_midi_player:4096:
  fuzz_sf3_streams:16384:)
if [ -n "${KIV_FUZZ_TARGETS:-}" ]; then
  chosen=()
  for entry in "${targets[@]}"; do
    case " $KIV_FUZZ_TARGETS " in *" ${entry%%:*} "*) chosen+=("$entry") ;; esac
  done
  targets=("${chosen[@]}")
fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
limits=(-rss_limit_mb=2048 -malloc_limit_mb=2048 -timeout=25)
show_errors() {
  grep -E 'ERROR|SUMMARY|check failed|runtime error|Test unit written' "$1" | head -20 >&2 || true
}
pids=()
for entry in "${targets[@]}"; do
  IFS=: read -r name maxlen dict <<<"$entry"
  dictflag=()
  if [ -n "$dict" ]; then dictflag=(-dict="fuzz/$dict"); fi
  if [ ! -x "$build/fuzz/$name" ]; then
    echo "fuzz: $name was not built" >&2
    exit 1
  fi
  mkdir -p "$work/$name"
  "$build/fuzz/$name" "$work/$name" "$corpus/$name" -max_total_time="$seconds" -runs="$runs" -max_len="$maxlen" \
    "${limits[@]}" -print_final_stats=1 \
    "${dictflag[@]}" -artifact_prefix="$artifacts/$name-" >"$build/$name.log" 2>&1 &
  pids+=("$!")
done

failed=0
for i in "${!targets[@]}"; do
  name="${targets[$i]%%:*}"
  status=0
  wait "${pids[$i]}" || status=$?
  execs=$(grep -m1 '^stat::number_of_executed_units' "$build/$name.log" | awk '{print $2}')
  rate=$(grep -m1 '^stat::average_exec_per_sec' "$build/$name.log" | awk '{print $2}')
  cov=$(grep -E '^#[0-9]+.*(DONE|pulse|NEW|REDUCE)' "$build/$name.log" | tail -1 | grep -o 'cov: [0-9]*' || true)
  echo "fuzz: $name: exit $status, ${execs:-?} executions, ${rate:-?} per second, ${cov:-cov: ?}"
  if [ "$status" -ne 0 ]; then
    failed=1
    show_errors "$build/$name.log"
  fi
done

# Run by hand without the seeds, a target starts from nothing: a short run
# from an empty folder must find inputs of its own and add them to it.
empty="$build/from-empty"
rm -rf "$empty"
pids=()
for entry in "${targets[@]}"; do
  IFS=: read -r name maxlen _ <<<"$entry"
  mkdir -p "$empty/$name"
  "$build/fuzz/$name" "$empty/$name" -runs=2000 -max_total_time=30 -max_len="$maxlen" "${limits[@]}" \
    -artifact_prefix="$artifacts/$name-" >"$empty/$name.log" 2>&1 &
  pids+=("$!")
done
for i in "${!targets[@]}"; do
  name="${targets[$i]%%:*}"
  status=0
  wait "${pids[$i]}" || status=$?
  found=$(find "$empty/$name" -type f | wc -l)
  echo "fuzz: $name from an empty corpus: exit $status, $found inputs found"
  if [ "$status" -ne 0 ] || [ "$found" -eq 0 ]; then
    failed=1
    show_errors "$empty/$name.log"
  fi
done
if ls "$artifacts"/* >/dev/null 2>&1; then
  echo "fuzz: findings in $artifacts:" >&2
  ls "$artifacts" >&2
  failed=1
fi
exit "$failed"
