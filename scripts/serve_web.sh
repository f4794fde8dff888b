#!/usr/bin/env bash
# Builds the browser page and serves it on http://localhost:PORT/ (default 8000).
#   bash scripts/serve_web.sh [PORT]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build_web.sh
exec node web/serve.mjs --isolated --port "${1:-8000}" build-web/site
