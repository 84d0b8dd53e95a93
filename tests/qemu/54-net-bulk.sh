# Bulk TCP against a host peer: tests/qemu/net_bulk.c in the guest moves MIB MiB to
# tests/qemu/net_bulk_host.py on the host and MIB MiB back, then the same bytes from a cached
# file to the host by sendfile and by read and write, and both ways again to a reader in the
# guest over 127.0.0.1, over QEMU's user network and,
# where a private network namespace with a tap device can be made, over a tap device (else
# skipped with the reason). Each direction must arrive whole (the SHA-256 of what was sent
# equals that of what arrived), the console must show no receive drop ("router receive
# buffer is full") and, over the tap, the host must have retransmitted at most 1 % of its
# segments to the guest; the console shows no transmit refusal either. Non-blocking
# connects, each sending once its handshake has had time to end without a poll between,
# never answer EAGAIN: the boot's first contact with the host (its link address not known
# yet) and 10 after the transfers. Prints the rates each side measured and the host's retransmissions.
# talvex boots with neighbour entries reachable for 200 ms only ("neigh_reachable_ms=200"),
# so the gateway's entry goes stale again and again during the transfers: QEMU's capture must
# show at least two unicast probes of it, and nothing may be lost for it (the hashes, the
# host's retransmissions, no pending-queue line on the console).
#
#   NET_BULK_MIB=N      MiB each way (default 64)
#   NET_BULK_LINUX=1    the same runs under Debian's Linux (../shared/tools/linux-qemu)
#                       instead of talvex, for its figures (not part of the test run)
#   NET_BULK_QEMU="..."  more QEMU arguments for the guest (e.g. "-icount shift=0", so
#                       that a loaded host changes the figures less)
set -euo pipefail
BUILD=${BUILD:-build}
MIB=${NET_BULK_MIB:-64}
linux=${NET_BULK_LINUX:-}
here=$(pwd)
# shellcheck source=tests/qemu/net_tap.bash
. "${BASH_SOURCE[0]%/*}/net_tap.bash"

