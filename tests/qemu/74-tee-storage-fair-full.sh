# Secure storage shared by trusted applications, and on a full disk, on the TEE test image
# (one boot; the commands run from /root/.profile):
#  - fairness: while one TA creates 2000-byte objects in a loop, another's open and close
#    of an object take at most three of the storing TA's longest creates plus FAIR_LIMIT_MS
#    (default 100); two TAs creating at once both make progress, at
#    rates within a factor of two. The figures are printed (alone, and beside the storing
#    TA): the opener's worst and mean, and what of its time the machine stood still (no
#    timer tick handled: the host stalled it), so a slow open shows whether the host did.
#  - a full disk ("tee_test_ta full"): create, write and truncate answer
#    TEE_ERROR_STORAGE_NO_SPACE, a rename that finds no room too, the stored objects stay
#    as they were and nothing of a refused create is left; with room again the calls work.
#    e2fsck finds the volume clean afterwards.
#  - the test TA's storage suite (a lookup of a missing object, listings to their end) puts
#    no ITEM_NOT_FOUND on the console as a kernel error.
set -euo pipefail
dir=${KEEP_DIR:-$(mktemp -d)}; [ -n "${KEEP_DIR:-}" ] || trap 'rm -rf "$dir"' EXIT
fail() { echo "74-tee-storage-fair-full: $*" >&2; exit 1; }
if [ -z "${TALVEX_SEALING_KEY:-}" ]; then
  head -c 32 /dev/urandom >"$dir/sealing.key"
  export TALVEX_SEALING_KEY=$dir/sealing.key
fi
fair_limit_ms=${FAIR_LIMIT_MS:-100}
disk=$dir/disk.img
cp --sparse=always "$BUILD/root.img" "$disk"

cat >"$dir/boot.sh" <<'SH'
ta=/opt/ta/tee_test_ta
$ta fair-open 4 >/root/fair-alone
$ta fair-store 24 a >/root/fair-a &
sleep 2
$ta fair-open 20 >/root/fair-open
wait
$ta fair-store 12 b >/root/fair-b &
$ta fair-store 12 c >/root/fair-c
wait
cat /root/fair-alone /root/fair-a /root/fair-open /root/fair-b /root/fair-c
$ta storage 0 >/root/storage
$ta full
SH
printf 'sh /root/boot.sh\nexit 0\n' >"$dir/profile"
printf 'cd /root\nrm .profile\nwrite %s .profile\nwrite %s boot.sh\n' "$dir/profile" \
  "$dir/boot.sh" >"$dir/debugfs.cmd"
/usr/sbin/debugfs -w -f "$dir/debugfs.cmd" "$disk" >/dev/null 2>&1
tools/qemu-run --quiet --timeout 400 --disk "$disk" --log "$dir/log" \
  --sealing-key "$TALVEX_SEALING_KEY" --reject "panicked at" \
  --expect "Init process exited with code:" "$BUILD/talvex-tee-test.elf" || {
  tail -n 40 "$dir/log" >&2; fail "the boot failed"; }
tr -d '\r' <"$dir/log" | sed 's/\x1b\[[0-9;]*m//g' >"$dir/text"
/usr/sbin/e2fsck -fn "$disk" >"$dir/fsck.log" 2>&1 || { cat "$dir/fsck.log" >&2; fail "e2fsck"; }

grep -oE 'fair_(open|store) .*' "$dir/text" >"$dir/fair" || true
cat "$dir/fair"
field() { sed -n "s/.* $1 \([0-9.]*\).*/\1/p"; }
ms_int() { cut -d. -f1; }
alone=$(grep -m1 '^fair_open ' "$dir/fair") || fail "no figures of the lone opener"
beside=$(grep '^fair_open ' "$dir/fair" | sed -n 2p)
[ -n "$beside" ] || fail "no figures of the opener beside the storing TA"
for l in "$alone" "$beside"; do
  [ "$(field status <<<"$l")" = 0 ] || fail "an open failed: $l"
done
a=$(grep -m1 '^fair_store a ' "$dir/fair") || fail "no figures of storing TA a"
[ "$(field status <<<"$a")" = 0 ] && [ "$(field creates <<<"$a")" -gt 0 ] ||
  fail "storing TA a: $a"
# Taking turns, an open and close waits for at most one of the storing TA's creates per
# storage operation it makes (three): its longest time stays within three of the storing
# TA's longest creates plus FAIR_LIMIT_MS (the machine's speed scales both). A TA kept
# waiting while the other loops waits for many of them.
max=$(field max_ms <<<"$beside" | ms_int)
unit=$(field max_ms <<<"$a" | ms_int)
limit=$((3 * unit + fair_limit_ms))
# The machine standing still: in the slowest open and close, the most in any one, and over
# the opener's whole run.
stalls="the host stalled the machine $(field max_gap_ms <<<"$beside") ms of the slowest,"
stalls+=" at most $(field gap_ms <<<"$beside") ms in one open and close, and"
stalls+=" $(field stall_ms <<<"$beside") ms of the $(field run_ms <<<"$beside") ms run"
stalls+=" ($(sed -n 's/.* ticks \(-*[0-9]*\).*/\1/p' <<<"$beside") ticks)"
[ "$max" -le "$limit" ] ||
  fail "an open and close beside a storing TA took ${max} ms (limit ${limit} ms;" \
    "mean $(field mean_ms <<<"$beside") ms; ${stalls})"
echo "74-tee-storage-fair-full: open and close beside a storing TA: at most ${max} ms," \
  "mean $(field mean_ms <<<"$beside") ms (alone: at most $(field max_ms <<<"$alone") ms;" \
  "the storing TA's longest create ${unit} ms; ${stalls})"
# Two storing TAs take turns: each makes progress, at a rate within a factor of two of the
# other's.
nb=0 nc=0
for t in b c; do
  l=$(grep -m1 "^fair_store $t " "$dir/fair") || fail "no figures of storing TA $t"
  [ "$(field status <<<"$l")" = 0 ] && [ "$(field creates <<<"$l")" -gt 0 ] ||
    fail "storing TA $t made no progress: $l"
  eval "n$t=$(field creates <<<"$l")"
done
[ $((2 * nb)) -ge "$nc" ] && [ $((2 * nc)) -ge "$nb" ] ||
  fail "two storing TAs did not take turns: $nb and $nc creates"

# The storage suite looks up a missing object and lists to the end: ordinary answers, which
# the kernel does not log as errors.
# (Error lines are the red ones: the message after ESC [31m.)
if grep -aE $'\x1b\\[31m.*(FFFF0008|ffff0008)' "$dir/log"; then
  fail "ITEM_NOT_FOUND logged as a kernel error"
fi
grep -oE '(full_[a-z_]+ (ok|FAIL) .*|done failures [0-9]+)' "$dir/text" >"$dir/full" || true
cat "$dir/full"
grep -q ' FAIL ' "$dir/full" && fail "the full-disk checks failed"
grep -qx 'done failures 0' "$dir/full" || fail "the full-disk checks did not end"
[ "$(grep -c ' ok ' "$dir/full")" -eq 17 ] || fail "full-disk checks missing"
echo "74-tee-storage-fair-full: passed"
