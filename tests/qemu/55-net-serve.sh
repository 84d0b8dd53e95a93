# A guest server under a host client's burst, and keep-alive timing: tests/qemu/net_serve.c
# in the guest against tests/qemu/net_serve_host.py on the host, where a private network
# namespace with a tap device can be made (else only the loopback part runs, over QEMU's
# user network, and the rest is skipped with the reason: there QEMU itself makes the guest's
# connections from the host's and loses most of a burst of them, under Linux as well).
#  - The host opens 400 connections at once to a guest server listening with backlog 512:
#    the guest accepts all 400 and the host resent no SYN (its TCP_INFO).
#  - A loopback connection with keep-alive after 1 s idle and every 1 s, both ends asleep
#    for 10 s: 7 to 11 probes leave (one a second), the connection stays up.
#  - A connection with keep-alive after 1 s idle, every 1 s, 3 probes, whose peer goes
#    silent: the guest's read fails with ETIMEDOUT 3 to 10 s later (4 s expected).
#
#   NET_SERVE_LINUX=1   the same runs under Debian's Linux (../shared/tools/linux-qemu)
#                       instead of talvex, for its figures (not part of the test run)
set -euo pipefail
BUILD=${BUILD:-build}
linux=${NET_SERVE_LINUX:-}
here=$(pwd)
# shellcheck source=tests/qemu/net_tap.bash
. "${BASH_SOURCE[0]%/*}/net_tap.bash"
N=400

# One run: the host peer on ADDRESS reaching the guest server at GUEST:GPORT.
one_run() {
  local kind=$1 addr=$2 guest=$3 gport=$4 dir=$5 vanish=$6
  shift 6
  python3 tests/qemu/net_serve_host.py "$addr" "$guest" "$gport" $N "$dir/ports-$kind" 300 \
    $vanish >"$dir/peer-$kind.log" 2>&1 &
  local peer=$!
  net_peer_started "$dir/ports-$kind" $peer "$dir/peer-$kind.log" "55-net-serve: $kind" || return 1
  local ctl ka disk=$dir/disk-$kind.img rc=0
  read -r ctl ka <"$dir/ports-$kind"
  {
    # First, while no closed connection keeps the stack driven for its own end.
    echo "/opt/net_serve keepalive-pair 10"
    if [ -n "$vanish" ]; then
      echo "/opt/net_serve burst 10.0.2.2 $ctl 8080 $N"
      echo "/opt/net_serve keepalive-vanish 10.0.2.2 $ka"
    fi
  } | net_disk "$disk" "$linux" "$dir/net_serve"
  net_boot "$linux" 300 "$disk" "$dir/console-$kind.log" "$@" || rc=$?
  kill "$peer" 2>/dev/null || true
  wait "$peer" 2>/dev/null || true
  local con peer_log bad=0
  con=$(net_console "$dir/console-$kind.log")
  peer_log=$(cat "$dir/peer-$kind.log")
  if [ -n "$vanish" ]; then
    grep -aq "^burst: $N accepted$" <<<"$con" ||
      { echo "55-net-serve: $kind: the guest: $(grep -a '^burst' <<<"$con" || echo 'no burst line')" >&2
        bad=1; }
    grep -q "^burst: $N of $N connected, 0 SYNs resent$" <<<"$peer_log" ||
      { echo "55-net-serve: $kind: the host: $(grep '^burst' <<<"$peer_log" || echo 'no burst line')" >&2
        bad=1; }
  fi
  local probes
  probes=$(sed -n 's/^keepalive answered: \([0-9]*\) probes in 10 s, error 0$/\1/p' <<<"$con")
  if [ -z "$probes" ] || [ "$probes" -lt 7 ] || [ "$probes" -gt 11 ]; then
    echo "55-net-serve: $kind: $(grep -a '^keepalive answered' <<<"$con" || echo 'no keep-alive line')" >&2
    bad=1
  fi
  if [ -n "$vanish" ]; then
    local t
    t=$(sed -n 's/^keepalive vanished: ETIMEDOUT after \([0-9]*\) s$/\1/p' <<<"$con")
    if [ -z "$t" ] || [ "$t" -lt 3 ] || [ "$t" -gt 10 ]; then
      echo "55-net-serve: $kind: $(grep -a '^keepalive vanished' <<<"$con" || echo 'no vanish line')" >&2
      bad=1
    fi
  fi
  grep -a '^burst\|^keepalive' <<<"$con" | sed "s/^/55-net-serve: $kind: guest: /"
  grep '^burst' <<<"$peer_log" | sed "s/^/55-net-serve: $kind: host: /"
  if [ $rc -ne 0 ] || [ $bad -ne 0 ]; then
    echo "55-net-serve: $kind: the console's end:" >&2
    tail -n 30 <<<"$con" >&2
    return 1
  fi
  echo "55-net-serve: $kind: ok"
}

# Inside a private network namespace (net_tap_run): a tap device as the guest's 10.0.2.2.
if [ "${1:-}" = --tap-inner ]; then
  one_run tap 10.0.2.2 10.0.2.15 8080 "$2" "vanish tap0" "${NET_TAP_ARGS[@]}"
  exit $?
fi

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
gcc -O2 -static -Wall -o "$dir/net_serve" tests/qemu/net_serve.c
failed=0
if why=$(net_tap_why_not); then
  echo "55-net-serve: tap: skipped ($why); the burst and the silent peer skipped with it"
  one_run user 127.0.0.1 127.0.0.1 0 "$dir" "" "${NET_USER_ARGS[@]}" || failed=1
else
  net_tap_run "$here/tests/qemu/55-net-serve.sh" "$dir" || failed=1
fi
[ $failed -eq 0 ] && echo "55-net-serve: ok"
exit $failed
