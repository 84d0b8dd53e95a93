# TCP against hostile and hurried peers, over a tap device in a private network namespace
# (skipped with the reason where none can be made): tests/qemu/net_hostile.c in the guest
# against tests/qemu/net_hostile_host.py, which forges segments with the system python's
# scapy and reads the guest's answers in dumpcap's capture (skipped without either).
#  - Flood: 2,000 SYNs from spoofed addresses that never answer, in about 0.1 s, to a
#    listener with backlog 512; a real client connecting halfway through them and one
#    after them each gets in within 1 s (SYN cookies once the handshakes are all in use).
#    68 s later, when every half-open handshake has expired (1+2+4+8+16+32 s of SYN|ACKs
#    resent), the guest takes every waiting connection without one accept error: the two
#    clients, nothing else.
#  - Reuse: five connects from one host port, 0.2 s apart, to a server that closes first
#    (the guest holds the four-tuple in TIME-WAIT each time): no SYN resent, each within
#    1 s and at least three within 100 ms (a loaded host slows a round trip now and then).
#  - RFC 5961 (one forged segment every 1.5 s on an idle connection, the guest's answers in
#    the capture): a bare ACK of its send and receive points to a SYN on the connection (far
#    off and in the window), to data past the window and old data, to a FIN past the
#    window, and to a RST in the window that is not exact; nothing to the exact RST, which
#    ends the connection (the guest's read fails with ECONNRESET after the one real byte).
#
#   NET_HOSTILE_FLOOD=N,   the flood's SYNs and the seconds before the guest accepts
#   NET_HOSTILE_EXPIRY=S   (2000 and 68: fewer for a quick look at the rest only)
#   NET_HOSTILE_LINUX=1   the same run under Debian's Linux (../shared/tools/linux-qemu)
#                         instead of talvex, for comparison (not part of the test run)
set -euo pipefail
BUILD=${BUILD:-build}
linux=${NET_HOSTILE_LINUX:-}
here=$(pwd)
# shellcheck source=tests/qemu/net_tap.bash
. "${BASH_SOURCE[0]%/*}/net_tap.bash"
FLOOD=${NET_HOSTILE_FLOOD:-2000}
EXPIRY=${NET_HOSTILE_EXPIRY:-68}

one_run() {
  local dir=$1
  shift
  /usr/bin/python3 tests/qemu/net_hostile_host.py tap0 10.0.2.2 10.0.2.15 "$dir/port" "$FLOOD" \
    "$EXPIRY" 900 >"$dir/peer.log" 2>&1 &
  local peer=$!
  net_peer_started "$dir/port" $peer "$dir/peer.log" "57-net-hostile" || return 1
  local disk=$dir/disk.img rc=0
  echo "/opt/net_hostile 10.0.2.2 $(cat "$dir/port")" | net_disk "$disk" "$linux" "$dir/net_hostile"
  net_boot "$linux" 600 "$disk" "$dir/console.log" "$@" || rc=$?
  kill "$peer" 2>/dev/null || true
  wait "$peer" 2>/dev/null || true
  local con peer_log bad=0 line
  con=$(net_console "$dir/console.log")
  peer_log=$(cat "$dir/peer.log")
  grep '^flood\|^reuse\|^rfc5961\|^guest' <<<"$peer_log" | sed 's/^/57-net-hostile: host: /' || true
  grep -a '^flood\|^rfc5961' <<<"$con" | sed 's/^/57-net-hostile: guest: /' || true
  fail() { echo "57-net-hostile: $*" >&2; bad=1; }
  # The flood: both clients in within 1 s, both accepted later and nothing else offered.
  for k in 1 2; do
    line=$(grep "^flood: client $k " <<<"$peer_log" || echo "flood: client $k: no report")
    [[ "$line" =~ connected\ in\ ([0-9]+)\.[0-9]\ ms, ]] && [ "${BASH_REMATCH[1]}" -lt 1000 ] ||
      fail "$line"
  done
  grep -aqx "flood: 2 accepted, 0 accept errors" <<<"$con" ||
    fail "after the flood: $(grep -a '^flood:' <<<"$con" || echo 'no accept report')"
  # Reuse through TIME-WAIT: a SYN left unanswered costs a second. On a loaded host one
  # round trip may take longer than 100 ms now and then, so three of the five must be
  # under it.
  local fast=0
  for k in 1 2 3 4 5; do
    line=$(grep "^reuse: connect $k " <<<"$peer_log" || echo "reuse: connect $k: no report")
    if [[ "$line" =~ in\ ([0-9]+)\.[0-9]\ ms,\ 0\ SYNs\ resent ]] && [ "${BASH_REMATCH[1]}" -lt 1000 ] &&
      [[ "$line" == *"read b'bye\\n'" ]]; then
      if [ "${BASH_REMATCH[1]}" -lt 100 ]; then fast=$((fast + 1)); fi
    else
      fail "$line"
    fi
  done
  [ $fast -ge 3 ] || fail "reuse: only $fast of the 5 connects within 100 ms"
  # The answers of RFC 5961.
  for row in "SYN on the connection: ack" "SYN in the window: ack" "data past the window: ack" \
    "old data: ack" "FIN past the window: ack" "RST in the window, not exact: ack" \
    "RST exact: none"; do
    grep -q "^rfc5961: ${row}\( after\|\$\)" <<<"$peer_log" ||
      fail "rfc5961: ${row%:*}: expected ${row##*: }, $(grep "^rfc5961: ${row%:*}:" <<<"$peer_log" || echo 'no report')"
  done
  grep -aqx "rfc5961: 1 bytes read, then ECONNRESET" <<<"$con" ||
    fail "the reset connection: $(grep -a '^rfc5961:' <<<"$con" || echo 'no report from the guest')"
  grep -aq "net_hostile: done" <<<"$con" || fail "the guest did not finish"
  if [ $rc -ne 0 ] || [ $bad -ne 0 ]; then
    echo "57-net-hostile: the console's end:" >&2
    tail -n 20 <<<"$con" >&2
    echo "57-net-hostile: the peer's log:" >&2
    cat <<<"$peer_log" >&2
    return 1
  fi
  echo "57-net-hostile: ok"
}

# Inside a private network namespace (net_tap_run): a tap device as the guest's 10.0.2.2.
if [ -n "$NET_TAP_INNER" ]; then
  one_run "$NET_TAP_INNER" "${NET_TAP_ARGS[@]}"
  exit $?
fi

net_tap_skipped 57-net-hostile && exit 0
if ! /usr/bin/python3 -c 'import scapy' 2>/dev/null; then
  echo "57-net-hostile: skipped (no scapy for /usr/bin/python3)"
  exit 0
fi
if ! command -v dumpcap >/dev/null; then
  echo "57-net-hostile: skipped (no dumpcap)"
  exit 0
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
gcc -O1 -static -Wall -o "$dir/net_hostile" tests/qemu/net_hostile.c
net_tap_run "$here/tests/qemu/57-net-hostile.sh" "$dir"
