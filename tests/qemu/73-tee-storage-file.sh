# A secure-storage hash-tree file as the kernel writes it: the self-test image leaves a tree
# of three blocks at /tee_selftest_htree.bin on a copy of the root disk and prints its owner,
# root hash, length and content digest; after power-off debugfs takes the file out and
# tools/tee-storage-read, which shares no code with the kernel, checks its head, node hashes
# and tags from the run's sealing key and finds the same length and digest. A changed byte
# of a current block is refused. The same run leaves the back end's catalogue and one object
# in /tee: e2fsck finds the disk clean, debugfs lists dirf.db and lower-case hexadecimal
# names, and the reader decodes the object the self-test printed.
set -euo pipefail
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
strip() { sed 's/\x1b\[[0-9;]*m//g' "$1"; }
if [ -z "${TALVEX_SEALING_KEY:-}" ]; then
  head -c 32 /dev/urandom >"$dir/sealing.key"
  export TALVEX_SEALING_KEY=$dir/sealing.key
fi

cp --sparse=always "$BUILD/root.img" "$dir/disk.img"
tools/qemu-run --quiet --timeout 400 --log "$dir/run.log" --disk "$dir/disk.img" \
  "$BUILD/talvex-selftest.elf" \
  --expect "=== UNITTEST_STATUS: ALL_TESTS_PASSED ===" \
  --reject "panicked at" -- -append tests=tee_kernel
text=$(strip "$dir/run.log")
line=$(grep "tee storage file: " <<<"$text" | head -1)
[ -n "$line" ] || { echo "the self-test printed no storage file line" >&2; exit 1; }
grep "tee htree bench" <<<"$text" || true
grep "tee ree_fs bench" <<<"$text" || true
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$line"; }
uuid=$(field uuid); hash=$(field hash); length=$(field length)
max=$(field max_node_id); sha=$(field sha256)

/usr/sbin/debugfs -R "dump /tee_selftest_htree.bin $dir/tree.bin" "$dir/disk.img" 2>/dev/null
[ -s "$dir/tree.bin" ] || { echo "debugfs found no /tee_selftest_htree.bin" >&2; exit 1; }
for anchor in "--hash $hash" ""; do
  # shellcheck disable=SC2086
  got=$(tools/tee-storage-read --sealing-key "$TALVEX_SEALING_KEY" --file "$dir/tree.bin" \
    --uuid "$uuid" $anchor) || { echo "tee-storage-read: $got" >&2; exit 1; }
  want="file $dir/tree.bin length=$length max_node_id=$max sha256=$sha"
  [ "$got" = "$want" ] || { echo "tee-storage-read: $got, the kernel: $want" >&2; exit 1; }
done
# Another owner's key, or a changed byte of block 0's current slot, is refused.
if tools/tee-storage-read --sealing-key "$TALVEX_SEALING_KEY" --file "$dir/tree.bin" \
    --uuid 00000001-0002-0003-0404-040404040405 >/dev/null; then
  echo "tee-storage-read accepted another owner" >&2; exit 1
fi
python3 - "$dir/tree.bin" <<'PY'
import sys
with open(sys.argv[1], "r+b") as f:
    f.seek(3 * 4096 + 100)
    b = f.read(1)
    f.seek(3 * 4096 + 100)
    f.write(bytes([b[0] ^ 1]))
PY
if out=$(tools/tee-storage-read --sealing-key "$TALVEX_SEALING_KEY" --file "$dir/tree.bin" \
    --uuid "$uuid" --hash "$hash"); then
  echo "tee-storage-read accepted a changed block: $out" >&2; exit 1
fi
grep -q "block 0: tag does not verify" <<<"$out" || { echo "tee-storage-read: $out" >&2; exit 1; }

# The back end's files.
/usr/sbin/e2fsck -fn "$dir/disk.img" >"$dir/fsck.log" 2>&1 || { cat "$dir/fsck.log" >&2; exit 1; }
names=$(/usr/sbin/debugfs -R "ls -l /tee" "$dir/disk.img" 2>/dev/null | awk 'NF {print $NF}' |
  grep -vx '\.' | grep -vx '\.\.' || true)
grep -qx "dirf.db" <<<"$names" || { echo "no /tee/dirf.db: $names" >&2; exit 1; }
mkdir "$dir/tee"
for n in $names; do
  [ "$n" = dirf.db ] || grep -qE '^[0-9a-f]+$' <<<"$n" ||
    { echo "unexpected name in /tee: $n" >&2; exit 1; }
  /usr/sbin/debugfs -R "dump /tee/$n $dir/tee/$n" "$dir/disk.img" 2>/dev/null
done
obj=$(grep "tee ree_fs object: " <<<"$text" | head -1)
[ -n "$obj" ] || { echo "the self-test printed no ree_fs object line" >&2; exit 1; }
oid=$(sed -n 's/.* id=\([^ ]*\).*/\1/p' <<<"$obj")
olen=$(sed -n 's/.* length=\([^ ]*\).*/\1/p' <<<"$obj")
osha=$(sed -n 's/.* sha256=\([^ ]*\).*/\1/p' <<<"$obj")
got=$(tools/tee-storage-read --sealing-key "$TALVEX_SEALING_KEY" "$dir/tee") ||
  { echo "tee-storage-read /tee: $got" >&2; exit 1; }
grep -qE "^object uuid=00000001-0002-0003-0404-040404040404 id=$oid file=[0-9a-f]+ length=$olen sha256=$osha$" <<<"$got" ||
  { echo "tee-storage-read /tee: $got; the kernel: $obj" >&2; exit 1; }
