# shellcheck shell=bash
# The rig for shell scripts (scripts/demo): processes started by PID and
# stopped in reverse order, polling waits, the operator's command documents,
# and a private broker from dunecrawl-rig. Sourced, not run.
#
# The caller sets $rig_work (a private folder) before rig_broker.

rig_started=()  # "pid name", in start order

# rig_remember PID NAME: PID is stopped by rig_stop_all.
rig_remember() { rig_started+=("$1 $2"); }

# rig_stop PID: SIGTERM, SIGKILL after five seconds; reaps a child of ours.
rig_stop() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# rig_stop_all: every remembered process, the last started first.
rig_stop_all() {
  local i
  for ((i = ${#rig_started[@]} - 1; i >= 0; i--)); do rig_stop "${rig_started[i]%% *}"; done
  rig_started=()
}

# rig_wait_for SECONDS COMMAND...: true once COMMAND succeeds, polling.
rig_wait_for() {
  local deadline=$((${EPOCHREALTIME/./} + $1 * 1000000))
  shift
  until "$@"; do
    [ "${EPOCHREALTIME/./}" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

pwm_command() { echo "{\"head\":{\"message_type\":3},\"body\":{\"pwm_ctrl\":{\"type\":$1,\"mode\":$2,\"val\":$3},\"pin_setctrl\":null}}"; }
pin_command() { echo "{\"head\":{\"message_type\":4},\"body\":{\"pwm_ctrl\":null,\"pin_setctrl\":{\"pin\":$1,\"val\":$2}}}"; }
plain_command() { echo "{\"head\":{\"message_type\":$1},\"body\":{\"pwm_ctrl\":null,\"pin_setctrl\":null}}"; }

# rig_field NAME LINE: a number or string field of a JSON line.
rig_field() { sed -n "s/.*\"$1\":\"\{0,1\}\([^\",}]*\).*/\1/p" <<<"$2"; }

# rig_client_settings DIR PORT USER PASSWORD: settings files in DIR for
# mosquitto_pub and mosquitto_sub with XDG_CONFIG_HOME=DIR, so that the
# password is in no command line.
rig_client_settings() {
  local tool
  mkdir -p "$1"
  for tool in mosquitto_pub mosquitto_sub; do
    printf -- '-h 127.0.0.1\n-p %s\n-u %s\n-P %s\n-V 5\n' "$2" "$3" "$4" >"$1/$tool"
  done
}

# rig_broker RIG [--websockets DIR]: a private broker with a generated
# account, run by dunecrawl-rig without a daemon. Sets rig_pid,
# broker_port, ws_port, broker_user and broker_password; writes the
# password to $rig_work/broker-password and the clients' settings to
# $rig_work/client, which XDG_CONFIG_HOME then points at.
rig_broker() {
  local rig=$1 ready
  shift
  mkfifo "${rig_work:?the caller sets rig_work}/rig.in" "$rig_work/rig.out"
  "$rig" --no-daemon "$@" <"$rig_work/rig.in" >"$rig_work/rig.out" 2>"$rig_work/rig.err" &
  rig_pid=$!
  rig_remember "$rig_pid" dunecrawl-rig
  # Held open for the rig's life: the end of its input would stop it.
  # shellcheck disable=SC2034 # rig_in is never written, only held
  exec {rig_in}>"$rig_work/rig.in" {rig_out}<"$rig_work/rig.out"
  if ! IFS= read -r -t 30 -u "$rig_out" ready || [[ $ready != '{"event":"ready"'* ]]; then
    echo "rig: the broker did not start: $ready $(cat "$rig_work/rig.err")" >&2
    return 1
  fi
  broker_port=$(rig_field tcp_port "$ready")
  # shellcheck disable=SC2034 # for the caller (the console's address)
  ws_port=$(rig_field ws_port "$ready")
  broker_user=$(rig_field user "$ready")
  broker_password=$(rig_field password "$ready")
  printf '%s\n' "$broker_password" >"$rig_work/broker-password"
  rig_client_settings "$rig_work/client" "$broker_port" "$broker_user" "$broker_password"
  export XDG_CONFIG_HOME=$rig_work/client
}
