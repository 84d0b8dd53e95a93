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

# One run: a peer on ADDRESS, the guest over the network QEMU_NET gives it.
one_run() {
  local kind=$1 addr=$2 dir=$3
  shift 3
  python3 tests/qemu/net_peer_host.py "$addr" "$dir/ports-$kind" "$MIB" 400 \
    >"$dir/peer-$kind.log" 2>&1 &
  local peer=$!
  for _ in $(seq 100); do [ -s "$dir/ports-$kind" ] && break; sleep 0.1; done
  local ports
  ports=$(cat "$dir/ports-$kind" 2>/dev/null) ||
    { echo "53-net-peers: $kind: the host peer did not start: $(cat "$dir/peer-$kind.log")" >&2
      kill "$peer"; return 1; }
  local disk=$dir/disk-$kind.img
  cp --sparse=always "$BUILD/root.img" "$disk"
  {
    if [ -n "$linux" ]; then
      echo "ip link set eth0 up; ip addr add 10.0.2.15/24 dev eth0; ip route add default via 10.0.2.2"
    fi
    echo "/opt/net_peer 10.0.2.2 $ports $MIB"
    echo "exit 0"
  } >"$dir/profile"
  printf 'cd /opt\nwrite %s net_peer\nsif /opt/net_peer mode 0100755\ncd /root\nwrite %s .profile\n' \
    "$dir/net_peer" "$dir/profile" >"$dir/debugfs.cmd"
  debugfs -w -f "$dir/debugfs.cmd" "$disk" >/dev/null 2>&1
  local rc=0
  if [ -n "$linux" ]; then
    ../shared/tools/linux-qemu --timeout 600 "$disk" -- "$@" >"$dir/console-$kind.log" 2>&1 || rc=$?
  else
    tools/qemu-run --quiet --timeout 400 --disk "$disk" --log "$dir/console-$kind.log" \
      --expect "Init process exited with code:" --reject "panicked at" \
      "$BUILD/talvex-info.elf" -- "$@" || rc=$?
  fi
  sleep 0.5
  kill "$peer" 2>/dev/null || true
  wait "$peer" 2>/dev/null || true
  local con peer_log
  con=$(sed 's/\x1b\[[0-9;]*m//g; s/\r$//; s/\^D//g' "$dir/console-$kind.log")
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

# Inside a private network namespace: a tap device as the guest's 10.0.2.2.
if [ "${1:-}" = --tap-inner ]; then
  dir=$2
  ip link set lo up
  ip tuntap add dev tap0 mode tap
  ip addr add 10.0.2.2/24 dev tap0
  ip link set tap0 up
  one_run tap 10.0.2.2 "$dir" -netdev tap,id=n0,ifname=tap0,script=no,downscript=no \
    -device virtio-net-pci,netdev=n0
  exit $?
fi

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
gcc -O1 -static -Wall -o "$dir/net_peer" tests/qemu/net_peer.c
failed=0
one_run user 127.0.0.1 "$dir" -netdev user,id=n0 -device virtio-net-pci,netdev=n0 || failed=1
if [ -c /dev/net/tun ] && unshare -n true 2>/dev/null; then
  unshare -n bash "$here/tests/qemu/53-net-peers.sh" --tap-inner "$dir" || failed=1
else
  echo "53-net-peers: tap: skipped (no private network namespace or no /dev/net/tun here)"
fi
[ $failed -eq 0 ] && echo "53-net-peers: ok"
exit $failed
