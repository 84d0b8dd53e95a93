# A committed sqlite3 transaction survives a power cut. Debian's sqlite3 (with its shared
# libraries) on the ext4 root commits, in one database with a rollback journal (journal_mode
# DELETE, synchronous EXTRA: the journal's removal is synced too) and in one in WAL mode
# (synchronous FULL), a 2,000-row transaction, autocommit inserts and a last update; QEMU is
# killed with SIGKILL as soon as the last commit has returned (the WAL connection still
# open). Then e2fsck -fn finds nothing at all, and the next boot's sqlite3 sees every
# committed row, the last update included, and integrity_check says ok for both. A kernel
# that acknowledged fsync before the data and metadata were on the disk loses the last
# commits here (pages are written back after 30 s, metadata every 5 s).
set -euo pipefail
dir=${KEEP_DIR:-$(mktemp -d)}; [ -n "${KEEP_DIR:-}" ] || trap 'rm -rf "$dir"' EXIT
fail() { echo "76-sqlite-power-cut: $*" >&2; exit 1; }
strip() { sed 's/\x1b\[[0-9;]*m//g; s/\r$//; s/^\(\^D\)*//' "$1"; }
command -v sqlite3 >/dev/null || fail "the host has no sqlite3 (apt-get install sqlite3)"
image=${IMAGE:-$BUILD/talvex-info.elf}
stage=$dir/stage
mkdir -p "$stage"
/usr/sbin/debugfs -R "rdump / $stage" "$BUILD/root.img" >/dev/null 2>&1
rm -rf "$stage/lost+found"
mkdir -p "$stage/usr/lib/x86_64-linux-gnu" "$stage/lib64" "$stage/usr/bin" "$stage/root/db"
[ -e "$stage/lib" ] || ln -s usr/lib "$stage/lib"
put() {
  local dst=$stage${2:-$1}
  mkdir -p "$(dirname "$dst")"
  cp -L --preserve=mode "$1" "$dst"
}
sqlite=$(command -v sqlite3)
put "$sqlite" /usr/bin/sqlite3
for l in $(ldd "$sqlite" | sed -nE 's/.*=> (\/[^ ]+) .*/\1/p; s/^\s*(\/lib64\/[^ ]+) .*/\1/p'); do
  case "$l" in
    /lib64/*) put "$l" ;;
    *) put "$l" "/usr/lib/x86_64-linux-gnu/$(basename "$l")" ;;
  esac
done
ldconfig -r "$stage" 2>/dev/null || true
rows='WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<2000)'
cat >"$stage/root/db/d.sql" <<SQL
PRAGMA synchronous=EXTRA;
CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);
BEGIN;
$rows INSERT INTO t(v) SELECT printf('row-%d-%s', x, hex(randomblob(40))) FROM c;
COMMIT;
INSERT INTO t(v) VALUES('a1');
INSERT INTO t(v) VALUES('a2');
INSERT INTO t(v) VALUES('a3');
UPDATE t SET v='d-final' WHERE id=7;
SQL
# The WAL connection stays open while the other database commits, and after.
cat >"$stage/root/db/w.sql" <<SQL
PRAGMA journal_mode=WAL;
PRAGMA synchronous=FULL;
CREATE TABLE w(id INTEGER PRIMARY KEY, v TEXT);
$rows INSERT INTO w(v) SELECT printf('w-%d', x) FROM c;
INSERT INTO w(v) VALUES('b1');
UPDATE w SET v='w-final' WHERE id=5;
.shell /usr/bin/sqlite3 /root/db/d.db ".read /root/db/d.sql" && echo sqlite-committed && sleep 600
SQL
printf '%s\n' 'export PATH=/usr/bin:/bin HOME=/root' 'cd /root/db' \
  '/usr/bin/sqlite3 /root/db/w.db ".read /root/db/w.sql"' 'sleep 600' >"$stage/root/.profile"
size=$(( $(du -sm "$stage" | cut -f1) * 2 + 64 ))
mke2fs -q -t ext4 -b 4096 -E lazy_itable_init=0,lazy_journal_init=0 -d "$stage" "$dir/disk.img" \
  "${size}M"

tools/qemu-run --quiet --timeout 300 --disk "$dir/disk.img" --log "$dir/cut.log" \
  --reject "panicked at" --until sqlite-committed --power-cut "$image" ||
  { strip "$dir/cut.log" | tail -20 >&2; fail "the run before the power cut failed"; }
strip "$dir/cut.log" | grep -qx sqlite-committed || fail "the commits did not finish"
/usr/sbin/e2fsck -fn "$dir/disk.img" >"$dir/fsck.txt" 2>&1 ||
  { cat "$dir/fsck.txt" >&2; fail "e2fsck -fn after the power cut"; }

# The next boot: what sqlite3 reads (a hot journal or a WAL is recovered first).
printf '%s\n' 'export PATH=/usr/bin:/bin HOME=/root' 'cd /root/db' 'echo CHECK-BEGIN' \
  "/usr/bin/sqlite3 d.db \"PRAGMA integrity_check; SELECT count(*), (SELECT v FROM t WHERE id=7), (SELECT v FROM t WHERE id=2003) FROM t;\" 2>&1" \
  "/usr/bin/sqlite3 w.db \"PRAGMA integrity_check; SELECT count(*), (SELECT v FROM w WHERE id=5), (SELECT v FROM w WHERE id=2001) FROM w;\" 2>&1" \
  'echo CHECK-END' 'exit' >"$dir/check.profile"
/usr/sbin/debugfs -w -R "rm /root/.profile" "$dir/disk.img" >/dev/null 2>&1
/usr/sbin/debugfs -w -R "write $dir/check.profile /root/.profile" "$dir/disk.img" >/dev/null 2>&1
tools/qemu-run --quiet --timeout 300 --disk "$dir/disk.img" --log "$dir/check.log" \
  --reject "panicked at" "$image" ||
  { strip "$dir/check.log" | tail -20 >&2; fail "the boot after the power cut failed"; }
got=$(strip "$dir/check.log" | sed -n '/^CHECK-BEGIN$/,/^CHECK-END$/p' | sed '1d;$d')
want='ok
2003|d-final|a3
ok
2001|w-final|b1'
[ "$got" = "$want" ] || { printf 'got:\n%s\nwant:\n%s\n' "$got" "$want" >&2; fail "what sqlite3 read after the power cut"; }
echo "76-sqlite-power-cut: ok"
