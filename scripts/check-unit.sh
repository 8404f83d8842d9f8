#!/usr/bin/env bash
# Runs the shipped service and timer under a real systemd: a container boots
# systemd over this machine's own /usr (systemd-nspawn --volatile=yes: an
# empty root in memory, /usr and /var seen through overlays whose changes go
# away with the container, so nothing of this machine changes), the Debian
# package that scripts/check-package.sh built is installed there with dpkg,
# and the service corrects a spool of letters that belong to other users:
# set-id letters, extended attributes and ACLs, hard links, a letter held
# open by a writer, a deep tree. The counts in the journal, the result of
# the service and every letter (bytes, owner, group, mode, attributes) are
# checked; then the shipped timer starts the service once more. Last, each
# capability, a system call group, the descriptors and the spool's write
# access that the corrector needs are taken from the unit in turn: each
# such unit must fail these checks, so a hardening line that breaks a
# correction cannot pass.
#
# The container is always stopped and what it made removed, also when a
# check fails or the script is stopped. Skipped, with the reason, where the
# container cannot run: not root, no systemd-nspawn, or systemd does not
# come up in it. Expected on the project's machines: none of these; it runs.
set -euo pipefail
cd "$(dirname "$0")/.."

package=qelm-spool-corrector
unit=$package.service
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
deb=$PWD/build/deb/${package}_${version}_${arch}.deb

skip() { echo "unit: skipped: $*"; exit 0; }
[ "$(id -u)" -eq 0 ] || skip "booting a container needs root"
command -v systemd-nspawn >/dev/null || skip "no systemd-nspawn (Debian package systemd-container)"
for tool in setfacl getfacl setfattr getfattr nsenter pgrep; do
  command -v "$tool" >/dev/null || { echo "unit: $tool is missing (Debian packages acl, attr, util-linux, procps)"; exit 1; }
done
[ -f "$deb" ] || { echo "unit: no $deb: scripts/check-package.sh builds it"; exit 1; }

started=$SECONDS
failures=0
passed=0
check() {  # check NAME COMMAND...: runs the command, reports the outcome
  local name=$1; shift
  if "$@"; then echo "unit: $name: ok"; passed=$((passed + 1))
  else echo "unit: $name: FAILED"; failures=$((failures + 1)); fi
}

machine=qelm-unit-$$-$RANDOM
work=$(mktemp -d)
nspawn_pid=""
holder_pid=""
leader=""
cleanup() {
  if [ -n "$holder_pid" ]; then kill "$holder_pid" 2>/dev/null || true; fi
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    # SIGTERM makes systemd-nspawn shut the container down in order; a
    # container that does not go within 30 s is killed.
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    for _ in $(seq 60); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.5; done
    if kill -0 "$nspawn_pid" 2>/dev/null; then
      echo "unit: the container did not stop: killing it"
      if [ -n "$leader" ]; then kill -KILL "$leader" 2>/dev/null || true; fi
      kill -KILL "$nspawn_pid" 2>/dev/null || true
    fi
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  rmdir "/run/systemd/nspawn/propagate/$machine" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- the container -----------------------------------------------------------

# The root is an empty tmpfs (--volatile=yes); systemd populates /etc from
# the presets. /usr and /var are overlays with a temporary upper layer, so
# that dpkg (its database is in /var/lib/dpkg) can install the package there
# without touching this machine. The spool is a directory of this script,
# bound where the unit expects it. Nothing needs machined, so the container
# is not registered (--register=no: it works where there is no machined);
# without a systemd on this machine (a plain container, as on the project's
# machines) there is no scope unit to make either (--keep-unit).
spool=$work/spool
mkdir -p "$spool" "$work/package"
cp "$deb" "$work/package/"
nspawn_options=(--quiet --volatile=yes --boot --register=no --private-network --console=passive
                --directory=/ --machine="$machine"
                --overlay=/usr::/usr --overlay=/var::/var --bind-ro=/etc/dpkg
                --bind="$spool:/var/spool/qelm" --bind-ro="$work/package:/run/qelm-package")
[ -d /run/systemd/system ] || nspawn_options+=(--keep-unit)
systemd-nspawn "${nspawn_options[@]}" systemd.firstboot=off >"$work/console.log" 2>&1 &
nspawn_pid=$!

# The container's systemd is the child of systemd-nspawn.
for _ in $(seq 100); do
  leader=$(pgrep -P "$nspawn_pid" | head -n 1 || true)
  [ -n "$leader" ] && [ "$(cat "/proc/$leader/comm" 2>/dev/null)" = systemd ] && break
  leader=""
  kill -0 "$nspawn_pid" 2>/dev/null || break
  sleep 0.2
done
inside() { nsenter --target "$leader" --mount --uts --ipc --net --pid -- "$@"; }
# systemctl answers once the container's systemd listens; --wait then
# waits for the end of the boot.
state=""
if [ -n "$leader" ]; then
  deadline=$((SECONDS + 180))
  while [ "$SECONDS" -lt "$deadline" ]; do
    state=$(timeout 120 nsenter --target "$leader" --mount --uts --ipc --net --pid -- \
              systemctl is-system-running --wait 2>/dev/null || true)
    case "$state" in running|degraded|maintenance|stopping|offline) break;; esac
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.5
  done
