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
