# Durability of the root disk across power cuts (QEMU killed with SIGKILL once the guest has
# printed a mark), checked from outside with debugfs and e2fsck:
#  a. write-back without sync: a file written and closed, and one written and still open,
#     are on the disk whole 40 s later (dirty pages go after 30 s, metadata every 5 s);
#  b. a full disk: a write that does not fit fails with ENOSPC (or a short count) and the
#     file's size covers only what was written; small writes and fsync on the full disk
#     fail (ENOSPC) or succeed, and whatever succeeded reads back, never as zeros, in the
#     running system and on the disk after a clean power-off;
#  c. a workload creating (each new file fsynced), appending, renaming and removing files
#     (sync every 10 rounds) killed at random moments: e2fsck -fn finds nothing but leaked blocks or inodes and
#     wrong counts (its messages are sorted into those kinds; any other fails the check).
#     DURABILITY_KILLS sets the number of kills (default 3);
#  d. the TEE's secure storage: objects created and renamed (some deleted), 5 s idle, a power
#     cut: the next boot lists and reads back every acknowledged object, and no deleted one.
set -euo pipefail
dir=${KEEP_DIR:-$(mktemp -d)}; [ -n "${KEEP_DIR:-}" ] || trap 'rm -rf "$dir"' EXIT
fail() { echo "76-disk-durability: $*" >&2; exit 1; }
strip() { sed 's/\x1b\[[0-9;]*m//g' "$1"; }

# boot DISK NAME PROFILE [qemu-run options]: the login shell runs PROFILE (on the image
# $IMAGE, by default the production one).
boot() {
  local disk=$1 name=$2 profile=$3; shift 3
  local image=${IMAGE:-$BUILD/talvex-info.elf}
  printf '%s\n' "$profile" >"$dir/$name.profile"
  /usr/sbin/debugfs -w -R "rm /root/.profile" "$disk" >/dev/null 2>&1 || true
  /usr/sbin/debugfs -w -R "write $dir/$name.profile /root/.profile" "$disk" >/dev/null 2>&1
  tools/qemu-run --quiet --timeout 300 --disk "$disk" --log "$dir/$name.log" \
    --reject "panicked at" "$@" "$image" || {
    strip "$dir/$name.log" | tail -20 >&2; fail "boot $name failed"; }
}
# fsck DISK NAME: e2fsck -fn's messages, each sorted as allowed (a leak or a count) or not.
fsck() {
  local disk=$1 name=$2
  /usr/sbin/e2fsck -fn "$disk" >"$dir/$name.fsck" 2>&1 || true
  python3 - "$dir/$name.fsck" <<'PY' || { cat "$dir/$name.fsck" >&2; fail "e2fsck after $name"; }
import re, sys
allowed = [
    r"^Pass \d", r"^e2fsck ", r"^Checking ", r"^Warning: skipping journal recovery",
    r"^\S+: \d+/\d+ files .*blocks$", r"^$", r"^\S+: \*+ WARNING", r"^\s*$",
    # Leaked blocks and inodes: marked in use, used by nothing.
    r"^Block bitmap differences:\s+(-\(?\d+(--\d+)?\)?\s*)+$",
    r"^Inode bitmap differences:\s+(-\(?\d+(--\d+)?\)?\s*)+$",
    r"^Unattached (zero-length )?inode \d+", r"^Unconnected directory inode \d+",
    r"^Deleted inode \d+ has zero dtime", r"^Inodes that were part of a corrupted orphan",
    r"^/lost\+found not found", r"^Connect to /lost\+found\?", r"^Unattached inode",
    r"^Inode \d+ ref count is \d+, should be \d+",
    r"^'\.\.' in .* is .*, should be ",
    # Wrong counts.
    r"^Free (blocks|inodes) count wrong", r"^Directories count wrong",
    r"^Padding at end of .* bitmap is not set",
    r"^(Fix|Clear|Ignore error|Relocate|Create|Salvage)\? no$", r"^Fix\? no$",
    r"^Inode \d+, i_blocks is \d+, should be \d+",
    r"^Inode \d+ extent tree .* could be (shorter|narrower)",
]
bad = [l for l in open(sys.argv[1]).read().splitlines()
       if not any(re.search(p, l) for p in allowed)]
for l in bad:
    print("not a leak or a count:", l, file=sys.stderr)
sys.exit(1 if bad else 0)
PY
}
# pattern TEXT N: the first N bytes of `yes TEXT`.
pattern() { python3 -c 'import sys; sys.stdout.write(((sys.argv[1] + "\n") * (int(sys.argv[2]) // len(sys.argv[1]) + 1))[:int(sys.argv[2])])' "$1" "$2"; }
get() { /usr/sbin/debugfs -R "dump $2 $3" "$1" >/dev/null 2>&1; }

