# The test trusted application (/opt/ta on the root disk) as a program of the shell on the
# image with the firmware stand-in: its lines, on standard output and in the file /root/out
# it writes itself, equal tests/ta/expected.txt (guest/) apart from the benchmarks' (run with
# a short count of calls). Linux has no TEE calls: the host writes nothing.
[ "$T" = /opt/suite ] || exit 0
# /root/out is the program's own file: the suite's output directory stands aside meanwhile.
cd / && mv /root/out /root/out.suite || exit 1
/opt/ta/tee_test_ta 1000 >/root/out.suite/stdout.txt
mv /root/out /root/out.suite/file.txt
mv /root/out.suite /root/out && cd /root/out || exit 1
grep -v '^bench' stdout.txt >ta.txt
grep -v '^bench' file.txt >ta-file.txt
rm -f stdout.txt file.txt
# The inter-TA calls against a real server: tests/ta/ta_server listens on the socket of the
# all-zero UUID (the path the kernel's TA transport names, in the guest's own /tmp) and
# answers from its script; the frames it prints (srv.txt) and the TA's lines (sessions.txt)
# equal tests/ta/ta_server.expected and sessions-expected.txt, which the host test
# tee_ta_server_test checks against the same server over the host's sockets.
sock=/tmp/00000000-0000-0000-0000-000000000000.sock
mkdir -p /tmp && rm -f $sock
/opt/ta/ta_server $sock /opt/ta/ta_server.script >srv.txt &
# The socket file exists from bind(), before listen(): the client waits for the server's
# "ready", printed once it listens (a connect in between is refused).
i=0
while ! grep -qx ready srv.txt 2>/dev/null && [ $i -lt 60 ]; do sleep 1; i=$((i + 1)); done
/opt/ta/tee_test_ta sessions >sessions.txt
wait
# The persistent-object calls (tests/ta/storage-expected.txt); the storage benchmark's
# figures go to the console as BENCH lines.
/opt/ta/tee_test_ta storage >st.txt
grep -v '^bench' st.txt >storage.txt
sed -n 's/^bench/BENCH bench/p' st.txt
rm -f st.txt
# docs/TA.md's example TA, built as the guide says (tools/mkrootfs), prints what the guide
# shows (tests/ta/example-expected.txt).
/opt/ta/ta_example >example.txt
# docs/TA.md's key example: a P-256 key made, exported and imported (tests/ta/ta_ecdsa.expected).
/opt/ta/ta_ecdsa >ecdsa.txt
# docs/TA.md's GCM example: AES and SM4 keys made, a message sealed, opened, and refused with
# a changed byte or a short tag (tests/ta/ta_aead.expected).
/opt/ta/ta_aead >aead.txt
# docs/TA.md's session example: its server in the background, its client TA once the
# server listens; each prints what the guide shows (tests/ta/ta_session_*.expected).
sock=/tmp/5f8b97a2-0c5d-4d59-9a4e-7b1c3e6d2f10.sock
rm -f $sock
/opt/ta/ta_session_server >session-server.txt &
i=0
while ! grep -q '^server: listening' session-server.txt 2>/dev/null && [ $i -lt 60 ]; do
  sleep 1
  i=$((i + 1))
done
/opt/ta/ta_session_client >session-client.txt
wait
