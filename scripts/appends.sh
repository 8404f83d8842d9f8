#!/usr/bin/env bash
# Appends during a correction, many times over (not part of the test
# command): the server appends one line (open, write, close) at a random
# moment of the correction of a 2 MiB letter, and the line must be in the
# letter that its name holds afterwards. Prints how many appends were lost.
# Needs root (the spool user is nobody). The test command runs 200 trials.
#   scripts/appends.sh [TRIALS]        default 20000 (about a quarter of an hour)
set -euo pipefail
cd "$(dirname "$0")/.."
trials="${1:-20000}"
cmake --preset ci >/dev/null
cmake --build --preset ci --target qelm_e2e_tests >/dev/null
QELM_APPEND_TRIALS="$trials" build/ci/tests/qelm_e2e_tests --gtest_filter='HostileTest.AppendsAtAnyMomentAreNeverLost'
