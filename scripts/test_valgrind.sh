#!/usr/bin/env bash
# Runs every unit-test program under valgrind memcheck, in a Release build
# without sanitizers (build-valgrind): any memory error or definite leak fails.
# Then runs the same build's tests natively once, which also covers the tests
# that need a build without ASan (the address-space limit of the loader).
#
# A test program whose tests are too slow under valgrind can be given a
# GoogleTest filter in valgrind_filter (they still run natively here and under
# ASan in scripts/test.sh). None needs one today: the whole suite, the real
# fonts included, takes about a minute of valgrind time, except test_sf3's
# real SF3 fonts (decoding their 170 million samples takes long there) and
# the SF3 scale beside FluidSynth (two minutes of the test's own frequency
# analysis; kiv-render runs outside valgrind there anyway), and every preset
# of two real fonts in each interpolation (over a minute; the fonts' loads
# and notes run under valgrind in test_real_fonts), and songs through two
# real fonts loaded in part and in full, in both models and every
# interpolation (two minutes; the partial load's own cases stay in).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

build=build-valgrind
parallel="${KIV_JOBS:-$(nproc)}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIV_SANITIZE=OFF -DKIV_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j"$parallel" >/dev/null

# GoogleTest filter for one test program under valgrind.
valgrind_filter() {
  case "$1" in
    test_sf3) echo "-Sf3RealFonts.*" ;;
    test_kiv_render) echo "-KivRenderBesideFluidSynth.OnsetsAndPitchOfAChromaticScaleOfAnSf3Font" ;;
    test_interpolation_quality) echo "-InterpolationQuality.RealFontsPlayInEveryInterpolation" ;;
    test_partial_load) echo "-PartialLoad.RealFontSongsRenderAsTheFullLoad" ;;
    *) echo "*" ;;
  esac
}

mapfile -t programs < <(find "$build/tests" -maxdepth 1 -type f -name 'test_*' -perm -u+x | sort)
if [ "${#programs[@]}" -eq 0 ]; then
  echo "valgrind: no test programs in $build/tests" >&2
  exit 1
fi

logs="$build/valgrind-logs"
rm -rf "$logs"
mkdir -p "$logs"
# Writes NAME.log, and NAME.failed when valgrind found something or the test failed.
# Some test programs count allocations with their own operator new over malloc;
# valgrind must then leave the program's own allocation functions alone
# (nouserintercepts), or it pairs its new with the program's free.
run_one() {
  local program="$1" name
  name=$(basename "$program")
  (cd "$(dirname "$program")" &&
    valgrind --error-exitcode=1 --soname-synonyms=somalloc=nouserintercepts --leak-check=full --errors-for-leak-kinds=definite \
      --show-leak-kinds=definite --track-origins=yes --quiet \
      "./$name" --gtest_filter="$(valgrind_filter "$name")" --gtest_brief=1) >"$logs/$name.log" 2>&1 ||
    touch "$logs/$name.failed"
}

for program in "${programs[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  run_one "$program" &
done
wait

status=0
for program in "${programs[@]}"; do
  name=$(basename "$program")
  if [ -e "$logs/$name.failed" ]; then
    echo "valgrind: $name FAILED" >&2
    tail -40 "$logs/$name.log" >&2
    status=1
  else
    echo "valgrind: $name clean"
  fi
done

# The install, consumer and export tests build projects on the library and check the
# build system, not this build; the test command has run them already.
(cd "$build" && ctest --output-on-failure --no-tests=error -j"$parallel" -E '^kiv_(install|consumer|shared)_') || status=1
exit "$status"
