# The inter-TA calls against a real server: tests/ta/ta_server (static, in /opt/ta) listens
# on the socket of the all-zero UUID and answers from tests/ta/ta_server.script; the test TA
# ("sessions") opens, invokes and closes sessions and panics. The frames the server prints
# and the TA's lines must equal tests/ta/ta_server.expected and sessions-expected.txt (the
# host test tee_ta_server_test checks both files against the same server over the host's
# sockets). The socket path is the one the kernel's TA transport names, inside the guest's
# own /tmp (a fresh tmpfs of that boot), so no host path is involved.
set -euo pipefail
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
key=${TALVEX_SEALING_KEY:-}
if [ -z "$key" ]; then key=$dir/key; head -c 32 /dev/urandom >"$key"; fi
sock=/tmp/00000000-0000-0000-0000-000000000000.sock
# Both outputs go to files and come back with a line prefix that the typed commands do not
# spell out (the quotes split it), so the console's echo of them, wrapped anywhere, never
# passes for output.
cmds="mkdir -p /root /tmp; /opt/ta/ta_server $sock /opt/ta/ta_server.script >/root/server.out &
sleep 1; /opt/ta/tee_test_ta sessions >/root/ta.out; wait
sed 's/^/T''A> /' /root/ta.out; sed 's/^/S''RV> /' /root/server.out
echo TA-DONE-\$((40 + 2))
"
tools/qemu-run --allow-timeout --timeout 180 --until "TA-DONE-42" --input "$cmds" \
  --sealing-key "$key" --log "$dir/log" "$BUILD/talvex-tee-test.elf"
text=$(sed 's/\x1b\[[0-9;]*m//g; s/\r$//; /^\[ *[0-9]*\.[0-9]* [0-9:]* /d' "$dir/log")
lines() { sed -n "s/^$1> //p" <<<"$text"; }
lines TA | diff -u tests/ta/sessions-expected.txt -
lines SRV | diff -u tests/ta/ta_server.expected -