if [ -z "${SKIP_A:-}" ]; then
# ---- a. Write-back without sync ----
cp --sparse=always "$BUILD/root.img" "$dir/a.img"
boot "$dir/a.img" a "yes talvex-closed | head -c 300000 >/root/closed.txt
(yes talvex-open | head -c 70000; echo mark-open-written >/dev/console; sleep 600) >/root/open.txt &
sleep 2
echo mark-written; sleep 40; echo mark-waited; sleep 600" --until mark-waited --power-cut
strip "$dir/a.log" | grep -q mark-written || fail "a: the workload did not start"
pattern "talvex-closed" 300000 >"$dir/closed.want"
pattern "talvex-open" 70000 >"$dir/open.want"
get "$dir/a.img" /root/closed.txt "$dir/closed.got"
get "$dir/a.img" /root/open.txt "$dir/open.got"
cmp "$dir/closed.want" "$dir/closed.got" || fail "a: the closed file is not whole on the disk"
cmp "$dir/open.want" "$dir/open.got" || fail "a: the open file's data is not on the disk"
fsck "$dir/a.img" a
echo "a: both files whole on the disk 40 s after they were written"
fi

if [ -z "${SKIP_B:-}" ]; then
# ---- b. A full disk ----
cp --sparse=always "$BUILD/root.img" "$dir/b.img"
# Most of the free space is taken on the host (the guest fills the rest: emulation is slow).
free=$(/usr/sbin/dumpe2fs -h "$dir/b.img" 2>/dev/null | sed -n 's/^Free blocks: *//p')
pattern "talvex-prefill" $(( (free - 1024) * 4096 )) >"$dir/prefill"
/usr/sbin/debugfs -w -R "write $dir/prefill /root/prefill" "$dir/b.img" >/dev/null 2>&1
rm -f "$dir/prefill"
boot "$dir/b.img" b 'cd /root
yes talvex-fill-line | dd of=/root/big bs=65536 2>/dev/null; echo "dd_rc=$?" >/dev/console
echo "big_size=$(wc -c </root/big)" >/dev/console
echo hello >/root/small; echo "small_rc=$?" >/dev/console
sync; echo "sync_rc=$?" >/dev/console
for i in 1 2 3 4 5 6 7 8; do echo "line $i" >>/root/small2 || echo "append_failed $i" >/dev/console; done
echo "small=$(cat /root/small 2>/dev/null)" >/dev/console
echo "small2_lines=$(grep -c line /root/small2 2>/dev/null)" >/dev/console
echo "small2_bytes=$(wc -c </root/small2 2>/dev/null)" >/dev/console
rm /root/prefill; echo after >/root/small3; echo "after_rm_rc=$?" >/dev/console
echo "small3=$(cat /root/small3)" >/dev/console
exit 0' --expect "Shutting down..."
log=$(strip "$dir/b.log" | tr -d '\r' | sed 's/\^D//g')
val() { printf '%s\n' "$log" | sed -n "s/^$1=//p" | tail -1; }
[ "$(val dd_rc)" != 0 ] || fail "b: dd onto the full disk did not fail"
[ "$(val after_rm_rc)" = 0 ] && [ "$(val small3)" = after ] ||
  fail "b: a write after freeing space: rc $(val after_rm_rc), read '$(val small3)'"
if [ "$(val small_rc)" = 0 ]; then
  [ "$(val small)" = hello ] || fail "b: echo succeeded but the file reads '$(val small)'"
fi
get "$dir/b.img" /root/big "$dir/big.got"
[ "$(stat -c %s "$dir/big.got")" = "$(val big_size)" ] || fail "b: the size on the disk differs"
python3 - "$dir/big.got" <<'PY' || fail "b: the big file reads back zeros on the disk"
import sys
d = open(sys.argv[1], "rb").read()
sys.exit(1 if b"\0" in d or d[:17] != b"talvex-fill-line\n" else 0)
PY
for f in small small2 small3; do
  get "$dir/b.img" /root/$f "$dir/$f.got"
  [ ! -f "$dir/$f.got" ] || ! python3 -c 'import sys; sys.exit(0 if b"\0" in open(sys.argv[1], "rb").read() else 1)' \
    "$dir/$f.got" || fail "b: /root/$f holds zeros on the disk"
done
[ ! -f "$dir/small.got" ] || [ ! -s "$dir/small.got" ] || [ "$(cat "$dir/small.got")" = hello ] ||
  fail "b: /root/small on the disk: $(od -c "$dir/small.got" | head -2)"
[ "$(val small2_bytes)" = "$(( $(val small2_lines) * 7 ))" ] ||
  fail "b: small2 holds $(val small2_bytes) bytes for $(val small2_lines) lines"
