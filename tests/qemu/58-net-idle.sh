# Many idle host clients of a guest server over a tap: tests/qemu/net_idle.c in the guest
# (2 GiB) against tests/qemu/net_idle_host.py in a private network namespace (its ephemeral
# ports and descriptors raised for them). The host opens 10,000 connections; the guest
# accepts all of them, and with them lying idle its free memory (MemFree) is down by at most
# 16 KiB a connection; then every connection carries a request and its answer. Skipped, with
# the reason, where no namespace with a tap device can be made.
#
#   NET_IDLE_LINUX=1   the same run under Debian's Linux (../shared/tools/linux-qemu) instead
#                      of talvex, for its figures (not part of the test run)
#   NET_IDLE_N=COUNT   another number of connections
set -euo pipefail
BUILD=${BUILD:-build}
linux=${NET_IDLE_LINUX:-}
N=${NET_IDLE_N:-10000}
here=$(pwd)
. "${BASH_SOURCE[0]%/*}/net_tap.bash"

one_run() {
  local dir=$1
  shift
  sysctl -qw net.ipv4.ip_local_port_range="10000 65000"
  ulimit -n $((N + 1024))
  python3 tests/qemu/net_idle_host.py 10.0.2.2 10.0.2.15 8080 "$N" "$dir/port" 900 \
    >"$dir/peer.log" 2>&1 &
  local peer=$!
  net_peer_started "$dir/port" $peer "$dir/peer.log" "58-net-idle" || return 1
  local ctl disk=$dir/disk.img rc=0
  ctl=$(cat "$dir/port")
  echo "/opt/net_idle 10.0.2.2 $ctl 8080 $N" | net_disk "$disk" "$linux" "$dir/net_idle"
  # no_timer_check: under a loaded host Linux may otherwise find the timer too slow.
  local extra=()
  [ -n "$linux" ] && extra=(-append "console=ttyS0 panic=-1 quiet loglevel=3 no_timer_check")
  net_boot "$linux" 900 "$disk" "$dir/console.log" "$@" "${extra[@]}" || rc=$?
  kill "$peer" 2>/dev/null || true
  wait "$peer" 2>/dev/null || true
  local con peer_log bad=0 per
  con=$(net_console "$dir/console.log")
  peer_log=$(cat "$dir/peer.log")
  grep -a '^idle:' <<<"$con" | sed 's/^/58-net-idle: guest: /' || true
  sed 's/^/58-net-idle: /' <<<"$peer_log"
  grep -aq "^idle: $N accepted," <<<"$con" || bad=1
  grep -aq "^idle: $N served$" <<<"$con" || bad=1
  grep -q "^host: $N of $N answered$" <<<"$peer_log" || bad=1
  per=$(sed -n 's/^idle: .*, \(-\{0,1\}[0-9]*\) bytes a connection$/\1/p' <<<"$con")
  if [ -z "$per" ] || [ "$per" -gt 16384 ]; then
    echo "58-net-idle: ${per:-no} bytes a connection (at most 16384 wanted)" >&2
    bad=1
  fi
  if [ $rc -ne 0 ] || [ $bad -ne 0 ]; then
    echo "58-net-idle: the console's end:" >&2
    tail -n 30 <<<"$con" >&2
    return 1
  fi
}

if [ -n "$NET_TAP_INNER" ]; then
  one_run "$NET_TAP_INNER" "${NET_TAP_ARGS[@]}"
  exit $?
fi

net_tap_skipped 58-net-idle && exit 0
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
gcc -O2 -static -Wall -o "$dir/net_idle" tests/qemu/net_idle.c
net_tap_run "$here/tests/qemu/58-net-idle.sh" "$dir" || exit 1
echo "58-net-idle: ok"
