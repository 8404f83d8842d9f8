#!/usr/bin/env bash
# Builds the libFuzzer targets (the `fuzz` preset) and either
#   scripts/fuzz.sh --replay   runs each target once over every input of its
#                              corpus in fuzz/corpus/<name> (the test
#                              command: a few seconds), or
#   scripts/fuzz.sh [seconds]  fuzzes each target for a while (default 60
#                              seconds) from that corpus, and merges what
#                              reached new code into it, minimised
#                              (-merge=1), to be committed with the tree.
# A crash leaves its input in build/fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
replay=0
seconds=60
case "${1:-}" in
  --replay) replay=1 ;;
  "") ;;
  *) seconds=$1 ;;
esac

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

failures=0
targets=(fuzz/corpus/*/)
for corpus in "${targets[@]}"; do
  name=$(basename "$corpus")
  fuzzer=build/fuzz/fuzz/${name}_fuzz
  options=(-timeout=10 -rss_limit_mb=2048 -max_len=1048576)
  if [ "$replay" -eq 1 ]; then
    echo "== fuzz $name: replaying $(find "$corpus" -type f | wc -l) inputs"
    if (cd build/fuzz && "../../$fuzzer" "${options[@]}" -runs=0 "../../$corpus" 2>&1 | tail -n 3); then
      echo "fuzz $name: no failure"
    else
      echo "fuzz $name: FAILED"
      failures=$((failures + 1))
    fi
    continue
  fi
  scratch=$(mktemp -d)
  echo "== fuzz $name for ${seconds}s"
  if (cd build/fuzz && "../../$fuzzer" "${options[@]}" -max_total_time="$seconds" -print_final_stats=1 \
        "$scratch" "../../$corpus" 2>&1 | tail -n 12); then
    echo "fuzz $name: no failure"
    # What reached new code joins the corpus, as few and as small inputs as
    # keep all that it reaches.
    "$fuzzer" "${options[@]}" -artifact_prefix=build/fuzz/ -merge=1 "$corpus" "$scratch" 2>&1 | tail -n 1
  else
    echo "fuzz $name: FAILED"
    failures=$((failures + 1))
  fi
  rm -rf "$scratch"
done
echo "fuzz: $((${#targets[@]} - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
