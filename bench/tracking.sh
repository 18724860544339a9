#!/usr/bin/env bash
# Whole-process cost of tracking: the tracker signed in to devstack and
# tracking, against MiniBrowser without compositing on the ticking fixture
# page: CPU over 60 s with another window focused (and focused), PSS growth
# after the first screenshot up to minute 20, PSS signed in and tracking.
# BENCH_CPU_SECONDS and BENCH_TRACK_MINUTES shorten it.
set -euo pipefail
cd "$(dirname "$0")/.."
exec node bench/tracking.mjs "$@"
