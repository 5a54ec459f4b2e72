#!/usr/bin/env bash
# The simulator binary on real pseudo-terminals, driven through its links.
#   sim_binary_test.sh SIMULATOR CASE [NMEA_CAPTURE]
set -euo pipefail
# shellcheck source=testkit/rig.sh
source "$(dirname "$0")/../../testkit/rig.sh"
sim=$1
case=$2
capture=${3:-}
work=$(mktemp -d)
pid=""
trap '[ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null; rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*"
  echo "--- simulator output:"
  cat "$work/out" "$work/err" 2>/dev/null || true
  exit 1
}

start() {
  "$sim" --control-link "$work/control" --gps-link "$work/gps" "$@" >"$work/out" 2>"$work/err" &
  pid=$!
  rig_wait_for 5 links_made || fail "the links never appeared"
}
links_made() { [ -L "$work/control" ] && [ -L "$work/gps" ]; }

stop() {
  kill -TERM "$pid"
  local status=0
  wait "$pid" || status=$?
  pid=""
  [ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
}

expect_line() { grep -qF -- "$1" "$work/out" || fail "no line \"$1\""; }

case $case in
  decodes_frames_replies_and_removes_its_links)
    start --reply "06 15"
    # Written without setting the terminal's mode: 0A and 0D arrive as they
    # are only because the simulator put the terminal in raw mode.
    exec 3<>"$work/control"
    printf '\xaa\x01\x0a\x0d\xfe\x55' >&3
    reply=$(timeout 10 head -c 2 <&3 | od -An -tx1 | tr -d ' \n')
    exec 3>&-
    [ "$reply" = "0615" ] || fail "reply bytes \"$reply\", wanted 06 15"
    stop
    expect_line "pwm      type=1 mode=10 value=13   [AA 01 0A 0D FE]"
    expect_line "garbage  1 byte [55]"
    expect_line "stopped by SIGTERM: 1 frames, 0 stop bursts, 1 garbage bytes"
    if [ -e "$work/control" ] || [ -e "$work/gps" ]; then fail "links left behind"; fi
    ;;
  plays_a_capture_byte_for_byte)
    start --nmea "$capture"
    timeout 20 head -c 1000 "$work/gps" >"$work/got" || fail "the capture did not come"
    stop
    cmp "$work/got" <(head -c 1000 "$capture") || fail "the bytes differ from the capture"
    ;;
  drives_without_then_with_a_fix)
    start --no-fix 1
    timeout 20 head -n 12 "$work/gps" | grep '^[$]GNRMC' >"$work/rmc" || fail "no RMC sentences"
    stop
    head -n 1 "$work/rmc" | grep -q '^[$]GNRMC,[0-9.]*,V,,,,' || fail "the first RMC has a fix: $(head -n 1 "$work/rmc")"
    tail -n 1 "$work/rmc" | grep -q '^[$]GNRMC,[0-9.]*,A,[0-9.]*,N,[0-9.]*,E,' || fail "no fix later on"
    [ "$(tr -dc '\r' <"$work/rmc" | wc -c)" -eq "$(wc -l <"$work/rmc")" ] || fail "lines not ended by CR LF"
    ;;
  leaves_other_files_alone)
    echo keep >"$work/control"
    status=0
    "$sim" --control-link "$work/control" >"$work/out" 2>"$work/err" || status=$?
    [ "$status" -ne 0 ] || fail "it replaced a regular file"
    [ "$(cat "$work/control")" = keep ] || fail "the file changed"
    grep -q "not a symbolic link" "$work/err" || fail "no reason given"
    ;;
  *)
    fail "unknown case $case"
    ;;
esac
echo "ok: $case"
