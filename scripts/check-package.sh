#!/usr/bin/env bash
# Builds the Debian package from debian/, in a folder that only root may
# enter, with the tests that run the program as another user, and checks
# what an administrator gets: lintian has nothing to say; installed with dpkg, the program runs,
# the binary is stripped into the -dbgsym package, the manual page is
# compressed and renders without warnings, the documents are in place, the
# systemd units verify and systemd knows the timer; dpkg --purge removes
# every file the package installed. Then the Windows .zip, when the windows
# preset has been built.
#
# The package is installed on this machine (as root, or through sudo) and
# always purged again, also when a check fails or the script is stopped.
# The packages built stay in build/deb.
set -euo pipefail
cd "$(dirname "$0")/.."

package=qelm-spool-corrector
out=build/deb
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

failures=0
passed=0
check() {  # check NAME COMMAND...: runs the command, reports the outcome
  local name=$1; shift
  if "$@"; then echo "package: $name: ok"; passed=$((passed + 1))
  else echo "package: $name: FAILED"; failures=$((failures + 1)); fi
}

installed_state() {  # prints installed, config-files, not-installed, ...
  dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || echo not-installed
}
if [ "$(installed_state)" != not-installed ]; then
  echo "package: $package is installed on this machine; this check installs and purges it," \
       "so remove it first: dpkg --purge $package"
  exit 1
fi

scratch=$(mktemp -d)
we_installed=0
cleanup() {
  if [ "$we_installed" -eq 1 ] && [ "$(installed_state)" != not-installed ]; then
    echo "package: purging $package after a failed or stopped check"
    dpkg_waiting --purge "$package" >/dev/null || true
  fi
  rm -rf "$scratch"
  if [ -n "${closed:-}" ]; then rm -rf "$closed"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The package is built from a copy of the tree as a fresh checkout has it
# (the files git tracks and new ones it does not ignore), so that nothing of
# build/ goes in. The copy lies in a folder that only its owner may enter,
# as root's home or a `mktemp -d` folder is, where the README's
# `dpkg-buildpackage` must work too: the build runs there the tests that run
# the program as another user (the rest of the suite has run before), and
# they must pass, not skip. dpkg-buildpackage writes its results into the
# parent of the source tree; they go to build/deb.
started=$SECONDS
rm -rf "$out"
mkdir -p "$out"
closed=$(mktemp -d)
chmod 700 "$closed"
source_copy=$closed/source
mkdir "$source_copy"
if [ -e .git ]; then
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do
      if [ -e "$file" ] || [ -L "$file" ]; then printf '%s\0' "$file"; fi
    done |
    tar --null --files-from=- -cf - | tar -xf - -C "$source_copy"
else
  tar --exclude=./build --exclude=./.git -cf - . | tar -xf - -C "$source_copy"
fi
foreign_user_tests='^NobodyTest\.'
if ! (cd "$source_copy" &&
      QELM_PACKAGE_TESTS=$foreign_user_tests DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -us -uc -b) \
     >"$out/build.log" 2>&1; then
  tail -n 40 "$out/build.log"
  echo "package: dpkg-buildpackage in a folder only root may enter failed (whole log: $out/build.log)"
  exit 1
fi
rm -rf "$source_copy"
mv "$closed"/* "$out"/
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
deb=$out/${package}_${version}_${arch}.deb
dbgsym=$out/${package}-dbgsym_${version}_${arch}.deb
changes=$out/${package}_${version}_${arch}.changes
echo "package: built $deb and its -dbgsym package in $((SECONDS - started)) s, in a folder of mode 700"
if [ "$(id -u)" -eq 0 ]; then
  foreign_user_tests_passed() {
    local passed
    passed=$(grep -cE "Test +#[0-9]+: NobodyTest\.[A-Za-z]+ .*Passed" "$out/build.log" || true)
    [ "$passed" -ge 2 ] ||
      { grep -E 'NobodyTest' "$out/build.log"; echo "expected the NobodyTest tests to pass in the package build"; return 1; }
  }
  check "tests run as nobody pass from a folder only root may enter" foreign_user_tests_passed
else
  echo "package: tests run as nobody from a folder only its owner may enter: skipped (they need root)"
fi

# lintian, on everything the build made. It advises against running as
# root, so root runs it as nobody, on a copy nobody can read.
run_lintian() {
  if [ "$(id -u)" -eq 0 ]; then
    local copy=$scratch/lintian
    mkdir -p "$copy"
    cp "$out"/*.deb "$out"/*.buildinfo "$changes" "$copy/"
    chown -R nobody:nogroup "$copy"
    chmod 755 "$scratch"
    setpriv --reuid=nobody --regid=nogroup --clear-groups \
      env HOME="$copy" TMPDIR="$copy" lintian --fail-on error,warning "$copy/${changes##*/}"
  else
    lintian --fail-on error,warning "$changes"
  fi
}
check "lintian finds nothing" run_lintian

