#!/usr/bin/env bash
# TCP between the stack on a TUN device (10.9.0.2) and Linux (10.9.0.1) inside a private
# network namespace: 10 MiB each way checked by SHA-256, close from either side (TIME-WAIT
# included: its full time, or its end by Linux's reset where the relay's held-back copy of an
# old segment drew an ACK after Linux had closed), Linux's reset for a closed port ending a
# connect, a Linux reader pausing for 5 s, keep-alive probes answered; the two transfers again
# through the rig's relay with 2 % loss, 5 % reordering and 1 % duplication both ways; tshark
# over every capture.
# Usage: tcp_rig.sh RIG-BINARY OUT-DIR [RELAY-SEED]. Exit 77 (skipped) without a TUN device.
set -u
rig=$1
out=$2
seed=${3:-${OSTREL_RELAY_SEED:-$(( $(date +%s) % 100000 ))}}
if [ "${OSTREL_TUN_INNER:-}" != 1 ]; then
  for how in "-n" "-rn"; do
    if unshare $how true 2>/dev/null; then
      OSTREL_TUN_INNER=1 exec unshare $how "$0" "$rig" "$out" "$seed"
    fi
  done
  echo "tcp rig: skipped: cannot create a network namespace (needs root or user namespaces)"
  exit 77
