#!/usr/bin/env bash
# The browser tests: builds kiv for the browser and its native twin
# (kiv-web-render), installs playwright-core from the lock file, then runs
# web/test/*.test.mjs in Debian's headless Chromium, with the page served on a
# localhost port. Screenshots go to build-web/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build_web.sh
cmake -S web -B build-web/native -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-web/native -j4 --target kiv-web-render >/dev/null
cd web/test
# playwright-core drives the Chromium on PATH; it must not fetch a browser.
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error >/dev/null
KIV_WEB_RENDER=$PWD/../../build-web/native/kiv-web-render node --test --test-concurrency=1 web.test.mjs
