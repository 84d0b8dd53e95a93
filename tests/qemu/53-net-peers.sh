# Sockets against a real peer over eth0: tests/qemu/net_peer.c in the guest against
# tests/qemu/net_peer_host.py on the host, over QEMU's user network and, where a private
# network namespace with a tap device can be made, over a tap device. UDP datagrams above
# the MTU go out in fragments and come back whole, TCP moves MIB MiB each way intact, a close
# with unread data resets the connection at once, and no transmit buffer runs out. Prints
# the guest's and the host's "BENCH" figures for each network.
#
#   NET_PEER_MIB=N      MiB each way (default 16)
#   NET_PEER_LINUX=1    the same runs under Debian's Linux (../shared/tools/linux-qemu)
#                       instead of talvex, for its figures (not part of the test run)
set -euo pipefail
BUILD=${BUILD:-build}
MIB=${NET_PEER_MIB:-16}
linux=${NET_PEER_LINUX:-}
here=$(pwd)
# shellcheck source=tests/qemu/net_tap.bash
. "${BASH_SOURCE[0]%/*}/net_tap.bash"

# One run: a peer on ADDRESS, the guest over the network the QEMU arguments give it.
one_run() {
  local kind=$1 addr=$2 dir=$3
  shift 3
  python3 tests/qemu/net_peer_host.py "$addr" "$dir/ports-$kind" "$MIB" 400 \
    >"$dir/peer-$kind.log" 2>&1 &
  local peer=$!
  net_peer_started "$dir/ports-$kind" $peer "$dir/peer-$kind.log" "53-net-peers: $kind" || return 1
  local ports disk=$dir/disk-$kind.img rc=0
  ports=$(cat "$dir/ports-$kind")
  echo "/opt/net_peer 10.0.2.2 $ports $MIB" | net_disk "$disk" "$linux" "$dir/net_peer"
  net_boot "$linux" 400 "$disk" "$dir/console-$kind.log" "$@" || rc=$?
  sleep 0.5
  kill "$peer" 2>/dev/null || true
  wait "$peer" 2>/dev/null || true
  local con peer_log
  con=$(net_console "$dir/console-$kind.log")
  peer_log=$(cat "$dir/peer-$kind.log")
  grep -a '^BENCH ' <<<"$con" | sed "s/^BENCH \([^ ]*\)/BENCH \1_$kind/" || true
  grep '^BENCH ' <<<"$peer_log" | sed "s/^BENCH \([^ ]*\)/BENCH \1_$kind/" || true
  local bad=0
  for want in "udp 1472 bytes: 5 of 5 echoed whole" "udp 8000 bytes: 5 of 5 echoed whole" \
    "udp 65507 bytes: 2 of 2 echoed whole" "tcp from host: all bytes" "done"; do
    grep -aq -- "$want\$" <<<"$con" || { echo "53-net-peers: $kind: no line: $want" >&2; bad=1; }
  done
  grep -qx "sink: $((MIB << 20)) bytes" <<<"$peer_log" ||
    { echo "53-net-peers: $kind: the sink got: $(grep sink: <<<"$peer_log")" >&2; bad=1; }
  # QEMU's user network turns the guest's reset into a plain close of the host's socket; a
  # tap device passes the reset itself.
  local ms
  ms=$(sed -n 's/^reset: after \([0-9]*\) ms$/\1/p' <<<"$peer_log")
  [ "$kind" = user ] && [ -z "$ms" ] &&
    ms=$(sed -n 's/^reset: end of stream after \([0-9]*\) ms (0 bytes)$/\1/p' <<<"$peer_log")
  if [ -z "$ms" ] || [ "$ms" -ge 1000 ]; then
    echo "53-net-peers: $kind: $(grep reset: <<<"$peer_log" || echo 'no reset report')" >&2
    bad=1
  fi
  if grep -aq "alloc_tx_buf failed" <<<"$con"; then
    echo "53-net-peers: $kind: the console shows alloc_tx_buf failures" >&2
    bad=1
  fi
  if [ $rc -ne 0 ] || [ $bad -ne 0 ]; then
    echo "53-net-peers: $kind: the console's end:" >&2
    tail -n 30 <<<"$con" >&2
    return 1
  fi
  echo "53-net-peers: $kind: ok (reset after $ms ms)"
}

# Inside a private network namespace (net_tap_run): a tap device as the guest's 10.0.2.2.
if [ "${1:-}" = --tap-inner ]; then
  one_run tap 10.0.2.2 "$2" "${NET_TAP_ARGS[@]}"
  exit $?
fi

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
gcc -O1 -static -Wall -o "$dir/net_peer" tests/qemu/net_peer.c
failed=0
one_run user 127.0.0.1 "$dir" "${NET_USER_ARGS[@]}" || failed=1
if why=$(net_tap_why_not); then
  echo "53-net-peers: tap: skipped ($why)"
else
  net_tap_run "$here/tests/qemu/53-net-peers.sh" "$dir" || failed=1
fi
[ $failed -eq 0 ] && echo "53-net-peers: ok"
exit $failed
