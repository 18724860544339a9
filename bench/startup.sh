#!/usr/bin/env bash
# Whole-process figures of the tracker's host against WebKitGTK's MiniBrowser
# showing the same page (tests/fixture-page), in one headless desktop:
# exec → DOMContentLoaded (median), PSS of the process tree 10 s after load,
# CPU time of the tree over 60 s while the page ticks once a second.
# BENCH_RUNS (10) and BENCH_CPU_SECONDS (60) shorten it while developing.
set -euo pipefail
cd "$(dirname "$0")/.."
exec scripts/with-test-session -- node bench/startup.mjs "$@"
