#!/usr/bin/env bash
# dunecrawl-rig as the web console's browser tests drive it: the ready line
# with both ports, the console's files on the WebSockets port, a published
# command as a frame event, and nothing left running after quit.
#   rig_test.sh RIG
set -euo pipefail
# shellcheck source=testkit/rig.sh
source "$(dirname "$0")/../rig.sh"
rig=$1
work=$(mktemp -d)
rig_pid=""
trap '[ -z "$rig_pid" ] || kill -KILL "$rig_pid" 2>/dev/null; rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*"
  echo "--- rig output:"
  cat "$work/events" 2>/dev/null || true
  exit 1
}

# next_event PATTERN SECONDS: the next event line that matches PATTERN.
next_event() {
  local line
  while IFS= read -r -t "$2" line <&"${RIG[0]}"; do
    printf '%s\n' "$line" >>"$work/events"
    # shellcheck disable=SC2053 # PATTERN is a glob
    if [[ $line == $1 ]]; then
      printf '%s\n' "$line"
      return 0
    fi
  done
  return 1
}

mkdir "$work/www"
echo '<p>the console</p>' >"$work/www/index.html"
coproc RIG { "$rig" --websockets "$work/www" 2>"$work/rig.err"; }
rig_pid=$!

ready=$(next_event '{"event":"ready",*' 40) || fail "no ready line"
tcp_port=$(rig_field tcp_port "$ready")
ws_port=$(rig_field ws_port "$ready")
daemon_pid=$(rig_field daemon_pid "$ready")
[[ $tcp_port -gt 0 && $ws_port -gt 0 && $ws_port != "$tcp_port" ]] || fail "ports: $ready"
kill -0 "$daemon_pid" 2>/dev/null || fail "no daemon at pid $daemon_pid"
password=$(rig_field password "$ready")
[ ${#password} -ge 16 ] || fail "a short password: $password"
for pid in $rig_pid $daemon_pid; do
  if tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF "$password"; then fail "the password is in an argument list"; fi
done

exec 3<>"/dev/tcp/127.0.0.1/$ws_port"
printf 'GET /index.html HTTP/1.0\r\n\r\n' >&3
timeout 5 cat <&3 | grep -q "the console" || fail "the WebSockets port does not serve the console's files"
exec 3>&-

# The client reads the account from its configuration file, not from argv.
rig_client_settings "$work/client" "$tcp_port" "$(rig_field user "$ready")" "$password"
XDG_CONFIG_HOME=$work/client mosquitto_pub -t "$(rig_field device "$ready")" \
  -m '{"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":2,"val":100},"pin_setctrl":null}}'
frame=$(next_event '{"event":"frame",*' 10) || fail "no frame event"
[ "$(rig_field hex "$frame")" = "AA 01 02 4B FE" ] || fail "frame $frame"
[[ $(rig_field t "$frame") =~ ^[0-9]+\.[0-9]+$ ]] || fail "no time in $frame"

echo quit >&"${RIG[1]}"
status=0
wait "$rig_pid" || status=$?
rig_pid=""
[ "$status" -eq 0 ] || fail "exit status $status after quit: $(cat "$work/rig.err")"
if kill -0 "$daemon_pid" 2>/dev/null; then fail "the daemon still runs after quit"; fi
echo "ok"
