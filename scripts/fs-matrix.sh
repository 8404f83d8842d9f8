#!/usr/bin/env bash
# Runs the reliability checks on every local file system with the full
# number of trials and prints the table of what each one guarantees (the
# README's table comes from this). Needs root: the tests make loop images
# with mkfs and mount them, tmpfs, overlayfs and bindfs (FUSE), and unmount
# and detach everything again, also when a check fails.
#   scripts/fs-matrix.sh            full trials (about 15 minutes, the hostile-user suite on each)
#   QELM_FULL_MATRIX=0 scripts/fs-matrix.sh   the numbers CI runs
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-packages.sh cmake ninja-build g++ libgtest-dev libgmock-dev e2fsprogs xfsprogs btrfs-progs \
  bindfs fuse3

cmake --preset ci >/dev/null
cmake --build --preset ci
log=build/ci/fs-matrix.log
set +e
QELM_FULL_MATRIX=${QELM_FULL_MATRIX:-1} build/ci/tests/qelm_e2e_tests \
  --gtest_filter='FileSystems/*:WithoutLeasesTest.*:OverlayLowerLayerTest.*' >"$log" 2>&1
status=$?
set -e

grep -E '^\[ +(FAILED|SKIPPED) +\]|^trials losing|Skipped|Failure' "$log" | grep -v '^\[  FAILED  \] [0-9]' || true
grep -E '^\[  (PASSED|FAILED) +\] [0-9]' "$log" || true
echo

# The "fs-matrix | file system | column | value" lines as one table: a row
# per file system, the guarantees first, then the other columns in the order
# they first appear; "-" where a check was skipped or failed (see above).
awk -F' [|] ' '
  BEGIN {
    split("atomic replacement|stale-overwrite check|held-open letters left|appends during the rename|" \
          "metadata kept|holes kept", first, "|")
    for (i = 1; i in first; i++) { col[first[i]] = ++cols; head[cols] = first[i] }
  }
  /^fs-matrix [|]/ {
    if (!($2 in row)) { row[$2] = ++rows; name[rows] = $2 }
    if (!($3 in col)) { col[$3] = ++cols; head[cols] = $3 }
    cell[row[$2], col[$3]] = $4
  }
  END {
    line = "| file system |"; rule = "|---|"
    for (c = 1; c <= cols; c++) { line = line " " head[c] " |"; rule = rule "---|" }
    print line; print rule
    # The file systems first, then their variants ("ext4, leases refused").
    for (pass = 1; pass <= 2; pass++)
      for (r = 1; r <= rows; r++) {
        if ((index(name[r], ",") > 0) != (pass == 2)) continue
        line = "| " name[r] " |"
        for (c = 1; c <= cols; c++) line = line " " ((r, c) in cell ? cell[r, c] : "-") " |"
        print line
      }
  }' "$log"
echo
echo "full log: $log"
exit $status
