#!/usr/bin/env bash
# The tracker beside Debian's Chromium in app mode on the same page files:
# start-up (exec → DOMContentLoaded, median of BENCH_RUNS launches each) and
# the process tree's PSS signed in on the tracker screen, same run.
set -euo pipefail
cd "$(dirname "$0")/.."
exec node bench/browsers.mjs "$@"