fi
case "$state" in
  running|degraded) ;;
  *)
    tail -n 20 "$work/console.log"
    skip "systemd did not come up in a container here (state '${state:-none}')";;
esac
echo "unit: container $machine up in $((SECONDS - started)) s ($state)"

# dpkg's database is this machine's, seen through the overlay; its
# ownership overrides name users and groups that the container's fresh
# /etc lacks, so they are emptied there (the machine's own stay as they are).
install_package() {
  inside sh -c ': > /var/lib/dpkg/statoverride' &&
  inside dpkg -i "/run/qelm-package/${deb##*/}" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; return 1; }
}
check "package installs in the container" install_package
inside test -x "/usr/bin/$package" || { echo "unit: the program is not installed; nothing more to check"; exit 1; }
printf '[Server]\r\nSpool Path=/var/spool/qelm/\r\n' | inside sh -c 'cat > /etc/qelm.INI'

# --- the spool ---------------------------------------------------------------

# Letters with LF line breaks and no full-stop line: their corrected form is
# their lines ended with CR LF and the terminator block.
terminated=$'Subject: done\r\n\r\nAlready ended.\r\n\r\n.\r\n\r\n'
corrected() { sed 's/$/\r/' "$1"; printf '\r\n\r\n.\r\n\r\n'; }
letters=()      # every letter, relative to the spool
to_correct=()   # those a run corrects
# Deeper than the 1024 descriptors that a service may hold before the run
# raises its soft limit to the hard one.
deep_path=Users/mary/$(printf 'd/%.0s' $(seq 1100))letter

# The ACL of a letter, its owner and group; the set-id flags are the mode's.
acl_of() { (cd "$spool" && getfacl -n -p "$1" 2>/dev/null | grep -v -e '^# file:' -e '^# flags:'); }

make_spool() {
  local user dir
  rm -rf "${spool:?}"/* "$work/expected"
  mkdir -p "$spool/Users" "$work/expected"
  letters=() to_correct=()
  add() {  # add PATH UID:GID MODE CONTENT-COMMAND...
    local path=$1 owner=$2 mode=$3; shift 3
    mkdir -p "$(dirname "$spool/$path")" "$(dirname "$work/expected/$path")"
    "$@" > "$spool/$path"
    chown "$owner" "$spool/$path"
    chmod "$mode" "$spool/$path"
    letters+=("$path")
  }
  lines() { local i; for ((i = 1; i <= $1; i++)); do printf 'Line %d of a letter from %s\n' "$i" "$2"; done; }
  for user in 2001 2002 2003; do
    mkdir -p "$spool/Users/u$user"
  done
  add Users/u2001/plain 2001:2001 0600 lines 3 ann
  add Users/u2001/large 2001:2001 0640 lines 40000 ann      # beyond one read buffer
  add Users/u2001/done 2001:2001 0600 printf %s "$terminated"
  add Users/u2002/setgid 2002:2002 2660 lines 2 bob
  add Users/u2002/setuid 2002:2002 4600 lines 2 bob
  add Users/u2002/attributes 2002:2002 0640 lines 4 bob
  setfacl -m u:2003:r,g:2001:rw "$spool/Users/u2002/attributes"
  setfattr -n user.qelm.note -v 'kept as it was' "$spool/Users/u2002/attributes"
  add Users/u2003/linked 2003:2003 0600 lines 5 cid
  mkdir -p "$spool/keep"
  ln "$spool/Users/u2003/linked" "$spool/keep/linked"   # a second name outside Users
  add Users/u2003/held 2003:2003 0600 lines 2 cid
  add "$deep_path" 2001:2001 0600 lines 1 mary
  add Users/u2003/crlf 2003:2003 0600 printf 'No end\r\n'
  for user in 2001 2002 2003; do
    chown -R "$user:$user" "$spool/Users/u$user"
    chmod 0700 "$spool/Users/u$user"
  done
  chown -R 2001:2001 "$spool/Users/mary"
  find "$spool/Users/mary" -type d -exec chmod 0700 {} +
  # What each letter must be afterwards.
  for path in "${letters[@]}"; do
    case $path in
      */done|*/held) cp "$spool/$path" "$work/expected/$path";;
      */crlf) printf 'No end\r\n\r\n\r\n.\r\n\r\n' > "$work/expected/$path"; to_correct+=("$path");;
      *) corrected "$spool/$path" > "$work/expected/$path"; to_correct+=("$path");;
    esac
    stat -c '%u:%g %a' "$spool/$path" > "$work/expected/$path.stat"
    acl_of "$path" > "$work/expected/$path.acl"
    (cd "$spool" && getfattr -d -m '^user\.' -e hex "$path" 2>/dev/null | sed 1d) > "$work/expected/$path.xattr"
  done
  cp "$spool/keep/linked" "$work/expected/keep-linked"
}

