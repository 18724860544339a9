#!/usr/bin/env bash
# Memory over a working day's blocks on the page's test clock: each
# process's private memory and the page's script heap after every block, so
# a leak per block, request or screenshot shows as steady growth.
# BENCH_BLOCKS (60) sets the number of blocks; the goals: the tree's PSS
# growth from block 2 on ≤ 2 MiB, the host's private memory and the script
# heap flat.
set -euo pipefail
cd "$(dirname "$0")/.."
exec node bench/blocks_memory.mjs "$@"
