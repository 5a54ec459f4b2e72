# shellcheck shell=bash disable=SC2034
# Shared by the scripts in this folder; sourced, not run.

# The packages every build needs, and the broker with its clients for the
# tests and the demo.
build_packages=(build-essential cmake pkg-config libmosquitto-dev libcjson-dev libssl-dev libgtest-dev libgmock-dev mosquitto mosquitto-clients openssl valgrind)
# The arm64 cross build, and qemu-user to run its tests. The test programs
# load the arm64 C++ run-time under qemu, and dpkg-shlibdeps finds the arm64
# package of every library the daemon links only when it is installed: the
# cross compiler's own copy lives elsewhere and is not found by either.
arm64_packages=(crossbuild-essential-arm64 libmosquitto-dev:arm64 libcjson-dev:arm64 libssl-dev:arm64 libgtest-dev:arm64
  libstdc++6:arm64 libgcc-s1:arm64 qemu-user)
# The broker cluster of the failover test and scripts/fleet: Debian's
# ejabberd, whose mod_mqtt is an MQTT 5 broker that clusters.
cluster_packages=(ejabberd)
# The link tests and scripts/bench --link: network namespaces (iproute2),
# nftables for dropouts and loss, vde's switch and wirefilter for delay.
link_packages=(iproute2 nftables vde-switch vde-wirefilter)
# The static checks: formatting, clang-tidy, clang's -Wthread-safety and,
# for the scripts, shellcheck over the ones git lists. clang-tidy takes its
# flags from a cmake configure, which finds every library the targets link,
# GoogleTest's too.
lint_packages=(clang clang-format clang-tidy libclang-rt-14-dev shellcheck git cmake make pkg-config libmosquitto-dev
  libcjson-dev libssl-dev libgtest-dev libgmock-dev)
# The fuzz targets: clang with its libFuzzer and sanitizer run-times.
fuzz_packages=(clang libclang-rt-14-dev)
# The session agent's test: a real X server and the tools to find a window
# on it.
session_packages=(xvfb x11-utils chromium)
# The operator's console and its browser tests: chromium, and node with npm
# unless the machine has them already. A node from outside Debian brings its
# own npm, which Debian's npm package cannot be installed beside.
console_packages=(chromium)
command -v node >/dev/null || console_packages+=(nodejs)
command -v npm >/dev/null || console_packages+=(npm)

# as_root COMMAND...: runs COMMAND as root, through sudo when we are not.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# install_missing PACKAGE...: installs those not installed yet, with apt-get.
# A package named NAME:arm64 brings the arm64 architecture in first.
install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return
  if printf '%s\n' "${missing[@]}" | grep -q ':arm64$' && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    as_root dpkg --add-architecture arm64
  fi
  # Another apt run (an unattended upgrade, a second script) may hold the
  # package lock for a while: wait for it rather than fail.
  local wait_for_lock=(-o DPkg::Lock::Timeout=600)
  as_root apt-get "${wait_for_lock[@]}" update -qq
  # Installing arm64 libraries may upgrade the host's libc6 as well: dpkg
  # keeps the versions of one multiarch package equal across architectures.
  as_root env DEBIAN_FRONTEND=noninteractive apt-get "${wait_for_lock[@]}" install -y -qq "${missing[@]}"
}