# A writer keeps the held letter open, as a server delivering it in pieces:
# a run must leave it for the next one.
hold_letter() {
  (exec 3>>"$spool/Users/u2003/held"; exec sleep 600) &
  holder_pid=$!
  for _ in $(seq 50); do [ -e "/proc/$holder_pid/fd/3" ] && break; sleep 0.1; done
}
release_letter() {
  if [ -n "$holder_pid" ]; then kill "$holder_pid" 2>/dev/null || true; wait "$holder_pid" 2>/dev/null || true; fi
  holder_pid=""
}

# Every letter as it must be: bytes, owner, group, permission bits (a set-id
# bit is dropped under RestrictSUIDSGID=yes, never added), ACL, attributes.
letters_as_expected() {
  local path want got bad=0
  for path in "${letters[@]}"; do
    if ! cmp -s "$spool/$path" "$work/expected/$path"; then echo "  $path: bytes differ"; bad=1; continue; fi
    want=$(cat "$work/expected/$path.stat")
    case $path in
      */setgid|*/setuid) want="${want% *} $(printf '%o' $((8#${want#* } & 8#777)))";;
    esac
    got=$(stat -c '%u:%g %a' "$spool/$path")
    [ "$got" = "$want" ] || { echo "  $path: owner, group and mode $got, expected $want"; bad=1; }
    got=$(acl_of "$path")
    [ "$got" = "$(cat "$work/expected/$path.acl")" ] || { echo "  $path: ACL differs: $got"; bad=1; }
    got=$(cd "$spool" && getfattr -d -m '^user\.' -e hex "$path" 2>/dev/null | sed 1d)
    [ "$got" = "$(cat "$work/expected/$path.xattr")" ] || { echo "  $path: attributes differ: $got"; bad=1; }
  done
  cmp -s "$spool/keep/linked" "$work/expected/keep-linked" || { echo "  the other name of a linked letter changed"; bad=1; }
  [ "$(stat -c %h "$spool/keep/linked")" -eq 1 ] || { echo "  the linked letter was not split from its other name"; bad=1; }
  if find "$spool" -name '.qelm-corrector-*' | grep -q .; then echo "  temporary files left"; bad=1; fi
  return "$bad"
}

# The journal from here on: a run's lines come after the mark of its start.
# (A finished oneshot unit is unloaded, so its properties are gone.)
mark=""
set_mark() { mark=$(inside journalctl --no-pager -q -n 1 --show-cursor | sed -n 's/^-- cursor: //p'); }
run_log() { inside journalctl --no-pager --all -o cat --after-cursor="$mark" -u "$unit" | tr -d '\r'; }
run_service() {  # starts the service and waits for its end
  inside systemctl reset-failed "$unit" 2>/dev/null || true
  set_mark
  inside systemctl start "$unit" 2>/dev/null || true
}
# The run ended with exit status 0 and its journal holds the counts.
service_reported() {  # service_reported FOUND CORRECTED
  local log
  log=$(run_log)
  if ! grep -q 'Deactivated successfully' <<<"$log"; then
    echo "  the run failed:"; echo "$log" | sed 's/^/  | /' | tail -n 8; return 1
  fi
  grep -qx "Files found: $1" <<<"$log" && grep -qx "Files corrected: $2" <<<"$log" ||
    { echo "  expected found $1, corrected $2; the journal says:"; echo "$log" | sed 's/^/  | /' | tail -n 8; return 1; }
}

# --- the shipped units ----------------------------------------------------------

first_run() {
  make_spool
  hold_letter
  run_service
  service_reported "${#letters[@]}" "${#to_correct[@]}" && letters_as_expected
}
check "the shipped service corrects the spool, leaves the held letter" first_run

exposure() {
  local out
  out=$(inside systemd-analyze security --no-pager "$unit" 2>&1 | tail -n 1)
  echo "  $out"
  awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+\.[0-9]+$/) { exit !($i <= 2.0) } exit 1 }' <<<"$out"
}
check "systemd-analyze security rates the unit 2.0 or better" exposure

