#!/usr/bin/env bash
# The Python module's tests: builds the module, kiv-render and the corpus tool
# from this checkout into build-python, then runs pytest on python/tests with
# Debian's interpreter (which has NumPy and pytest).
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-/usr/bin/python3}
BUILD=${BUILD:-build-python}
PYTHON="$PYTHON" BUILD="$BUILD" bash scripts/build_python.sh kiv-render make-fuzz-corpus
export PYTHONPATH="$PWD/$BUILD/python${PYTHONPATH:+:$PYTHONPATH}"
export KIV_RENDER="$PWD/$BUILD/kiv-render/kiv-render"
export KIV_FUZZ_CORPUS_TOOL="$PWD/$BUILD/python/make-fuzz-corpus"
status=0
"$PYTHON" -m pytest -q -p no:cacheprovider python/tests "$@" || status=$?
# Exit status 5 means pytest collected no test at all: that is a failure here too.
if [ "$status" -eq 5 ]; then echo "test_python: no tests were collected" >&2; fi
[ "$status" -eq 0 ] || exit "$status"

# The setuptools route of pyproject.toml: a wheel built offline, unpacked and
# imported on its own.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$PYTHON" -m pip wheel -q --no-build-isolation --no-deps ./python -w "$tmp/dist" >/dev/null
"$PYTHON" -m zipfile -e "$tmp"/dist/kiv-*.whl "$tmp/site"
(cd "$tmp" && PYTHONPATH="$tmp/site" "$PYTHON" - "$OLDPWD" <<'PY'
import os, sys
import kiv
assert kiv.__file__.startswith(os.getcwd()), kiv.__file__
root = sys.argv[1]
with kiv.Font(os.path.join(root, "kiv/examples/velmora-subset.sf2")) as font:
    audio = font.render_midi(os.path.join(root, "kiv/examples/demo.mid"), tail=0)
assert audio.shape[1] == 2 and abs(audio).max() > 0.1
print(f"test_python: the wheel plays the demo song ({audio.shape[0]} frames)")
PY
)