fsck "$dir/b.img" b
echo "b: dd stopped at $(val big_size) bytes; echo rc $(val small_rc), sync rc $(val sync_rc), $(val small2_lines) of 8 appends; after rm: rc $(val after_rm_rc)"
fi

# ---- c. A workload killed at random moments ----
kills=${DURABILITY_KILLS:-3}
workload='mkdir -p /root/w; cd /root/w; i=0
while true; do
  i=$((i + 1))
  echo "file $i" | dd of=f$i conv=fsync 2>/dev/null
  yes "append $i" | head -c $(( (i % 7) * 3000 + 100 )) >>f$((i - 1)) 2>/dev/null
  [ -e f$((i - 2)) ] && mv f$((i - 2)) r$i
  [ -e r$((i - 3)) ] && mv r$((i - 3)) f$((i - 3))
  rm -f f$((i - 6)) r$((i - 6))
  [ $((i % 3)) = 0 ] && yes "big $i" | head -c $(( (i % 5) * 90000 )) >b$((i % 4))
  [ $((i % 4)) = 1 ] && mkdir d$i && echo x >d$i/x
  rm -rf d$((i - 9))
  if [ $((i % 10)) = 0 ]; then sync; echo "synced $i" >/dev/console; fi
  echo "round $i" >/dev/console
done'
for k in $(seq 1 "$kills"); do
  at=$(( RANDOM % 45 + 3 ))
  cp --sparse=always "$BUILD/root.img" "$dir/c.img"
  boot "$dir/c.img" "c$k" "$workload" --until "round $at" --power-cut
  fsck "$dir/c.img" "c$k"
  last=$(strip "$dir/c$k.log" | sed -n 's/^synced \([0-9]*\).*/\1/p' | tail -1 || true)
  summary=$(grep -E "^(Block|Inode) bitmap|^Free|^Unattached|ref count|^Deleted" "$dir/c$k.fsck" |
            sed 's/[: ].*//' | sort | uniq -c | tr -s ' \n' ' ' || true)
  echo "c: kill $k after round $at (last sync ${last:-none}): e2fsck ${summary:-clean}"
done

# ---- d. Secure storage ----
# (The second boot also times 16 MiB written and synced, three times.)
bench='for k in 1 2 3; do
  busybox time -p sh -c "dd if=/dev/zero of=/root/bench bs=1048576 count=16 2>/dev/null && sync" \
    2>&1 | sed -n "s/^real /BENCH write_16MiB_sync_s /p" >/dev/console
  rm /root/bench; sync
done'
if [ -z "${TALVEX_SEALING_KEY:-}" ]; then
  head -c 32 /dev/urandom >"$dir/sealing.key"
  export TALVEX_SEALING_KEY=$dir/sealing.key
fi
cp --sparse=always "$BUILD/root.img" "$dir/d.img"
IMAGE=$BUILD/talvex-tee-test.elf boot "$dir/d.img" d1 "/opt/ta/tee_test_ta churn 12
sleep 5; echo mark-idle; sleep 600" --until mark-idle --power-cut
# (The console's input echo may put ^D before a line.)
strip "$dir/d1.log" | tr -d '\r' | sed 's/\^D//g' >"$dir/d1.txt"
grep -q '^churn done' "$dir/d1.txt" || fail "d: the churn did not end: $(grep -E '_failed' "$dir/d1.txt")"
sed -n 's/^acked //p' "$dir/d1.txt" | sort >"$dir/acked"
for gone in $(sed -n 's/^deleted id=//p' "$dir/d1.txt"); do
  grep -v "^object id=$gone " "$dir/acked" >"$dir/acked.tmp" || true
  mv "$dir/acked.tmp" "$dir/acked"
done
fsck "$dir/d.img" d
IMAGE=$BUILD/talvex-tee-test.elf boot "$dir/d.img" d2 "/opt/ta/tee_test_ta verify >/root/verify
$bench
exit 0" --expect "Shutting down..."
# (qemu-run's end-of-file bytes are echoed as "^D" and may start the line)
strip "$dir/d2.log" | sed 's/^\(\^D\)*BENCH /BENCH /' | grep -a '^BENCH ' || true
get "$dir/d.img" /root/verify "$dir/verify"
grep -q '^end ' "$dir/verify" || fail "d: the listing did not end: $(cat "$dir/verify")"
! grep -q open_failed "$dir/verify" || fail "d: an object failed to open: $(cat "$dir/verify")"
grep '^object ' "$dir/verify" | sort | diff -u "$dir/acked" - ||
  fail "d: the objects after the power cut differ from those acknowledged"
echo "d: $(wc -l <"$dir/acked") acknowledged objects listed and read back after the power cut"
