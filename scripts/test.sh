#!/usr/bin/env bash
# Installs what the build and the tests need (Debian packages), builds the
# program in every configuration and runs the whole test suite:
#   includes  the include levels of src/ (scripts/check-includes.sh)
#   ci      optimised build, warnings as errors
#   asan    the same tests under AddressSanitizer and UndefinedBehaviorSanitizer
#   windows qelm-spool-corrector.exe, cross-built with mingw-w64 and tested
#           under Wine (a Wine prefix of its own in build/windows)
#   fuzz    each libFuzzer target over the corpus kept in fuzz/corpus
#           (scripts/fuzz.sh --replay); long fuzzing is scripts/fuzz.sh
#   package the Debian package, built from debian/, checked with lintian,
#           installed with dpkg, checked and purged; the Windows .zip
#           (scripts/check-package.sh)
#   unit    the shipped service and timer under systemd booted in a container,
#           with the package installed there (scripts/check-unit.sh)
#
# The tests make their files in a temporary directory of this run alone
# (TMPDIR). Whatever ends a test, and the run, what it left there (mounts,
# loop devices, FUSE daemons, processes) is undone afterwards
# (scripts/test-cleanup.sh). A test that skips proved nothing: each suite
# fails on a skip that is not in its list below, and prints those it
# expected.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ libgtest-dev libgmock-dev dpkg-dev man-db systemd clang libclang-rt-14-dev
          g++-mingw-w64-x86-64 wine64 googletest unzip build-essential debhelper lintian
          e2fsprogs xfsprogs btrfs-progs bindfs fuse3 systemd-container acl attr procps python3 locales libfuse3-dev pkg-config)

scripts/install-packages.sh "${packages[@]}"

# The skips expected on the machines this command runs on (as root, with
# loop devices, FUSE and the file-system tools above), as bash patterns of
# ctest's test names; and QELM_EXPECTED_SKIPS, those of the hostile-user
# cases that the file-system matrix runs again per file system
# (<file system>/HostileTest.<case>): none. check_skips reads the lists by
# name (local -n).
# shellcheck disable=SC2034
expected_skips_ci=(
  'FileSystems/FileSystemTest.HostileUserCasesHold/fuse_*'  # FUSE: scripts/fs-matrix.sh runs them
)
# shellcheck disable=SC2034
expected_skips_asan=(
  'FileSystems/FileSystemTest.HostileUserCasesHold/*'  # per file system in scripts/fs-matrix.sh
  'RunTest.MemoryExhaustionIsReported'                 # no address-space limit under ASan
)
# shellcheck disable=SC2034
expected_skips_windows=()
export QELM_EXPECTED_SKIPS=""

# Fails when the ctest output in $2 shows a skip that preset $1 does not
# expect.
check_skips() {
  local preset=$1 log=$2 name pattern expected unexpected=0
  local -n patterns="expected_skips_$preset"
  echo "expected skips ($preset): ${patterns[*]:-none}"
  while IFS= read -r name; do
    expected=0
    for pattern in "${patterns[@]}"; do
      # shellcheck disable=SC2053 # a pattern, on purpose
      [[ $name == $pattern ]] && expected=1
    done
    if [ "$expected" -eq 1 ]; then
      echo "skipped, as expected: $name"
    else
      echo "UNEXPECTED SKIP: $name"
      unexpected=1
    fi
  done < <(sed -n 's/^[[:space:]]*[0-9]* - \([^ ]*\).* (Skipped)$/\1/p' "$log")
  return "$unexpected"
}

run_dir=$(mktemp -d "${TMPDIR:-/tmp}/qelm-test-run-XXXXXX")
chmod 755 "$run_dir"  # the tests run as nobody pass through it
export TMPDIR=$run_dir
finish() {
  local status=$?
  scripts/test-cleanup.sh "$run_dir"
  if [ "$status" -eq 0 ]; then rm -rf "$run_dir"; else echo "test files kept in $run_dir"; fi
}
trap finish EXIT

echo "== includes"
scripts/check-includes.sh

for preset in ci asan windows; do
  echo "== $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  log=$run_dir/ctest-$preset.log
  status=0
  ctest --preset "$preset" 2>&1 | tee "$log" || status=$?
  scripts/test-cleanup.sh "$run_dir"
  [ "$status" -eq 0 ]
  check_skips "$preset" "$log"
done

echo "== fuzz"
scripts/fuzz.sh --replay

echo "== package"
scripts/check-package.sh
echo "== unit"
scripts/check-unit.sh
