#!/usr/bin/env bash
# The Python module's tests, built from this checkout:
#  1. the module, kiv-render and the corpus tool with AddressSanitizer and
#     UndefinedBehaviorSanitizer (build-python-asan), and the pytest suite
#     python/tests on them, the sanitizer run-time preloaded into Debian's
#     interpreter;
#  2. the setuptools route of python/pyproject.toml: a wheel built offline,
#     unpacked on its own, and the same suite run on it.
# Arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-/usr/bin/python3}
asan_build=build-python-asan

cmake -S . -B "$asan_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_SANITIZE=ON -DKIV_BUILD_PYTHON=ON -DKIV_BUILD_TESTS=OFF \
  -DKIV_BUILD_EXAMPLES=OFF -DPython_EXECUTABLE="$PYTHON" >/dev/null
cmake --build "$asan_build" -j"${JOBS:-$(nproc)}" --target kiv_python kiv-render make-fuzz-corpus

export KIV_RENDER="$PWD/$asan_build/kiv-render/kiv-render"
export KIV_FUZZ_CORPUS_TOOL="$PWD/$asan_build/python/make-fuzz-corpus"

run_pytest() { # PACKAGE_DIR [environment assignments...]
  local package_dir=$1 status=0
  shift
  env PYTHONPATH="$package_dir" "$@" "$PYTHON" -m pytest -q -p no:cacheprovider python/tests "${pytest_args[@]}" ||
    status=$?
  # Exit status 5 means pytest collected no test at all: a failure here too.
  if [ "$status" -eq 5 ]; then echo "test_python: no tests were collected" >&2; fi
  return "$status"
}
pytest_args=("$@")

echo "test_python: the suite under ASan and UBSan"
# The interpreter is not built with the sanitizers, so their run-time (and the
# C++ run-time, whose exceptions ASan intercepts) must be loaded first. The
# interpreter's own allocations are not ours to check for leaks; the suite
# measures the module's memory itself.
run_pytest "$PWD/$asan_build/python" \
  LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" \
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 KIV_SANITIZED=1

echo "test_python: the wheel (pip, setuptools, no network)"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$PYTHON" -m pip wheel -q --no-build-isolation --no-deps ./python -w "$tmp/dist" >/dev/null
"$PYTHON" -m zipfile -e "$tmp"/dist/kiv-*.whl "$tmp/site"
PYTHONPATH="$tmp/site" "$PYTHON" -c 'import kiv, sys; assert kiv.__file__.startswith(sys.argv[1]), kiv.__file__' "$tmp/site"
run_pytest "$tmp/site"