# One run: a peer on ADDRESS, the guest over the network the QEMU arguments give it.
one_run() {
  local kind=$1 addr=$2 dir=$3
  shift 3
  # shellcheck disable=SC2206
  local more=(${NET_BULK_QEMU:-})
  set -- "$@" ${more[@]+"${more[@]}"}
  python3 tests/qemu/net_bulk_host.py "$addr" "$dir/ports-$kind" "$MIB" 500 \
    >"$dir/peer-$kind.log" 2>&1 &
  local peer=$!
  net_peer_started "$dir/ports-$kind" $peer "$dir/peer-$kind.log" "54-net-bulk: $kind" || return 1
  local ports disk=$dir/disk-$kind.img rc=0 talvex=()
  ports=$(cat "$dir/ports-$kind")
  # Room for the file the guest sends from (the image's file system has 64 MiB).
  echo "/opt/net_bulk 10.0.2.2 $ports $MIB /root/net_bulk.dat" |
    net_disk "$disk" "$linux" "$dir/net_bulk" $((MIB * 2 + 160))
  [ -z "$linux" ] && talvex=(-append neigh_reachable_ms=200
    -object "filter-dump,id=cap,netdev=n0,file=$dir/cap-$kind.pcap,maxlen=64")
  net_boot "$linux" 500 "$disk" "$dir/console-$kind.log" "$@" ${talvex[@]+"${talvex[@]}"} || rc=$?
  sleep 0.5
  kill "$peer" 2>/dev/null || true
  wait "$peer" 2>/dev/null || true
  local con peer_log
  con=$(net_console "$dir/console-$kind.log")
  peer_log=$(cat "$dir/peer-$kind.log")
  grep -a '^BENCH ' <<<"$con" | sed "s/^BENCH \([^ ]*\)/BENCH \1_$kind/" || true
  grep '^BENCH ' <<<"$peer_log" | sed "s/^BENCH \([^ ]*\)/BENCH \1_$kind/" || true
  local bad=0 bytes=$((MIB << 20)) sent got
  sent=$(sed -n 's/^to host: sha256 \([0-9a-f]*\)$/\1/p' <<<"$con")
  # From memory, by sendfile and by read and write: three whole streams to the sink.
  got=$(grep -c "^sink: $bytes bytes sha256 ${sent:-none}\$" <<<"$peer_log" || true)
  if [ -z "$sent" ] || [ "$got" != 3 ]; then
    echo "54-net-bulk: $kind: to the host: sent ${sent:-nothing} three times, $(grep sink: <<<"$peer_log" || echo 'the sink got nothing')" >&2
    bad=1
  fi
  for way in sendfile readwrite; do
    grep -aq "^loopback $way: $bytes bytes sha256 ${sent:-none}\$" <<<"$con" ||
      { echo "54-net-bulk: $kind: over loopback by $way: $(grep -a "^loopback $way" <<<"$con" ||
          echo 'nothing arrived')" >&2
        bad=1; }
  done
  sent=$(sed -n "s/^source: $bytes bytes sha256 \([0-9a-f]*\)\$/\1/p" <<<"$peer_log" | head -1)
  got=$(sed -n "s/^from host: $bytes bytes sha256 \([0-9a-f]*\)\$/\1/p" <<<"$con")
  if [ -z "$sent" ] || [ "$sent" != "$got" ]; then
    echo "54-net-bulk: $kind: from the host: sent ${sent:-nothing}, $(grep -a 'from host:' <<<"$con" || echo 'the guest got nothing')" >&2
    bad=1
  fi
  grep -aq "^first contact: nonblocking connect then send: sent$" <<<"$con" ||
    { echo "54-net-bulk: $kind: the first contact's send: $(grep -a 'round 0' <<<"$con" ||
        echo 'no line')" >&2
      bad=1; }
  grep -aq "^nonblocking connect then send: 10 of 10 sent$" <<<"$con" ||
    { echo "54-net-bulk: $kind: $(grep -a 'nonblocking connect then send' <<<"$con" | tail -1)" >&2
      bad=1; }
  # Ordinary events of a transfer leave no console line: no receive drop, no transmit
  # refusal.
  for line in "router receive buffer is full" "send failed" "alloc_tx_buf failed" \
    "Pending packets buffer is full" "Failed to enqueue packet"; do
    if grep -aq "$line" <<<"$con"; then
      echo "54-net-bulk: $kind: the console shows \"$line\"" >&2
      bad=1
    fi
  done
  local probes=
  if [ -z "$linux" ]; then
    probes=$(python3 - "$dir/cap-$kind.pcap" <<'PY'
import struct, sys
d = open(sys.argv[1], "rb").read()
i, n = 24, 0
while i + 16 <= len(d):
    incl = struct.unpack_from("<I", d, i + 8)[0]
    f = d[i + 16:i + 16 + incl]
    i += 16 + incl
    # ARP requests from 10.0.2.15 to one station's address: probes of a known neighbour.
    # (Over a tap the frames may start with the card's offload header: found by pattern.)
    k = f.find(b"\x08\x06\x00\x01\x08\x00\x06\x04\x00\x01")
    if k >= 12 and f[k + 16:k + 20] == bytes([10, 0, 2, 15]) and f[k - 12:k - 6] != b"\xff" * 6:
        n += 1
print(n)
PY
)
    if [ "$probes" -lt 2 ]; then
      echo "54-net-bulk: $kind: $probes unicast ARP probes in the capture (2 at least expected)" >&2
      bad=1
    fi
  fi
  local retrans segs
  read -r retrans segs < <(sed -n 's/^source: retransmitted \([0-9]*\) of \([0-9]*\)$/\1 \2/p' \
    <<<"$peer_log") || true
  if [ -z "${segs:-}" ]; then
    echo "54-net-bulk: $kind: no retransmission figure from the host" >&2
    bad=1
  elif [ "$kind" = tap ] && [ -z "$linux" ] && [ $((retrans * 100)) -gt "$segs" ]; then
    echo "54-net-bulk: $kind: the host retransmitted $retrans of $segs segments (above 1 %)" >&2
    bad=1
  fi
  if [ $rc -ne 0 ] || [ $bad -ne 0 ]; then
    echo "54-net-bulk: $kind: the console's end:" >&2
    tail -n 30 <<<"$con" >&2
    return 1
  fi
  echo "54-net-bulk: $kind: ok (the host retransmitted $retrans of $segs segments${probes:+; $probes neighbour probes})"
}

# Inside a private network namespace (net_tap_run): a tap device as the guest's 10.0.2.2.
if [ "${1:-}" = --tap-inner ]; then
  one_run tap 10.0.2.2 "$2" "${NET_TAP_ARGS[@]}"
  exit $?
fi

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
gcc -O2 -static -Wall -o "$dir/net_bulk" tests/qemu/net_bulk.c
failed=0
one_run user 127.0.0.1 "$dir" "${NET_USER_ARGS[@]}" || failed=1
if why=$(net_tap_why_not); then
  echo "54-net-bulk: tap: skipped ($why)"
else
  net_tap_run "$here/tests/qemu/54-net-bulk.sh" "$dir" || failed=1
fi
[ $failed -eq 0 ] && echo "54-net-bulk: ok"
exit $failed
