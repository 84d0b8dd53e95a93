# Secure storage shared by trusted applications, and on a full disk, on the TEE test image
# (one boot; the commands run from /root/.profile). The guest's clock counts the
# instructions it ran (QEMU's -icount shift=0), and the disk lives in the host's memory
# (/dev/shm when there is one) with the guest's flushes ignored on the host (cache=unsafe;
# the guest still waits for each one), so neither a host that stalls the machine nor the
# host's disk adds to the times measured:
#  - the storage suite ("storage 0", first, on a store without this TA's objects) and
#    "persist": their own lines (/root/storage, /root/persist) hold no FAIL and end with
#    "done failures 0".
#  - fairness: while one TA creates 2000-byte objects in a loop, another's open and close
#    of an object takes at most FAIR_LIMIT_MS (default 100) of the guest's time (one of
#    them may take up to three times that: a stall of the host's disk thread), and the
#    storing TA keeps at least FAIR_SHARE (default 0.3) of its own rate alone (its creates
#    per second while the opener ran, against before and after it in the same run), whether
#    the two are separate programs, a process and its fork()ed storing child, a parent and
#    a child that exec'd the program again, or a storing process and its fork()ed opening
#    child; two TAs creating at once both make progress, at rates within a factor of two.
#    The figures are printed (the opener's worst, mean, median, 90th and 99th percentile,
#    alone and beside the storing TA; the storing TA's rate alone, beside and alone again,
#    and its longest, median and 99th-percentile create).
#  - no kernel error line for the statuses a TA gets in ordinary use: from the storage
#    suite on (objects held open elsewhere, missing objects, listings to their end, short
#    buffers; ACCESS_CONFLICT, ITEM_NOT_FOUND, SHORT_BUFFER) and the full disk
#    (STORAGE_NO_SPACE) no red line on the console.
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

# The storing TAs' objects are made before the timed runs ("fair-fill"), so every timed
# create overwrites; the opener's object is made before them ("alone"), so its open finds
# it early in the catalogue, as in the rows of a store that holds a few objects.
# Each opener runs 5 s beside a storing TA that started 2 s before it and goes on 2 s
# after it ("fork" and "exec": the opener forks the storing child itself; "child": the
# process stores and its forked child opens), so the storing TA's rate alone, before and
# after, and beside the opener come from one run.
# The storage suite runs first: it lists and creates this TA's objects and wants none of
# them stored beforehand ("persist" leaves six, among them one under its 64-byte id, and
# the rows below leave theirs).
cat >"$dir/boot.sh" <<'SH'
ta=/opt/ta/tee_test_ta
echo storage-suite-start
$ta storage 0 >/dev/null
$ta persist >/dev/null
$ta fair-open 2 alone
$ta fair-fill afxpbc
$ta fair-store 9 a &
sleep 2
$ta fair-open 5 separate
wait
$ta fair-open 5 fork
$ta fair-open 5 exec
$ta fair-open 5 child
$ta fair-store 6 b &
$ta fair-store 6 c
wait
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

grep -q 'fair_fill status 0' "$dir/text" || fail "the storing TAs' objects were not made"
grep -oE 'fair_(open|store) .*' "$dir/text" >"$dir/fair" || true
cat "$dir/fair"
# Beside a storing TA (rows: separate a, fork f, exec x, child p), an open and close takes
# at most the limit, and the storing TA keeps at least FAIR_SHARE of its rate alone: its
# creates per second in the quarter seconds wholly within the opener's run, against those
# before and after it (the first and last quarter left out). Two storing TAs take turns:
# each makes progress, at a rate within a factor of two of the other's.
python3 - "$dir/fair" "$fair_limit_ms" "${FAIR_SHARE:-0.3}" <<'PY' ||
import sys

path, limit_ms, share = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
BUCKET_MS = 250
rows = {}
for line in open(path):
    w = line.split()
    if len(w) < 2:
        continue
    rec = {w[i]: w[i + 1] for i in range(2, len(w) - 1, 2)}
    rows.setdefault((w[0], w[1]), rec)
bad = []


def row(kind, tag):
    r = rows.get(("fair_" + kind, tag))
    if r is None:
        bad.append("no figures of fair_%s %s" % (kind, tag))
    elif r.get("status") != "0":
        bad.append("fair_%s %s failed: status %s" % (kind, tag, r.get("status")))
        r = None
    return r


def rate(counts):
    return sum(counts) * 1000.0 / (BUCKET_MS * len(counts)) if counts else None


def fmt(v):
    return "-" if v is None else "%.1f" % v


