#!/usr/bin/env bash
# Memory over a working day's blocks on the page's test clock: each
# process's private memory and the page's script heap after every block, so
# a leak per block, request or screenshot shows as steady growth.
# BENCH_BLOCKS (12) sets the number of blocks.
set -euo pipefail
cd "$(dirname "$0")/.."
exec node bench/blocks_memory.mjs "$@"