# The shipped timer starts the service: for this run it elapses a second
# after it is started instead of at night (a drop-in, removed afterwards).
timer_run() {
  local dropin=/etc/systemd/system/$package.timer.d
  release_letter
  corrected "$work/expected/Users/u2003/held" > "$work/held.corrected"
  inside sh -c "mkdir -p $dropin && printf '[Timer]\nOnCalendar=\nOnActiveSec=1s\nAccuracySec=1ms\nRandomizedDelaySec=0\n' > $dropin/now.conf && systemctl daemon-reload"
  set_mark
  inside systemctl start "$package.timer"
  for _ in $(seq 120); do
    run_log | grep -qE 'Deactivated successfully|Failed with result' && break
    sleep 0.5
  done
  inside systemctl stop "$package.timer"
  inside sh -c "rm -rf $dropin && systemctl daemon-reload"
  run_log | grep -qE 'Deactivated successfully|Failed with result' || { echo "  the timer did not start the service"; return 1; }
  # Now the held letter is free: this run corrects it, and only it.
  service_reported "${#letters[@]}" 1 || return 1
  cp "$work/held.corrected" "$work/expected/Users/u2003/held"
  letters_as_expected
}
check "the shipped timer starts the service, which corrects the released letter" timer_run

# --- what the corrector needs ---------------------------------------------------

# Each of these drop-ins takes from the unit one thing that the corrector
# needs; the same spool must then fail the checks above.
mutations=(
  "CapabilityBoundingSet=~CAP_CHOWN"         # a copy gets its letter's owner
  "CapabilityBoundingSet=~CAP_DAC_OVERRIDE"  # other users' folders and letters
  "CapabilityBoundingSet=~CAP_FOWNER"        # mode and ACL of a copy owned by another user
  "CapabilityBoundingSet=~CAP_LEASE"         # the lease on another user's letter
  "SystemCallFilter=~@chown"                 # fchown
  "LimitNOFILE=1024"                         # the deep tree needs more descriptors
  "ReadWritePaths="                          # the spool is read-only to the service
)
caught() {  # caught SETTING: true when the checks fail under the setting
  local dropin=/etc/systemd/system/$unit.d
  inside sh -c "mkdir -p $dropin && printf '[Service]\n%s\n' '$1' > $dropin/weaker.conf && systemctl daemon-reload"
  make_spool
  hold_letter
  run_service
  local outcome=0 why
  echo "unit: with $1:"
  if why=$(service_reported "${#letters[@]}" "${#to_correct[@]}" && letters_as_expected); then
    outcome=1
  else
    grep -E "Exception|[Ee]rror|denied|Files |differ|expected|failed|changed|split|left|ACL|attributes|mode" <<<"$why" | head -n 6
  fi
  release_letter
  inside sh -c "rm -rf $dropin && systemctl daemon-reload"
  return "$outcome"
}
for setting in "${mutations[@]}"; do
  check "the checks catch a unit with $setting" caught "$setting"
done

# --- qelm-spool-check --------------------------------------------------------

# The read-only check program, run by a service sandboxed as the
# corrector's: it writes node_exporter textfile metrics into the directory
# that Debian's node exporter reads, which that service may write, and
# changes no letter.
check_program_metrics() {
  local dir=/var/lib/prometheus/node-exporter file out
  file=$dir/qelm-spool.prom
  inside mkdir -p "$dir"
  make_spool
  rm -rf "$work/original"
  cp -a "$spool" "$work/original"
  out=$(inside systemd-run --quiet --wait --pipe --collect -p ProtectSystem=strict -p ProtectHome=yes \
          -p ReadWritePaths="$dir" -p PrivateNetwork=yes \
          /usr/bin/qelm-spool-check --prometheus "$file" 2>&1) || true
  inside test -s "$file" || { echo "  no $file: $out"; return 1; }
  # Every line a comment or a sample: name, optional labels, value.
  inside cat "$file" | grep -vE '^(#.*|[a-zA-Z_:][a-zA-Z0-9_:]*(\{[^}]*\})? [-+0-9.eEaINnf]+( [0-9]+)?)$' |
    sed 's/^/  not a metric line: /' | grep . && return 1
  inside grep -qE '^[a-zA-Z_:]' "$file" || { echo "  $file holds no sample"; return 1; }
  local path
  for path in "${letters[@]}"; do
    cmp -s "$spool/$path" "$work/original/$path" || { echo "  $path changed"; return 1; }
  done
}
check "qelm-spool-check writes its metrics from a sandboxed service" check_program_metrics

release_letter
echo "unit: $passed passed, $failures failed, in $((SECONDS - started)) s"
[ "$failures" -eq 0 ]
