#!/usr/bin/env python3
"""Prints debbench's sqlite3 workload (read by `sqlite3 DB ".read FILE"`): a 10,000-row
transaction, a 30,000-statement transaction of updates and inserts, 500 autocommit inserts
(each its own journal and syncs, sqlite3's defaults: journal_mode DELETE, synchronous FULL),
VACUUM, integrity_check, the table's sums, and a dump to /root/sq/dump.sql. The same text
every time (no randomness), so both kernels' outputs compare."""


def row(i):
    return "INSERT INTO t(name, v, w) VALUES('name-%d-%s', %d, %d.%02d);" % (
        i, "abcdefghij"[i % 10] * (i % 23 + 1), (i * 7919) % 100003, i % 997, i % 100)


out = [
    "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT NOT NULL, v INTEGER, w REAL);",
    "CREATE INDEX t_name ON t(name);",
    "CREATE INDEX t_v ON t(v);",
    "BEGIN;",
]
out += [row(i) for i in range(10000)]
out.append("COMMIT;")
out.append("BEGIN;")
for i in range(15000):
    out.append("UPDATE t SET v = v + %d, w = w + 0.5 WHERE id = %d;" % (i % 13 + 1,
                                                                        (i * 104729) % 10000 + 1))
    out.append(row(10000 + i))
out.append("COMMIT;")
out += [row(25000 + i) for i in range(500)]
out += [
    "VACUUM;",
    "PRAGMA integrity_check;",
    "SELECT count(*), sum(v), printf('%.2f', sum(w)) FROM t;",
    ".output /root/sq/dump.sql",
    ".dump",
    ".output stdout",
]
print("\n".join(out))
