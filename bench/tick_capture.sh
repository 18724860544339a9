#!/usr/bin/env bash
# The page's 1-second tick while two-monitor screenshots are taken: the real
# tracker under WebDriver in a headless two-monitor desktop. BENCH_TICKS (40)
# shortens it while developing.
set -euo pipefail
cd "$(dirname "$0")/.."
exec node bench/tick_capture.mjs "$@"
