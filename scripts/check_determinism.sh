#!/usr/bin/env bash
# The same samples on every platform: builds tests/determinism/render_songs.cpp
# with the library's sources for five platforms, renders the fixed songs on
# each (with every interpolation), and compares every SHA-256 with the x86-64
# hashes pinned in tests/determinism/expected.sha256:
#   - x86-64 Linux, native: GCC with the AVX2 and AVX-512 lane kernels and the FMA math
#     paths, and Clang with the scalar loop and plain products only;
#   - the same GCC binary with glibc's non-FMA code paths selected;
#   - aarch64 Linux, a static build run under qemu-aarch64;
#   - x86-64 Windows, a mingw-w64 build run under wine;
#   - WebAssembly with the SIMD lane kernels (Emscripten, as the browser
#     build has it), run under Node.
# A change that alters the output on purpose updates the pinned file with
#   bash scripts/check_determinism.sh --update
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=build-determinism
expected=tests/determinism/expected.sha256
mkdir -p "$out"

sources=($(ls kiv/src/*/*.cpp | grep -v "^kiv/src/simd/") kiv-midi/src/smf_reader.cpp tests/support/sf2_writer.cpp tests/determinism/render_songs.cpp)
flags=(-std=c++17 -O3 -DNDEBUG -ffp-contract=off -fno-fast-math -Wall -Wextra -I. -Ikiv/src -Ikiv-midi/src -Itests)

# build NAME COMPILER LANES [EXTRA FLAGS...]: objects in parallel, then the
# program. LANES=avx2 adds what the CMake build adds on x86-64, each chosen at
# run time by what the CPU has: the AVX2 and AVX-512 lane kernels and the math functions
# built with fused multiply-adds; LANES=wasm the WebAssembly SIMD lane kernels
# and the browser build's flags, linked into a program for Node; otherwise
# the scalar loop and Dekker's exact products.
build() {
  local name="$1" cxx="$2" lanes="$3"
  shift 3
  local dir="$out/$name" objects=() pids=() all=("${sources[@]}") defs=() link=() program=render-songs
  if [ "$lanes" = avx2 ]; then
    all+=(kiv/src/simd/voice_lanes_avx2.cpp kiv/src/simd/voice_lanes_avx512.cpp kiv/src/simd/exact_math_fma.cpp)
    defs=(-DKIV_HAVE_AVX2_LANES -DKIV_HAVE_AVX512_LANES -DKIV_HAVE_FMA_MATH)
  elif [ "$lanes" = wasm ]; then
    all+=(kiv/src/simd/voice_lanes_wasm.cpp)
    defs=(-msimd128 -mbulk-memory)
    # Node reads the example files straight from the disk; this Emscripten
    # would fetch the module with Node's fetch, which takes no file paths.
    link=(-sALLOW_MEMORY_GROWTH=1 -sENVIRONMENT=node -sNODERAWFS=1 -sEXIT_RUNTIME=1 -sWASM_ASYNC_COMPILATION=0)
    program=render-songs.js
  fi
  mkdir -p "$dir"
  for src in "${all[@]}"; do
    local obj="$dir/$(echo "$src" | tr '/' '_').o" extra=()
    case "$src" in
      *_avx2.cpp) extra=(-mavx2) ;;
      *_avx512.cpp) extra=(-mavx512f -mavx512vl -mavx512dq) ;;
      *_fma.cpp) extra=(-mfma) ;;
    esac
    objects+=("$obj")
    "$cxx" "${flags[@]}" "${defs[@]}" "${extra[@]}" "$@" -c "$src" -o "$obj" &
    pids+=($!)
    if [ ${#pids[@]} -ge "${KIV_JOBS:-$(nproc)}" ]; then wait "${pids[0]}"; pids=("${pids[@]:1}"); fi
  done
  for p in "${pids[@]}"; do wait "$p"; done
  "$cxx" "${objects[@]}" "${defs[@]}" "$@" "${link[@]}" -o "$dir/$program"
}

# Emscripten's optimizer runs on Node and needs Debian's acorn module, and
# Emscripten keeps its system libraries in a cache, copied here for a user
# who cannot write the shared one (as scripts/build_web.sh does).
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
if [ -z "${EM_CACHE:-}" ] && [ ! -w /usr/share/emscripten/cache ]; then
  export EM_CACHE=$root/$out/em-cache
  [ -d "$EM_CACHE" ] || cp -r /usr/share/emscripten/cache "$EM_CACHE"
fi

build gcc g++ avx2
build clang clang++ scalar
build aarch64 aarch64-linux-gnu-g++ scalar -static
build mingw x86_64-w64-mingw32-g++ avx2 -static
build wasm em++ wasm -O3

wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
export WINEPREFIX="$root/$out/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

# run PLATFORM COMMAND...: both songs, each model's own interpolation and the
# others, all four parts at once; their hashes in one file, in the order of
# one whole run.
parts=(demo-own demo-others stress-own stress-others)
# The emulated platform renders the stress song in each model's own
# interpolation only (the others on the demo song): its sinc renders of the
# stress song take minutes under the emulator.
emulated_parts=(demo-own demo-others stress-own)
run() {
  local platform="$1" pids=() files=() these=("${parts[@]}")
  shift
  [ "$platform" = aarch64 ] && these=("${emulated_parts[@]}")
  for part in "${these[@]}"; do
    "$@" kiv/examples "${part%-*}" "${part#*-}" </dev/null >"$out/$platform.$part" 2>/dev/null &
    pids+=($!)
    files+=("$out/$platform.$part")
  done
  for p in "${pids[@]}"; do wait "$p" || true; done
  cat "${files[@]}" | tr -d '\r' >"$out/$platform.sha256"
}
# The emulated platform takes longest: it runs while the others do.
run aarch64 qemu-aarch64 "$out/aarch64/render-songs" &
emulated=$!
run x86-64 "$out/gcc/render-songs"
run x86-64-clang "$out/clang/render-songs"
run x86-64-no-fma env GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2_Usable,-FMA_Usable,-FMA4_Usable,-AVX2,-FMA \
  "$out/gcc/render-songs"
run webassembly node "$out/wasm/render-songs.js"
# Two programs started at once on a new wine prefix race to set it up, and
# one of them can fail: the prefix is made first.
"$wine" wineboot --init </dev/null >/dev/null 2>&1 || true
run windows "$wine" "$out/mingw/render-songs.exe"
wait "$emulated"

if [ "${1:-}" = "--update" ]; then
  cp "$out/x86-64.sha256" "$expected"
  echo "determinism: pinned hashes updated in $expected"
fi

# What the emulated platform renders of the pinned hashes: all but the
# stress song's other interpolations.
awk '!($2 ~ /^stress-/ && $2 ~ /-(cubic|sinc|sf2-linear)$/)' "$expected" >"$out/expected-emulated.sha256"
status=0
for platform in x86-64 x86-64-clang x86-64-no-fma aarch64 windows webassembly; do
  pinned=$expected
  [ "$platform" = aarch64 ] && pinned=$out/expected-emulated.sha256
  if cmp -s "$pinned" "$out/$platform.sha256"; then
    echo "determinism: $platform matches the pinned hashes ($(wc -l <"$pinned") renderings)"
  else
    echo "determinism: $platform DIFFERS from the pinned hashes:" >&2
    diff "$pinned" "$out/$platform.sha256" >&2 || true
    status=1
  fi
done
exit "$status"
