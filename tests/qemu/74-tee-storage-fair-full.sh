# Secure storage shared by trusted applications, and on a full disk, on the TEE test image
# (one boot; the commands run from /root/.profile). The guest's clock counts the
# instructions it ran (QEMU's -icount shift=0), and the disk lives in the host's memory
# (/dev/shm when there is one) with the guest's flushes ignored on the host (cache=unsafe;
# the guest still waits for each one), so neither a host that stalls the machine nor the
# host's disk adds to the times measured:
#  - fairness: while one TA creates 2000-byte objects in a loop, another's open and close
#    of an object takes at most FAIR_LIMIT_MS (default 100) of the guest's time, whether
#    the two are separate programs, a process and its fork()ed child, or a parent and a
#    child that exec'd the program again; two TAs creating at once both make progress, at
#    rates within a factor of two. The figures are printed (the opener alone, and beside the
#    storing TA: the worst and mean).
#  - no kernel error line for the statuses a TA gets in ordinary use: the storage suite
#    (after "persist": objects held open elsewhere, missing objects, listings to their end,
#    short buffers; ACCESS_CONFLICT, ITEM_NOT_FOUND, SHORT_BUFFER) and the full disk
#    (STORAGE_NO_SPACE) put no red line on the console.
#  - a full disk ("tee_test_ta full"): create, write and truncate answer
#    TEE_ERROR_STORAGE_NO_SPACE, a rename that finds no room too, the stored objects stay
#    as they were and nothing of a refused create is left; with room again the calls work.
#    e2fsck finds the volume clean afterwards.
set -euo pipefail
dir=${KEEP_DIR:-$(mktemp -d)}; [ -n "${KEEP_DIR:-}" ] || trap 'rm -rf "$dir"' EXIT
fail() { echo "74-tee-storage-fair-full: $*" >&2; exit 1; }
if [ -z "${TALVEX_SEALING_KEY:-}" ]; then
  head -c 32 /dev/urandom >"$dir/sealing.key"
  export TALVEX_SEALING_KEY=$dir/sealing.key
fi
fair_limit_ms=${FAIR_LIMIT_MS:-100}
disk=$dir/disk.img
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  disk=$(mktemp /dev/shm/talvex-fair.XXXXXX)
  trap 'rm -f "$disk"; [ -n "${KEEP_DIR:-}" ] || rm -rf "$dir"' EXIT
fi
cp --sparse=always "$BUILD/root.img" "$disk"

# The opener runs 5 s beside a storing TA that started a second before it ("fork" and
# "exec": the opener forks the storing child itself).
cat >"$dir/boot.sh" <<'SH'
ta=/opt/ta/tee_test_ta
$ta fair-open 2 alone
$ta fair-store 8 a &
sleep 1
$ta fair-open 5 separate
wait
$ta fair-open 5 fork
$ta fair-open 5 exec
$ta fair-store 6 b &
$ta fair-store 6 c
wait
echo storage-suite-start
$ta persist >/dev/null
$ta storage 0 >/dev/null
$ta full
SH
printf 'sh /root/boot.sh\nexit 0\n' >"$dir/profile"
printf 'cd /root\nrm .profile\nwrite %s .profile\nwrite %s boot.sh\n' "$dir/profile" \
  "$dir/boot.sh" >"$dir/debugfs.cmd"
/usr/sbin/debugfs -w -f "$dir/debugfs.cmd" "$disk" >/dev/null 2>&1
tools/qemu-run --quiet --timeout 600 --no-disk --log "$dir/log" \
  --sealing-key "$TALVEX_SEALING_KEY" --reject "panicked at" \
  --expect "Init process exited with code:" "$BUILD/talvex-tee-test.elf" -- -icount shift=0 \
  -drive "file=$disk,if=none,id=d0,format=raw,cache=unsafe" \
  -device virtio-blk-pci,drive=d0,addr=0x4 || {
  tail -n 40 "$dir/log" >&2; fail "the boot failed"; }
tr -d '\r' <"$dir/log" | sed 's/\x1b\[[0-9;]*m//g' >"$dir/text"
/usr/sbin/e2fsck -fn "$disk" >"$dir/fsck.log" 2>&1 || { cat "$dir/fsck.log" >&2; fail "e2fsck"; }

grep -oE 'fair_(open|store) .*' "$dir/text" >"$dir/fair" || true
cat "$dir/fair"
field() { sed -n "s/.* $1 \([0-9.]*\).*/\1/p"; }
ms_int() { cut -d. -f1; }
line() { grep -m1 "^fair_$1 $2 " "$dir/fair" || fail "no figures of fair_$1 $2"; }
alone=$(line open alone)
[ "$(field status <<<"$alone")" = 0 ] || fail "the lone opener failed: $alone"
# Beside a storing TA (a, f, x), an open and close takes at most the limit, and the storing
# TA goes on creating.
bad=()
for row in "separate a" "fork f" "exec x"; do
  read -r how tag <<<"$row"
  o=$(line open "$how")
  s=$(line store "$tag")
  [ "$(field status <<<"$o")" = 0 ] || fail "an open failed ($how): $o"
  [ "$(field status <<<"$s")" = 0 ] && [ "$(field creates <<<"$s")" -gt 0 ] ||
    fail "the storing TA made no progress ($how): $s"
  max=$(field max_ms <<<"$o")
  echo "74-tee-storage-fair-full: $how: open and close at most $max ms," \
    "mean $(field mean_ms <<<"$o") ms (alone: at most $(field max_ms <<<"$alone") ms);" \
    "the storing TA made $(field creates <<<"$s") creates, longest $(field max_ms <<<"$s") ms"
  [ "$(ms_int <<<"$max")" -lt "$fair_limit_ms" ] || bad+=("$how: $max ms")
done
[ ${#bad[@]} -eq 0 ] ||
  fail "an open and close beside a storing TA took longer than ${fair_limit_ms} ms: ${bad[*]}"
# Two storing TAs take turns: each makes progress, at a rate within a factor of two of the
# other's.
nb=$(line store b | field creates) nc=$(line store c | field creates)
[ "${nb:-0}" -gt 0 ] && [ "${nc:-0}" -gt 0 ] || fail "a storing TA made no progress: $nb, $nc"
[ $((2 * nb)) -ge "$nc" ] && [ $((2 * nc)) -ge "$nb" ] ||
  fail "two storing TAs did not take turns: $nb and $nc creates"

# Statuses of ordinary use are answers, not kernel faults: no error line (red: the message
# after ESC [31m) from the storage suite and the full disk on.
if sed -n '/storage-suite-start/,$p' "$dir/log" | grep -a $'\x1b\\[31m'; then
  fail "an ordinary status was logged as a kernel error"
fi
grep -oE '(full_[a-z_]+ (ok|FAIL) .*|done failures [0-9]+)' "$dir/text" >"$dir/full" || true
cat "$dir/full"
grep -q ' FAIL ' "$dir/full" && fail "the full-disk checks failed"
grep -qx 'done failures 0' "$dir/full" || fail "the full-disk checks did not end"
[ "$(grep -c ' ok ' "$dir/full")" -eq 17 ] || fail "full-disk checks missing"
echo "74-tee-storage-fair-full: passed"
