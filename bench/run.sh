#!/usr/bin/env bash
# The performance benchmark, in one command (see bench/README.md):
#
#   bench/run.sh [--quick] [--keep] [--rounds N] [--rewrite-letters M]
#                [--only SCENARIO]... [--scratch DIR | --ext4-image] [--wine]
#
# --ext4-image puts the spools on a file system made for the run: an ext4
# image of 8 GiB (sparse) with mkfs.ext4's defaults, journal included, in
# build/bench, mounted through a loop device (direct I/O, so that its writes
# reach the disk under test without a second page cache). It needs root,
# and is unmounted, detached and removed at the end. For a machine whose own
# file system is unlike a mail server's (this one's root has no journal).
#
# --wine also cross-builds the Windows program and the bare Win32 reader
# (readall-win32) with mingw-w64 in build/bench-windows and adds the
# scenario wine-terminated, which times them under Wine.
#
# Installs what is missing (Debian packages), builds the program and the
# benchmark tools in Release mode in build/bench, generates the spools in a
# scratch directory (default build/bench/scratch, which must be on the disk
# under test, not a tmpfs), times every scenario, prints the results and
# writes them to build/bench/results-full.md (or -quick.md). The scratch
# directory is removed at the end unless --keep is given; with --keep the
# generated master spools are reused by the next run.
#
# Exit status: 0 when every check passed and every bar was met.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench"

packages=(cmake ninja-build g++ dos2unix libbenchmark-dev)

"$root/scripts/install-packages.sh" "${packages[@]}"

mode=full
scratch="$build/scratch"
wine=no
image=no
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) mode=quick; args+=("$1") ;;
    --wine) wine=yes ;;
    --ext4-image) image=yes ;;
    --scratch) scratch="$2"; shift ;;
    --scratch=*) scratch="${1#--scratch=}" ;;
    *) args+=("$1") ;;
  esac
  shift
done

echo "== building (Release) in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQELM_BUILD_TESTS=OFF -DQELM_BUILD_BENCH=ON >/dev/null
cmake --build "$build"

if [ "$wine" = yes ]; then
  "$root/scripts/install-packages.sh" g++-mingw-w64-x86-64 wine64
  windows="$root/build/bench-windows"
  echo "== building the Windows program and readall-win32 (Release, mingw-w64) in $windows"
  cmake -S "$root" -B "$windows" -G Ninja --toolchain "$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DQELM_BUILD_TESTS=OFF -DQELM_BUILD_BENCH=ON >/dev/null
  cmake --build "$windows"
  loader="$(command -v wine64 || echo /usr/lib/wine/wine64)"
  args+=(--wine "$loader" --wine-program "$windows/qelm-spool-corrector.exe"
         --wine-reader "$windows/bench/readall-win32.exe")
fi

label="$(git -C "$root" log -1 --format='%h %s' 2>/dev/null || echo 'unknown commit')"
if [ -n "$(git -C "$root" status --porcelain --untracked-files=no -- src 2>/dev/null)" ]; then
  label="$label (with local changes in src/)"
fi

if [ "$image" = yes ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "run.sh: --ext4-image needs root (mkfs, losetup, mount)" >&2
    exit 2
  fi
  if [ "$scratch" != "$build/scratch" ] || [[ " ${args[*]-} " == *" --keep "* ]]; then
    echo "run.sh: --ext4-image makes its own scratch file system and removes it: no --scratch or --keep" >&2
    exit 2
  fi
  img="$build/ext4-image.img"
  mnt="$build/ext4-image"
  if mountpoint -q "$mnt"; then
    echo "run.sh: $mnt is mounted already (a run still going, or one that was killed): unmount it first" >&2
    exit 2
  fi
  loopdev=""
  cleanup_image() {
    set +e
    if mountpoint -q "$mnt"; then umount "$mnt" || umount -l "$mnt"; fi
    [ -n "$loopdev" ] && losetup -d "$loopdev"
    rm -f "$img"
    rmdir "$mnt" 2>/dev/null
  }
  trap cleanup_image EXIT
  trap 'exit 130' INT TERM
  rm -f "$img"
  truncate -s 8G "$img"
  # Every inode table and the journal written now, so that no background
  # initialisation runs during the timed runs.
  mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$img"
  loopdev="$(losetup --direct-io=on -f --show "$img")"
  mkdir -p "$mnt"
  mount "$loopdev" "$mnt"
  scratch="$mnt/scratch"
  label="$label, on a journalled ext4 image"
fi

echo "== benchmark ($mode), spools in $scratch"
mkdir -p "$scratch"
"$build/bench/bench-runner" --scratch "$scratch" --label "$label" \
  --results "$build/results-$mode.md" "${args[@]}"
