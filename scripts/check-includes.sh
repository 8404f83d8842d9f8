#!/usr/bin/env bash
# Prints the include graph of src/ and fails on an include that runs against
# the levels or on a circle.
#
# A module is a header with its implementation files (platform/config.h with
# config_posix.cpp and config_win32.cpp is the module platform/config).
# Levels, top to bottom:
#   1 the run sequence: run/driver, run/main; the read-only check: check/
#   2 spool/ and locate/
#   3 the rest of run/: console texts, standard output, the report, counters
#   4 platform/
# A module may include modules of lower levels, and of its own level only
# inside its own folder; no modules may include each other, directly or
# round a longer circle.
set -euo pipefail
cd "$(dirname "$0")/../src"

find . -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.h.in' \) | sed 's|^\./||' |
while read -r file; do
  { grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true; } |
    sed -E 's/.*"([^"]+)".*/\1/' | while read -r target; do echo "$file $target"; done
done | sort | awk '
function module(path) {
  sub(/\.h\.in$/, "", path); sub(/\.(h|cpp)$/, "", path); sub(/_(posix|win32)$/, "", path)
  return path
}
function level(m) {
  if (m == "run/driver" || m == "run/main" || m ~ /^check\//) return 1
  if (m ~ /^(spool|locate)\//) return 2
  if (m ~ /^run\//) return 3
  if (m ~ /^platform\//) return 4
  return 0
}
function folder(m) { sub(/\/.*/, "", m); return m }
{
  from = module($1); to = module($2)
  if (from == to) next
  if (!((from, to) in edge)) { edge[from, to] = 1; out[from] = out[from] " " to; edges++ }
  if (!(from in seen)) { seen[from] = 1; names[++n] = from }
  if (!(to in seen)) { seen[to] = 1; names[++n] = to }
}
END {
  bad = 0
  for (i = 1; i <= n; i++) {
    m = names[i]
    if (level(m) == 0) { printf "unknown module (no level): %s\n", m; bad++ }
  }
  print "include graph (level: module -> what it includes):"
  for (i = 1; i <= n; i++) {
    m = names[i]
    k = split(out[m], targets, " ")
    line = ""
    for (j = 1; j <= k; j++) {
      t = targets[j]
      line = line " " t
      if (level(t) < level(m) || (level(t) == level(m) && folder(t) != folder(m))) {
        printf "upward include: %s (level %d) includes %s (level %d)\n", m, level(m), t, level(t) > "/dev/stderr"
        bad++
      }
    }
    printf "  %d: %s ->%s\n", level(m), m, line
  }
  # Depth-first search for a circle.
  for (i = 1; i <= n; i++) state[names[i]] = 0
  for (i = 1; i <= n; i++) if (state[names[i]] == 0) bad += visit(names[i], names[i])
  printf "include check: %d modules, %d includes, %d problems\n", n, edges, bad
  exit (bad != 0)
}
function visit(m, path,    k, targets, j, t, found) {
  state[m] = 1; found = 0
  k = split(out[m], targets, " ")
  for (j = 1; j <= k; j++) {
    t = targets[j]
    if (state[t] == 1) { printf "circle: %s -> %s\n", path, t > "/dev/stderr"; found++ }
    else if (state[t] == 0) found += visit(t, path " -> " t)
  }
  state[m] = 2
  return found
}'
