#!/usr/bin/env bash
# dunecrawl-rig as the web console's browser tests drive it: the ready line
# with both ports, the console's files on the WebSockets port, a published
# command as a frame event, and nothing left running after quit.
#   rig_test.sh RIG
set -euo pipefail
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

# field NAME LINE: the value of a number or string field of a JSON line.
field() { sed -n "s/.*\"$1\":\"\{0,1\}\([^\",}]*\).*/\1/p" <<<"$2"; }

# next_event PATTERN SECONDS: the next event line that matches PATTERN.
next_event() {
  local line
  while IFS= read -r -t "$2" line <&"${RIG[0]}"; do
    printf '%s\n' "$line" >>"$work/events"
    if [[ $line == $1 ]]; then
      printf '%s\n' "$line"
      return 0
    fi
  done
  return 1
}

mkdir "$work/www" "$work/client"
echo '<p>the console</p>' >"$work/www/index.html"
coproc RIG { "$rig" --websockets "$work/www" 2>"$work/rig.err"; }
rig_pid=$RIG_PID

ready=$(next_event '{"event":"ready",*' 40) || fail "no ready line"
tcp_port=$(field tcp_port "$ready")
ws_port=$(field ws_port "$ready")
daemon_pid=$(field daemon_pid "$ready")
[ "$tcp_port" -gt 0 ] && [ "$ws_port" -gt 0 ] && [ "$ws_port" != "$tcp_port" ] || fail "ports: $ready"
kill -0 "$daemon_pid" 2>/dev/null || fail "no daemon at pid $daemon_pid"
password=$(field password "$ready")
[ ${#password} -ge 16 ] || fail "a short password: $password"
for pid in $rig_pid $daemon_pid; do
  if tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF "$password"; then fail "the password is in an argument list"; fi
done

exec 3<>"/dev/tcp/127.0.0.1/$ws_port"
printf 'GET /index.html HTTP/1.0\r\n\r\n' >&3
timeout 5 cat <&3 | grep -q "the console" || fail "the WebSockets port does not serve the console's files"
exec 3>&-

# The client reads the account from its configuration file, not from argv.
printf -- '-h 127.0.0.1\n-p %s\n-u %s\n-P %s\n-V 5\n' "$tcp_port" "$(field user "$ready")" "$password" \
  >"$work/client/mosquitto_pub"
XDG_CONFIG_HOME=$work/client mosquitto_pub -t "$(field device "$ready")" \
  -m '{"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":2,"val":100},"pin_setctrl":null}}'
frame=$(next_event '{"event":"frame",*' 10) || fail "no frame event"
[ "$(field hex "$frame")" = "AA 01 02 4B FE" ] || fail "frame $frame"
[[ $(field t "$frame") =~ ^[0-9]+\.[0-9]+$ ]] || fail "no time in $frame"

echo quit >&"${RIG[1]}"
status=0
wait "$rig_pid" || status=$?
rig_pid=""
[ "$status" -eq 0 ] || fail "exit status $status after quit: $(cat "$work/rig.err")"
if kill -0 "$daemon_pid" 2>/dev/null; then fail "the daemon still runs after quit"; fi
echo "ok"