alone = row("open", "alone")
for how, tag in (("separate", "a"), ("fork", "f"), ("exec", "x"), ("child", "p")):
    o, s = row("open", how), row("store", tag)
    if o is None or s is None:
        continue
    counts = [int(c) for c in s.get("buckets", "").split(",") if c]
    t0, o0, o1 = int(s["start_ms"]), int(o["start_ms"]), int(o["end_ms"])
    before, beside, after = [], [], []
    for i, c in enumerate(counts[:-1]):
        lo, hi = t0 + i * BUCKET_MS, t0 + (i + 1) * BUCKET_MS
        if i == 0:
            continue
        if hi <= o0:
            before.append(c)
        elif lo >= o0 and hi <= o1:
            beside.append(c)
        elif lo >= o1:
            after.append(c)
    r_before, r_beside, r_after = rate(before), rate(beside), rate(after)
    r_alone = rate(before + after)
    print("74-tee-storage-fair-full: %s: open and close at most %s ms (then %s), mean %s ms, "
          "median %s, p90 %s, p99 %s (alone: at most %s ms); the storing TA's creates/s "
          "alone %s, beside %s, alone again %s (%s creates, longest %s ms, median %s, p99 %s)"
          % (how, o["max_ms"], o["next_ms"], o["mean_ms"], o.get("median_ms"), o.get("p90_ms"),
             o.get("p99_ms"), alone["max_ms"] if alone else "-",
             fmt(r_before), fmt(r_beside), fmt(r_after), s["creates"], s["max_ms"],
             s.get("median_ms"), s.get("p99_ms")))
    # One open may meet a stall of the host's disk thread (its time counts in the guest's
    # clock while the guest waits); a second one as long, or one past three times the
    # limit, is a wait for the storing TA.
    if float(o["next_ms"]) >= limit_ms or float(o["max_ms"]) >= 3 * limit_ms:
        bad.append("%s: opens and closes took %s and %s ms (limit %g, one up to %g)"
                   % (how, o["max_ms"], o["next_ms"], limit_ms, 3 * limit_ms))
    if r_beside is None or not r_alone:
        bad.append("%s: the storing TA's rate was not measured alone and beside" % how)
    elif r_beside < share * r_alone:
        bad.append("%s: the storing TA kept %.0f %% of its rate beside the opener "
                   "(%s creates/s against %s alone; at least %.0f %%)"
                   % (how, 100 * r_beside / r_alone, fmt(r_beside), fmt(r_alone), 100 * share))
b, c = row("store", "b"), row("store", "c")
if b and c:
    nb, nc = int(b["creates"]), int(c["creates"])
    print("74-tee-storage-fair-full: two storing TAs: %d and %d creates, longest %s and %s ms, "
          "median %s and %s, p99 %s and %s"
          % (nb, nc, b["max_ms"], c["max_ms"], b.get("median_ms"), c.get("median_ms"),
             b.get("p99_ms"), c.get("p99_ms")))
    if nb == 0 or nc == 0 or 2 * nb < nc or 2 * nc < nb:
        bad.append("two storing TAs did not take turns: %d and %d creates" % (nb, nc))
for m in bad:
    print("74-tee-storage-fair-full: " + m, file=sys.stderr)
sys.exit(1 if bad else 0)
PY
  fail "storage calls did not take turns"

# The suites run after the fairness rows: their own lines (the TA's files on the disk)
# hold no FAIL and end with no failures.
for f in persist storage; do
  /usr/sbin/debugfs -R "dump /root/$f $dir/$f.txt" "$disk" >/dev/null 2>&1
  [ -s "$dir/$f.txt" ] || fail "the $f suite left no /root/$f"
  if grep ' FAIL ' "$dir/$f.txt" >&2 || ! grep -qx 'done failures 0' "$dir/$f.txt"; then
    fail "the $f suite failed: $(tail -n 1 "$dir/$f.txt")"
  fi
done

# Statuses of ordinary use are answers, not kernel faults: no error line (red: the message
# after ESC [31m) from the storage suite on.
if sed -n '/storage-suite-start/,$p' "$dir/log" | grep -a $'\x1b\\[31m'; then
  fail "an ordinary status was logged as a kernel error"
fi
grep -oE '(full_[a-z_]+ (ok|FAIL) .*|done failures [0-9]+)' "$dir/text" >"$dir/full" || true
cat "$dir/full"
grep -q ' FAIL ' "$dir/full" && fail "the full-disk checks failed"
grep -qx 'done failures 0' "$dir/full" || fail "the full-disk checks did not end"
[ "$(grep -c ' ok ' "$dir/full")" -eq 17 ] || fail "full-disk checks missing"
echo "74-tee-storage-fair-full: passed"
