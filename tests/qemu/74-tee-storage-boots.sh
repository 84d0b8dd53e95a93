# Persistent objects across boots of one disk, checked from outside the machine. Each boot
# runs the test TA (/opt/ta/tee_test_ta) from /root/.profile and powers off; what the TA
# found is read from its files on the disk (debugfs), and /tee is dumped after every boot.
#  1. talvex-tee-test at log level trace: the TA's object, operation and storage suites
#     (their own lines hold no FAIL and end with no failures), then "persist", which
#     leaves objects and prints each one's id, length and SHA-256. e2fsck finds the volume
#     clean; tools/tee-storage-read, from the sealing key alone, reports exactly those
#     objects. The serial log holds none of the keys the reader
#     derives and unwraps (sealing key, HUK, SSK, TA storage key, every file key), the TA's
#     test keys or its plaintext marker: raw, in lower- and upper-case hexadecimal, or with
#     their first 8 bytes as a list (decimal, 0x.., hexadecimal bytes apart).
#  2. another sealing key: the first call answers 0xF0100001 (CORRUPT_OBJECT: nothing
#     stored verifies) and /tee stays byte-identical.
#  3. the right key again: "verify" reads every object back as "persist" printed it.
#  4. talvex.elf (no firmware stand-in): the first call answers 0xF0100003 and /tee stays
#     byte-identical.
set -euo pipefail
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
if [ -z "${TALVEX_SEALING_KEY:-}" ]; then
  head -c 32 /dev/urandom >"$dir/sealing.key"
  export TALVEX_SEALING_KEY=$dir/sealing.key
fi
key=$TALVEX_SEALING_KEY
head -c 32 /dev/urandom >"$dir/other.key"
disk=$dir/disk.img
cp --sparse=always "$BUILD/root.img" "$disk"
fail() { echo "74-tee-storage-boots: $*" >&2; exit 1; }

# boot N IMAGE KEY-OPTION COMMANDS [QEMU ARGS]: the commands run from /root/.profile.
boot() {
  local n=$1 image=$2 keyopt=$3 cmds=$4; shift 4
  printf '%s\n' "$cmds" >"$dir/boot.sh"
  printf 'sh /root/boot.sh\nexit 0\n' >"$dir/profile"
  printf 'cd /root\nrm .profile\nrm boot.sh\nwrite %s .profile\nwrite %s boot.sh\n' \
    "$dir/profile" "$dir/boot.sh" >"$dir/debugfs.cmd"
  /usr/sbin/debugfs -w -f "$dir/debugfs.cmd" "$disk" >/dev/null 2>&1
  # shellcheck disable=SC2086
  tools/qemu-run --quiet --timeout 400 --disk "$disk" --log "$dir/boot$n.log" $keyopt \
    --reject "panicked at" "$image" "$@" || fail "boot $n failed"
  /usr/sbin/e2fsck -fn "$disk" >"$dir/fsck.log" 2>&1 || {
    cat "$dir/fsck.log" >&2; fail "e2fsck after boot $n"; }
  mkdir "$dir/tee$n"
  for f in $(/usr/sbin/debugfs -R "ls /tee" "$disk" 2>/dev/null | tr -s ' ' '\n' |
             grep -E '^(dirf\.db|[0-9a-f]+)$'); do
    /usr/sbin/debugfs -R "dump /tee/$f $dir/tee$n/$f" "$disk" 2>/dev/null
  done
}
# get N FILE: a file the TA wrote during boot N.
get() {
  /usr/sbin/debugfs -R "dump /root/$2 $dir/$2.$1" "$disk" 2>/dev/null
  [ -f "$dir/$2.$1" ] || fail "boot $1 left no /root/$2"
}
reader() { tools/tee-storage-read --sealing-key "$key" "$@"; }
nil=00000000-0000-0000-0000-000000000000

boot 1 "$BUILD/talvex-tee-test.elf" "--sealing-key $key" \
  "/opt/ta/tee_test_ta 10 >/dev/null
/opt/ta/tee_test_ta storage 0 >/dev/null
/opt/ta/tee_test_ta persist >/dev/null" \
  --expect "Init process exited with code:" -- -append loglevel=trace
get 1 out; get 1 storage; get 1 persist
# The suites' own lines: no FAIL, and no failures at the end.
for f in out storage; do
  if grep ' FAIL ' "$dir/$f.1" >&2 || ! tail -1 "$dir/$f.1" | grep -qx 'done failures 0'; then
    fail "the TA's $f suite failed: $(tail -1 "$dir/$f.1")"
  fi
