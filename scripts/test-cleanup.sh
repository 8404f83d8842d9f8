#!/usr/bin/env bash
# Undoes what tests left below one directory (the test command's TMPDIR,
# given as the argument) when they were ended before their destructors ran,
# as ctest's timeout ends them: processes still at work below it are killed
# (a FUSE daemon, a program a test started, a test's `nobody` child), file
# systems mounted below it are unmounted, deepest first, and loop devices
# whose image lies below it are detached. Nothing outside the directory is
# touched, so that other test runs on the machine go on.
set -uo pipefail
dir=$(realpath -e "$1") || exit 0

# Processes whose working directory, open files or program lie below it.
for proc in /proc/[0-9]*; do
  pid=${proc#/proc/}
  [ "$pid" = "$$" ] && continue
  for link in "$proc/cwd" "$proc/exe" "$proc"/fd/*; do
    target=$(readlink "$link" 2>/dev/null) || continue
    if [[ $target == "$dir"/* ]]; then
      echo "test cleanup: killing $pid ($(tr '\0' ' ' <"$proc/cmdline" 2>/dev/null | cut -c1-80))"
      kill -KILL "$pid" 2>/dev/null
      break
    fi
  done
done

# Mounts, deepest first; a busy one is detached.
findmnt -rn -o TARGET | awk -v dir="$dir/" 'index($0, dir) == 1' | sort -r | while read -r target; do
  echo "test cleanup: unmounting $target"
  umount "$target" 2>/dev/null || umount -l "$target"
done

# Loop devices on images below it.
losetup -n -O NAME,BACK-FILE -l 2>/dev/null | while read -r device image; do
  if [[ $image == "$dir"/* ]]; then
    echo "test cleanup: detaching $device ($image)"
    losetup -d "$device"
  fi
done
exit 0