fi
mkdir -p "$out"
rm -f "$out"/*.log "$out"/*.pcap
ip link set lo up
if [ ! -c /dev/net/tun ] || ! ip tuntap add dev tun0 mode tun 2>"$out/tuntap.err"; then
  echo "tcp rig: skipped: cannot create a TUN device: $(cat "$out/tuntap.err")"
  exit 77
fi
ip addr add 10.9.0.1/24 dev tun0
ip -6 addr add fd09::1/64 dev tun0 nodad 2>/dev/null || true
ip link set tun0 up
fail=0
MIB10=10485760

# wait_for FILE PATTERN SECONDS
wait_for() {
  local i=0
  while ! grep -q -- "$2" "$1" 2>/dev/null; do
    sleep 0.2
    i=$((i + 1))
    [ $i -ge $(($3 * 5)) ] && return 1
  done
  return 0
}
field() { grep -- "$2" "$1" | head -1 | awk '{print $NF}'; }
check() {  # check NAME CONDITION-STATUS
  if [ "$2" = 0 ]; then echo "tcp rig: $1"; else echo "tcp rig: $1 FAILED"; fail=1; fi
}

# Linux sends BYTES random bytes to PORT (of ADDRESS), half-closes, reads to EOF; prints the
# digest.
client_send() {
  python3 - "$1" "$2" "${3:-10.9.0.2}" <<'PY'
import hashlib, os, socket, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
s = socket.create_connection((sys.argv[3], port), timeout=60)
h = hashlib.sha256()
left = n
while left:
    b = os.urandom(min(left, 65536))
    s.sendall(b); h.update(b); left -= len(b)
s.shutdown(socket.SHUT_WR)
rest = s.recv(10)
print(f"client: sent {n} bytes sha256 {h.hexdigest()}; eof {'yes' if rest == b'' else 'no'}")
PY
}

# Linux reads PORT to EOF (pausing PAUSE seconds after the first 64 KiB); prints the digest.
client_recv() {
  python3 - "$1" "$2" <<'PY'
import hashlib, socket, sys, time
port, pause = int(sys.argv[1]), float(sys.argv[2])
s = socket.create_connection(("10.9.0.2", port), timeout=60)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
h = hashlib.sha256(); n = 0; paused = False
while True:
    b = s.recv(65536)
    if not b: break
    h.update(b); n += len(b)
    if pause and not paused and n >= 65536:
        time.sleep(pause); paused = True
s.close()
print(f"client: received {n} bytes sha256 {h.hexdigest()}")
PY
}

# A Linux server on PORT that reads one connection to EOF, then closes; prints the digest.
server_recv() {
  python3 - "$1" <<'PY' &
import hashlib, socket, sys
port = int(sys.argv[1])
l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(("10.9.0.1", port)); l.listen(1); l.settimeout(120)
print("server: listening", flush=True)
c, _ = l.accept(); c.settimeout(120)
h = hashlib.sha256(); n = 0
while True:
    b = c.recv(65536)
    if not b: break
    h.update(b); n += len(b)
c.close()
print(f"server: received {n} bytes sha256 {h.hexdigest()}", flush=True)
PY
}

round() {  # round LABEL [relay options]
  local label=$1; shift
  local dir="$out/$label"
  mkdir -p "$dir"
  "$rig" tun0 "$dir/serve.pcap" "$@" serve 300 $MIB10 >"$dir/serve.log" 2>&1 &
  local pid=$!
  # Connections only once the listeners exist (a busy host may take seconds to start it).
  wait_for "$dir/serve.log" "rig: listening" 30 || echo "tcp rig: $label: the rig did not start"
  # Linux to the stack, Linux closing first.
  client_send 5001 $MIB10 >"$dir/c5001.log" 2>&1
  wait_for "$dir/serve.log" "conn 5001: CLOSED" 120
  local sent got
  sent=$(grep -o 'sha256 [0-9a-f]*' "$dir/c5001.log" | awk '{print $2}')
  got=$(grep "conn 5001: received" "$dir/serve.log" | awk '{print $NF}')
  [ -n "$sent" ] && [ "$sent" = "$got" ] && grep -q "eof yes" "$dir/c5001.log" &&
    ! grep -q "TIME-WAIT" <(grep 5001 "$dir/serve.log")
  check "$label: 10 MiB Linux -> stack, sha256 equal, Linux closed first, Linux read EOF" $?
  # The stack to Linux, the stack closing first.
  client_recv 5002 0 >"$dir/c5002.log" 2>&1
  wait_for "$dir/serve.log" "conn 5002: CLOSED" 60
  sent=$(grep "conn 5002: sent" "$dir/serve.log" | awk '{print $NF}')
  got=$(grep -o 'sha256 [0-9a-f]*' "$dir/c5002.log" | awk '{print $2}')
  [ -n "$sent" ] && [ "$sent" = "$got" ] && grep -q "conn 5002: CLOSED after TIME-WAIT" "$dir/serve.log"
  check "$label: 10 MiB stack -> Linux, sha256 equal, stack closed first, CLOSED after TIME-WAIT" $?
  if [ "$label" = plain ]; then
    # Over IPv6.
    client_send 5001 1048576 fd09::2 >"$dir/c5001v6.log" 2>&1
    wait_for "$dir/serve.log" "conn 5001: received 1048576 bytes" 30
    sent=$(grep -o 'sha256 [0-9a-f]*' "$dir/c5001v6.log" | awk '{print $2}')
    got=$(grep "conn 5001: received 1048576 bytes" "$dir/serve.log" | awk '{print $NF}')
    [ -n "$sent" ] && [ "$sent" = "$got" ]
    check "$label: 1 MiB Linux -> stack over IPv6, sha256 equal" $?
    # A Linux reader that stops for 5 s.
    client_recv 5004 5 >"$dir/c5004.log" 2>&1
    wait_for "$dir/serve.log" "conn 5004: sent" 60
    sent=$(grep "conn 5004: sent" "$dir/serve.log" | awk '{print $NF}')
    got=$(grep -o 'sha256 [0-9a-f]*' "$dir/c5004.log" | awk '{print $2}')
    [ -n "$sent" ] && [ "$sent" = "$got" ] && grep -q "conn 5004: zero window, probing" "$dir/serve.log"
    check "$label: Linux reader pausing 5 s: zero window probed, 10 MiB sha256 equal" $?
    # Keep-alive probes answered by Linux.
    python3 -c '
import socket; s = socket.create_connection(("10.9.0.2", 5003), timeout=30)
print("client: keep-alive peer got eof" if s.recv(10) == b"" else "client: data?")' \
      >"$dir/c5003.log" 2>&1
    wait_for "$dir/serve.log" "keepalive:" 10 && grep -q "3 answered" "$dir/serve.log"
    check "$label: keep-alive probes answered ($(grep keepalive: "$dir/serve.log"))" $?
  fi
  kill -TERM $pid; wait $pid
  # The stack as the client of a Linux server.
  server_recv 45001 >"$dir/s45001.log" 2>&1
  local spid=$!
  wait_for "$dir/s45001.log" "listening" 30
  "$rig" tun0 "$dir/send.pcap" "$@" send 45001 $MIB10 >"$dir/send.log" 2>&1
  wait $spid
  sent=$(grep "conn 45001: sent" "$dir/send.log" | awk '{print $NF}')
  got=$(grep -o 'sha256 [0-9a-f]*' "$dir/s45001.log" | awk '{print $2}')
  [ -n "$sent" ] && [ "$sent" = "$got" ] && grep -q "conn 45001: CLOSED after TIME-WAIT" "$dir/send.log"
  check "$label: 10 MiB stack client -> Linux server, sha256 equal, CLOSED after TIME-WAIT" $?
}

round plain
"$rig" tun0 "$out/refused.pcap" refused 45002 >"$out/refused.log" 2>&1
grep -q "refused: connection to port 45002 reset" "$out/refused.log"
check "connect to a closed Linux port ends on Linux's reset ($(grep refused: "$out/refused.log"))" $?
echo "tcp rig: relay seed $seed"
round relay --loss 0.02 --reorder 0.05 --dup 0.01 --seed "$seed"
grep -h "relay\|rig:\|MiB/s" "$out"/*/*.log "$out/refused.log" | sed 's/^/tcp rig:   /'

for pcap in "$out"/*/*.pcap "$out/refused.pcap"; do
  # The payload is random bytes: decoded as plain data, so no heuristic dissector guesses a
  # protocol into it and calls it malformed.
  bad=$(tshark -r "$pcap" -d tcp.port==5001-5004,data -d tcp.port==45001,data \
        -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE \
        -Y "_ws.malformed || _ws.expert.severity >= error" 2>"$out/tshark.err") ||
    bad="tshark failed: $(cat "$out/tshark.err")"
  count=$(tshark -r "$pcap" 2>/dev/null | wc -l)
  if [ -n "$bad" ] || [ "$count" -lt 1 ]; then
    echo "tcp rig: tshark FAILED on $pcap ($count packets)"; echo "$bad" | head; fail=1
  else
    echo "tcp rig: tshark passes $count packets of ${pcap#$out/}"
  fi
done
exit $fail
