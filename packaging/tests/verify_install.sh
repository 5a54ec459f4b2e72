#!/usr/bin/env bash
# Installs the build into a scratch root and checks what the board gets:
# the unit passes systemd-analyze verify (its ExecStart, the units it names
# and its manual page are looked up in that root) and rates 2.5 or better
# in systemd-analyze security; the environment file the unit names is
# there, readable by its owner only, and a second installation keeps the
# operator's edit of it; the session agent's user unit passes
# systemd-analyze verify --user.
#   verify_install.sh BUILD_DIR
# Exit 77 (skipped) only when systemd-analyze cannot run on this machine.
set -euo pipefail
build=$1
if ! command -v systemd-analyze >/dev/null || ! systemd-analyze --version >/dev/null 2>&1; then
  echo "systemd-analyze cannot run here (install the systemd package): skipped"
  exit 77
fi
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

DESTDIR=$root cmake --install "$build" >/dev/null
unit=$(find "$root" -name dunecrawld.service)
[ -n "$unit" ] || fail "no dunecrawld.service installed"

# The unit's settings files: the package's defaults (which must be there),
# the operator's file, the drop-ins.
mapfile -t env_files < <(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$unit")
[ ${#env_files[@]} -eq 3 ] || fail "the unit reads ${#env_files[@]} settings files, not 3: ${env_files[*]}"
[ -f "$root${env_files[0]}" ] || fail "the unit's defaults ${env_files[0]} are not installed"
grep -q '^EnvironmentFile=-' <<<"$(grep "EnvironmentFile=.*${env_files[0]}" "$unit")" &&
  fail "the defaults ${env_files[0]} are optional in the unit"
env_file=${env_files[1]}
[ -f "$root$env_file" ] || fail "the unit's EnvironmentFile $env_file is not installed"
[ "$(stat -c %a "$root$env_file")" = 600 ] || fail "$env_file has mode $(stat -c %a "$root$env_file"), not 600"
echo DUNECRAWL_BROKER_HOST=198.51.100.7 >>"$root$env_file"
edited=$(cat "$root$env_file")
DESTDIR=$root cmake --install "$build" >/dev/null
[ "$(cat "$root$env_file")" = "$edited" ] || fail "a second cmake --install replaced the edited $env_file"

# The units ours depends on (network-online.target, multi-user.target and
# what they pull in) come from this machine; ours is not replaced.
mkdir -p "$root/lib/systemd/system"
cp -rn /lib/systemd/system/. "$root/lib/systemd/system/"
man_dir=$(dirname "$(dirname "$(find "$root" -name dunecrawld.8.gz)")")
output=$(MANPATH=$man_dir systemd-analyze verify --root="$root" dunecrawld.service 2>&1) || fail "systemd-analyze verify: $output"
# It reports unknown keys and the like on its output, yet exits 0.
[ -z "$output" ] || fail "systemd-analyze verify: $output"

# The session agent's user unit. A user manager's verify takes no --root:
# it checks a copy whose ExecStart points into the scratch root, and needs
# a runtime folder of its own.
user_unit=$(find "$root" -path '*/systemd/user/dunecrawl-session.service')
[ -n "$user_unit" ] || fail "no user unit dunecrawl-session.service installed"
agent=$(sed -n 's/^ExecStart=//p' "$user_unit")
[ -x "$root$agent" ] || fail "the user unit's ExecStart $agent is not installed"
mkdir -p "$root/verify/runtime" && chmod 700 "$root/verify/runtime"
sed "s|^ExecStart=|ExecStart=$root|" "$user_unit" >"$root/verify/dunecrawl-session.service"
output=$(XDG_RUNTIME_DIR=$root/verify/runtime systemd-analyze verify --user "$root/verify/dunecrawl-session.service" 2>&1) ||
  fail "systemd-analyze verify --user: $output"
[ -z "$output" ] || fail "systemd-analyze verify --user: $output"

# The hardening: an exposure of 2.5 at most, as systemd rates the unit.
output=$(systemd-analyze security --offline=yes --root="$root" dunecrawld.service 2>&1) || true
score=$(sed -n 's/^→ Overall exposure level for dunecrawld.service: \([0-9.]*\).*/\1/p' <<<"$output")
[ -n "$score" ] || fail "systemd-analyze security: $output"
awk -v s="$score" 'BEGIN { exit !(s <= 2.5) }' || fail "exposure $score is above 2.5: $(grep '^✗' <<<"$output")"
echo "ok: $unit verified, exposure $score; $user_unit verified"
