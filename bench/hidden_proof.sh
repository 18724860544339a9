#!/usr/bin/env bash
# The proof behind the minimised-CPU goal: the end-to-end test of a hidden
# tracker with its real-clock part run ten minutes minimised and then ten
# minutes wholly covered (KELVANE_HIDDEN_SECONDS, 600), bursts of real input
# in known quarters: prints PASS when every block's seconds, counts, quarter
# flags and apps and the live pushes are what a visible window records.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds="${KELVANE_HIDDEN_SECONDS:-600}"
if KELVANE_HIDDEN_SECONDS="$seconds" node --test --test-concurrency=1 --test-reporter=dot tests/e2e/minimised.test.mjs; then
  echo "minimised ${seconds} s and covered ${seconds} s on the real clock, test clock parity: PASS"
else
  echo "minimised ${seconds} s and covered ${seconds} s on the real clock, test clock parity: ABOVE (records differ)"
  exit 1
fi