# What the package holds, and which of those paths the machine has already
# (the directories /usr, /usr/bin, ...): after the purge exactly those must
# be left.
mapfile -t paths < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\.||' -e 's|/$||' | grep .)
present_before=()
for path in "${paths[@]}"; do
  if [ -e "$path" ] || [ -L "$path" ]; then present_before+=("$path"); fi
done

# dpkg, waiting up to five minutes while another apt or dpkg holds its lock.
dpkg_waiting() {
  local out tries=60
  until out=$($sudo dpkg "$@" 2>&1); do
    if ! grep -q 'locked by another process' <<<"$out" || [ $((tries -= 1)) -eq 0 ]; then
      echo "$out"; return 1
    fi
    sleep 5
  done
}

we_installed=1
install_package() {
  dpkg_waiting -i "$deb" && [ "$(installed_state)" = installed ]
}
check "installs with dpkg" install_package
if [ "$(installed_state)" != installed ]; then
  echo "package: the checks of the installed package cannot run without it"
  echo "package: $passed passed, $failures failed"
  exit 1
fi

# The installed program corrects a letter. It reads /etc/qelm.INI, so it runs
# in a mount namespace of its own where /etc is a scratch directory: the
# host's qelm.INI and spool are never touched. Only where no such namespace
# can be made here (unshare itself fails) does it run with standard output
# closed instead, which ends the run at the banner, before any INI file is
# read.
run_installed() {
  local run out
  run=$(mktemp -d -p "$scratch")
  mkdir -p "$run/etc" "$run/spool/Users/user"
  printf '[Server]\r\nSpool Path=%s/spool/\r\n' "$run" > "$run/etc/qelm.INI"
  printf 'Hello\n' > "$run/spool/Users/user/letter"
  if $sudo unshare --mount true 2>/dev/null; then
    out=$($sudo unshare --mount sh -c "mount --bind '$run/etc' /etc && exec /usr/bin/$package" 2>&1) ||
      { echo "$out"; return 1; }
    grep -q 'Files corrected: 1' <<<"$out" &&
      [ "$(od -An -c "$run/spool/Users/user/letter" | tr -d ' \n')" = 'Hello\r\n\r\n\r\n.\r\n\r\n' ]
  else
    echo "package: no mount namespace can be made here: the installed program runs up to its banner only"
    out=$("/usr/bin/$package" 2>&1 >&-)
    grep -q 'I/O error 105' <<<"$out"
  fi
}
check "installed program runs" run_installed

# The installed check tells of a letter to correct (exit status 1) and
# leaves it as it was, in the same kind of scratch namespace; without the
# rights for that, --version must answer.
check_installed() {
  local run out status=0
  run=$(mktemp -d -p "$scratch")
  mkdir -p "$run/etc" "$run/spool/Users/user"
  printf '[Server]\r\nSpool Path=%s/spool/\r\n' "$run" > "$run/etc/qelm.INI"
  printf 'Hello\n' > "$run/spool/Users/user/letter"
  if $sudo unshare --mount true 2>/dev/null; then
    out=$($sudo unshare --mount sh -c "mount --bind '$run/etc' /etc && exec /usr/bin/qelm-spool-check" 2>&1) ||
      status=$?
    [ "$status" -eq 1 ] && grep -q '^user/letter: to correct' <<<"$out" &&
      [ "$(od -An -c "$run/spool/Users/user/letter" | tr -d ' \n')" = 'Hello\n' ] ||
      { echo "exit status $status: $out"; return 1; }
  else
    /usr/bin/qelm-spool-check --version | grep -q '^qelm-spool-check '
  fi
}
check "installed check tells and changes nothing" check_installed

# The program carries no debug information; the -dbgsym package holds it,
# under the program's build ID.
stripped_with_dbgsym() {
  local build_id
  if readelf -S "/usr/bin/$package" | grep -q '\.debug_info'; then
    echo "/usr/bin/$package has debug information"; return 1
  fi
  build_id=$(readelf -n "/usr/bin/$package" | sed -n 's/^ *Build ID: *//p')
  [ -n "$build_id" ] || { echo "/usr/bin/$package has no build ID"; return 1; }
  grep -q "/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug\$" <<<"$(dpkg-deb -c "$dbgsym")" ||
    { echo "$dbgsym lacks the debug file of build ID $build_id"; return 1; }
}
check "binary stripped, debug symbols in the -dbgsym package" stripped_with_dbgsym

