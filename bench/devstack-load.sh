#!/usr/bin/env bash
# devstack under slow clients and parallel sign-ins (bench/devstack-load.mjs).
set -euo pipefail
cd "$(dirname "$0")/.."
export KELVANE_DEVSTACK="${KELVANE_DEVSTACK:-${BUILD:-build}/bin/kelvane-devstack}"
exec node bench/devstack-load.mjs "$@"
