# The memory-mapping, signal and futex program (api/kapi/selftest/mmsig_fixture.c), built
# with gcc -static (glibc) and musl-gcc -static: both pass on the host (Linux); in the guest
# the shell runs the builds of /opt/mmsig (tools/mkrootfs), which must exit 0 there too.
set -euo pipefail
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
src=api/kapi/selftest/mmsig_fixture.c
gcc -static -O1 -o "$dir/mm-glibc" "$src"
musl-gcc -static -O1 -o "$dir/mm-musl" "$src"
for p in mm-glibc mm-musl; do
  out=$("$dir/$p") || { echo "60-glibc-mm-signals: $p fails on the host:" >&2; echo "$out" >&2; exit 1; }
  grep -qx "done 0" <<<"$out"
done
log="$dir/log"
cmds='stty -echo
/opt/mmsig/mm-glibc; echo MM-GLIBC-$?
/opt/mmsig/mm-musl; echo MM-MUSL-$?
echo MM-DONE-$((40 + 2))
'
tools/qemu-run --allow-timeout --timeout 120 --until "MM-DONE-42" --input "$cmds" --input-after "Enter 'help' for a list" \
  --log "$log" "$BUILD/talvex.elf"
text=$(sed 's/\x1b\[[0-9;]*m//g; s/\r$//; /^\[ *[0-9]*\.[0-9]* [0-9:]* /d' "$log")
for l in MM-GLIBC-0 MM-MUSL-0; do
  grep -qx "$l" <<<"$text" || { echo "60-glibc-mm-signals: no $l" >&2; exit 1; }
done
! grep -q "panicked at" <<<"$text"