manual_page() {
  local page=/usr/share/man/man1/$package.1.gz out
  [ -f "$page" ] || { echo "no $page"; return 1; }
  out=$(man -l --warnings -E UTF-8 "$page" 2>&1 >/dev/null)
  [ -z "$out" ] || { echo "$out"; return 1; }
  # Its FILES section names the timer where the package put it.
  grep -q "^\.I /lib/systemd/system/$package\.timer\$" <<<"$(zcat "$page")" ||
    { echo "$page does not name /lib/systemd/system/$package.timer"; return 1; }
}
check "manual page compressed, renders without warnings, names the timer" manual_page

check_manual_page() {
  local page=/usr/share/man/man1/qelm-spool-check.1.gz out
  [ -f "$page" ] || { echo "no $page"; return 1; }
  out=$(man -l --warnings -E UTF-8 "$page" 2>&1 >/dev/null)
  [ -z "$out" ] || { echo "$out"; return 1; }
}
check "manual page of qelm-spool-check renders without warnings" check_manual_page

documents() {
  local doc=/usr/share/doc/$package file
  for file in README.md.gz qelm.INI.example copyright changelog.gz; do
    [ -f "$doc/$file" ] || { echo "missing: $doc/$file"; return 1; }
  done
}
check "README, example INI, copyright and changelog in the doc directory" documents

verify_units() {
  local out
  out=$(SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no \
        "/lib/systemd/system/$package.timer" "/lib/systemd/system/$package.service" 2>&1) ||
    { echo "$out"; return 1; }
  [ -z "$out" ] || { echo "$out"; return 1; }
}
check "systemd units verify" verify_units

# systemctl answers list-unit-files from the unit files on disk, also where
# systemd is not running. The timer is installed but not enabled, and the
# package has registered it with deb-systemd-helper, whose state a purge
# removes.
systemd_state=/var/lib/systemd/deb-systemd-helper-enabled/$package.timer.dsh-also
timer_known() {
  local line
  line=$(systemctl list-unit-files --no-legend "$package.timer") || { echo "systemctl: ${line:-no answer}"; return 1; }
  read -r -a fields <<<"$line"
  [ "${fields[0]:-}" = "$package.timer" ] && [ "${fields[1]:-}" = disabled ] ||
    { echo "systemctl list-unit-files: '$line' (expected $package.timer disabled)"; return 1; }
  [ -f "$systemd_state" ] || { echo "no $systemd_state"; return 1; }
}
if systemctl list-unit-files --no-legend >/dev/null 2>&1; then
  check "systemd knows the timer, not enabled" timer_known
else
  echo "package: systemd knows the timer: skipped (systemctl cannot list unit files on this machine)"
fi

# dpkg --purge leaves exactly what the machine had before the installation.
purge_removes_all() {
  local path left=()
  dpkg_waiting --purge "$package" || return 1
  [ "$(installed_state)" = not-installed ] || { echo "still $(installed_state)"; return 1; }
  for path in "${paths[@]}"; do
    if { [ -e "$path" ] || [ -L "$path" ]; } && ! printf '%s\n' "${present_before[@]}" | grep -qxF -- "$path"; then
      left+=("$path")
    fi
  done
  for path in "$systemd_state" \
              "/etc/systemd/system/timers.target.wants/$package.timer"; do
    if [ -e "$path" ] || [ -L "$path" ]; then left+=("$path"); fi
  done
  [ ${#left[@]} -eq 0 ] || { printf 'left after the purge: %s\n' "${left[@]}"; return 1; }
}
check "dpkg --purge removes every file it installed" purge_removes_all

# The Windows .zip: the program, its documents and the scheduling script in
# one folder (built when the windows preset has been built).
if [ -f build/windows/CMakeCache.txt ]; then
  zip_holds_program() {
    (cd build/windows && rm -f qelm-spool-corrector-*.zip && cpack -G ZIP >/dev/null) || return 1
    local listing
    listing=$(unzip -Z1 build/windows/qelm-spool-corrector-*.zip) || return 1
    for file in qelm-spool-corrector.exe qelm-spool-check.exe README.md schedule.cmd qelm.INI.example; do
      grep -q "/$file\$" <<<"$listing" || { echo "missing from the zip: $file"; return 1; }
    done
  }
  check "Windows zip holds the program and its documents" zip_holds_program
fi

echo "package: $passed passed, $failures failed"
[ "$failures" -eq 0 ]
