# TCP timers while the guest program sleeps (no socket call): tests/qemu/net_timers.c in the
# guest against tests/qemu/net_timers_host.py, over QEMU's user network and, where a private
# network namespace with a tap device can be made, over a tap device. Data written before
# the sleep and held by the peer's closed window arrives within 1 s of the peer reading
# again; corked data leaves about 200 ms after it was written (150-800 ms); the first
# keep-alive probe (in QEMU's capture) leaves TCP_KEEPIDLE (2 s) after the connect, not
# before 1.9 s, and within 1 s of it.
#
#   NET_TIMERS_LINUX=1   the same run under Debian's Linux (../shared/tools/linux-qemu)
#                        instead of talvex, for comparison (not part of the test run)
set -euo pipefail
BUILD=${BUILD:-build}
HOLD=6
linux=${NET_TIMERS_LINUX:-}
here=$(pwd)
# shellcheck source=tests/qemu/net_tap.bash
. "${BASH_SOURCE[0]%/*}/net_tap.bash"

one_run() {
  local kind=$1 addr=$2 dir=$3
  shift 3
  python3 tests/qemu/net_timers_host.py "$addr" "$dir/port-$kind" "$HOLD" \
    >"$dir/peer-$kind.log" 2>&1 &
  local peer=$!
  net_peer_started "$dir/port-$kind" $peer "$dir/peer-$kind.log" "56-net-timers: $kind" || return 1
  local port disk=$dir/disk-$kind.img
  port=$(cat "$dir/port-$kind")
  echo "/opt/net_timers 10.0.2.2 $port $HOLD" | net_disk "$disk" "$linux" "$dir/net_timers"
  # The capture: QEMU's own on its user network; on the tap (whose frames QEMU dumps with
  # their virtio-net header) the host's, on tap0.
  local pcap=$dir/cap-$kind.pcap rc=0 cap=() dumper=
  if [ "$kind" = tap ]; then
    tshark -q -n -i tap0 -w "$pcap" >/dev/null 2>&1 &
    dumper=$!
    sleep 2
  else
    cap=(-object "filter-dump,id=f0,netdev=n0,file=$pcap")
  fi
  net_boot "$linux" 200 "$disk" "$dir/console-$kind.log" "$@" ${cap[@]+"${cap[@]}"} || rc=$?
  sleep 0.5
  kill "$peer" 2>/dev/null || true
  wait "$peer" 2>/dev/null || true
  if [ -n "$dumper" ]; then
    kill -INT "$dumper" 2>/dev/null || true
    wait "$dumper" 2>/dev/null || true
  fi
  local con peer_log bad=0
  con=$(net_console "$dir/console-$kind.log")
  peer_log=$(cat "$dir/peer-$kind.log")
  grep -aq "net_timers: done" <<<"$con" || { echo "56-net-timers: $kind: the guest did not finish" >&2; bad=1; }
  # Data behind the closed window.
  local zw total got first last
  zw=$(grep '^zero-window:' <<<"$peer_log" || true)
  read -r got total first last < <(sed -n 's/^zero-window: \([0-9]*\) of \([0-9]*\) bytes .*waited \([0-9]*\) ms and the last \([0-9]*\) ms.*/\1 \2 \3 \4/p' <<<"$zw") || true
  if [ -z "${last:-}" ] || [ "$got" != "$total" ] || [ "$first" -ge 1000 ] || [ "$last" -ge 1000 ]; then
    echo "56-net-timers: $kind: ${zw:-no zero-window report}" >&2
    bad=1
  fi
  # The cork: the 100 bytes after the byte before them, in QEMU's capture.
  local cport cms
  cport=$(sed -n 's/^cork: local port \([0-9]*\)$/\1/p' <<<"$con" | head -n1)
  grep -qx "cork: 101 of 101 bytes" <<<"$peer_log" || { echo "56-net-timers: $kind: $(grep cork: <<<"$peer_log" || echo no cork report)" >&2; bad=1; }
  if [ -n "$cport" ]; then
    cms=$(tshark -n -r "$pcap" -Y "tcp.srcport==$cport && tcp.len>0" -T fields \
      -e frame.time_epoch -e tcp.len 2>/dev/null |
      awk '$2==1 && !a {a=$1} $2==100 && a {printf "%d", ($1-a)*1000; exit}')
  fi
  if [ -z "${cms:-}" ] || [ "$cms" -lt 150 ] || [ "$cms" -gt 800 ]; then
    echo "56-net-timers: $kind: corked bytes ${cms:-not seen} ms after the byte before" >&2
    bad=1
  fi
  # The first keep-alive probe: one byte (talvex) or none (Linux) at one below the next
  # sequence number, from the guest's port; timed from the connection's SYN.
  local kport syn probe ka
  kport=$(sed -n 's/^keep-alive: local port \([0-9]*\)$/\1/p' <<<"$con" | head -n1)
  if [ -n "$kport" ]; then
    syn=$(tshark -n -r "$pcap" -Y "tcp.srcport==$kport && tcp.flags.syn==1" -T fields \
      -e frame.time_epoch 2>/dev/null | head -n1)
    probe=$(tshark -n -r "$pcap" -Y "tcp.srcport==$kport && (tcp.len==1 || tcp.analysis.keep_alive)" -T fields \
      -e frame.time_epoch 2>/dev/null | head -n1)
  fi
  if [ -n "${syn:-}" ] && [ -n "${probe:-}" ]; then
    ka=$(python3 -c "print(int(($probe - $syn) * 1000))")
  fi
  if [ -z "${ka:-}" ] || [ "$ka" -lt 1900 ] || [ "$ka" -gt 3000 ]; then
    echo "56-net-timers: $kind: first keep-alive probe ${ka:-not seen} ms after the connect" >&2
    bad=1
  fi
  if [ $rc -ne 0 ] || [ $bad -ne 0 ]; then
    [ -n "${NET_TIMERS_KEEP:-}" ] && cp "$pcap" "$NET_TIMERS_KEEP-$kind.pcap"
    echo "56-net-timers: $kind: the console's end:" >&2
    tail -n 20 <<<"$con" >&2
    echo "56-net-timers: $kind: the peer's log:" >&2
    cat <<<"$peer_log" >&2
    return 1
  fi
  echo "56-net-timers: $kind: ok (window reopened: the first waiting byte after $first ms, all $total bytes after $last ms; corked bytes after $cms ms; first keep-alive probe after $ka ms)"
}

# Inside a private network namespace (net_tap_run): a tap device as the guest's 10.0.2.2.
if [ -n "$NET_TAP_INNER" ]; then
  one_run tap 10.0.2.2 "$NET_TAP_INNER" "${NET_TAP_ARGS[@]}"
  exit $?
fi

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
gcc -O1 -static -Wall -o "$dir/net_timers" tests/qemu/net_timers.c
failed=0
one_run user 127.0.0.1 "$dir" "${NET_USER_ARGS[@]}" || failed=1
net_tap_skipped "56-net-timers: tap" || net_tap_run "$here/tests/qemu/56-net-timers.sh" "$dir" ||
  failed=1
[ $failed -eq 0 ] && echo "56-net-timers: ok"
exit $failed