done
grep -qx 'done failures 0' "$dir/persist.1" || { cat "$dir/persist.1" >&2; fail "persist failed"; }
grep '^object ' "$dir/persist.1" | sort >"$dir/want"
[ "$(wc -l <"$dir/want")" -eq 6 ] || fail "persist printed $(wc -l <"$dir/want") objects, not 6"
reader --objects "$dir/tee1" >"$dir/objects" || { cat "$dir/objects" >&2; fail "reader failed"; }
sed -n "s/^object uuid=$nil id=\([^ ]*\) .* data_length=\([0-9]*\) data_sha256=\(.*\)/object id=\1 length=\2 sha256=\3/p" \
  "$dir/objects" | sort >"$dir/got"
diff -u "$dir/want" "$dir/got" || fail "the reader's objects differ from what the TA wrote"
grep -q "id=$(printf persist-key | od -An -tx1 | tr -d ' \n') type=a0000010 " "$dir/objects" ||
  fail "persist-key is not stored as an AES key: $(cat "$dir/objects")"

# The leak check over boot 1's serial log.
reader --keys "$dir/tee1" >"$dir/keys" || fail "the reader found no keys"
grep -q '^key fek-dirf.db ' "$dir/keys" || fail "no file key of dirf.db: $(cat "$dir/keys")"
{
  awk '{print $3}' "$dir/keys"
  echo 000102030405060708090a0b0c0d0e0f             # the TA's KEY16
  echo 0123456789abcdeffedcba9876543210             # its SM4-GCM key
  echo 5a17c39e2184d64b0fe273a83d916cb5             # the key of persist-key
  printf tAlVeX-pLaInTeXt-MaRkEr- | od -An -tx1 | tr -d ' \n'; echo   # the data marker
} >"$dir/secrets"
python3 - "$dir/boot1.log" "$dir/secrets" <<'PY' || fail "a secret appears in the trace log"
import sys
log = open(sys.argv[1], "rb").read()
bad = 0
for line in open(sys.argv[2]):
    secret = bytes.fromhex(line.strip())
    head = secret[:8]
    forms = [secret, secret.hex().encode(), secret.hex().upper().encode(),
             ", ".join(str(b) for b in head).encode(),
             ", ".join("0x%02x" % b for b in head).encode(),
             " ".join("%02x" % b for b in head).encode(),
             " ".join("%02X" % b for b in head).encode()]
    for form in forms:
        if form in log:
            print("found in the log: %r (of %s)" % (form[:40], line.strip()[:16]), file=sys.stderr)
            bad += 1
# The storage and key paths did log at this level.
for seen in (b"syscall_storage_obj_write", b"tee_kernel::tee::fs_htree", b"tee_svc_cryp"):
    if seen not in log:
        print("no %s line: was the log at trace level?" % seen.decode(), file=sys.stderr)
        bad += 1
sys.exit(1 if bad else 0)
PY

boot 2 "$BUILD/talvex-tee-test.elf" "--sealing-key $dir/other.key" \
  "/opt/ta/tee_test_ta verify >/dev/null" --expect "Init process exited with code:"
get 2 verify
[ "$(head -1 "$dir/verify.2")" = "first_call 4027580417" ] ||
  fail "another key: $(head -1 "$dir/verify.2"), not first_call 4027580417"
diff -r "$dir/tee1" "$dir/tee2" >/dev/null || fail "a boot with another key changed /tee"

boot 3 "$BUILD/talvex-tee-test.elf" "--sealing-key $key" \
  "/opt/ta/tee_test_ta verify >/dev/null" --expect "Init process exited with code:"
get 3 verify
[ "$(head -1 "$dir/verify.3")" = "first_call 0" ] || fail "verify: $(head -1 "$dir/verify.3")"
grep -qx 'end 4294901768' "$dir/verify.3" || fail "verify did not list to the end"
grep '^object ' "$dir/verify.3" | sort | diff -u "$dir/want" - ||
  fail "the objects read back differ from what the TA wrote"

boot 4 "$BUILD/talvex.elf" --no-sealing-key "/opt/ta/tee_test_ta verify >/dev/null"
get 4 verify
[ "$(head -1 "$dir/verify.4")" = "first_call 4027580419" ] ||
  fail "talvex.elf: $(head -1 "$dir/verify.4"), not first_call 4027580419"
diff -r "$dir/tee3" "$dir/tee4" >/dev/null || fail "talvex.elf changed /tee"
echo "74-tee-storage-boots: 6 objects written, listed by the reader and read back; no secret in the trace log"
