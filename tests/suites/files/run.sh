# Files and file systems as tools see them: the file checks and the advisory locks on the root
# disk and on /tmp (tmpfs in the guest), then busybox's cp -a, tar, ls, df and stat over them.
# The mount table and the tmpfs figures are the guest's own (guest/).
umask 022
for cc in gcc musl; do
  w=$(mktemp -d /tmp/files.XXXXXX)
  "$T/files-$cc" "$PWD/f-$cc" >"files-$cc.txt" 2>&1
  "$T/files-$cc" "$w/f" >"files-tmp-$cc.txt" 2>&1
  "$T/locks-$cc" "$PWD/l-$cc" >"locks-$cc.txt" 2>&1
  "$T/locks-$cc" "$w/l" >"locks-tmp-$cc.txt" 2>&1
  rm -rf "f-$cc" "l-$cc" "$w"
done

# A tree with set times, a symbolic link and modes; copied with cp -a and through tar.
shellcheck() {
  set -u
  b=$1
  mkdir -p "$b/t/sub" && cd "$b" || exit 1
  echo one >t/a
  echo two >t/sub/b
  chmod 640 t/a
  ln -s a t/l
  ln -s sub/b t/sub-l
  TZ=UTC busybox touch -d '2001-02-03 04:05:06' t/a t/sub/b
  TZ=UTC busybox touch -d '2002-03-04 05:06:07' t/sub
  TZ=UTC busybox touch -d '2003-04-05 06:07:08' t
  show() {
    (cd "$1" && busybox find . | sort | while read -r f; do
      if [ -L "$f" ]; then
        echo "$f link $(busybox readlink "$f") $(busybox stat -c '%a' "$f")"
      elif [ -d "$f" ]; then
        # busybox's tar x leaves directory times at the extraction time
        if [ -n "${2:-}" ]; then echo "$f dir $(busybox stat -c '%a' "$f")"
        else echo "$f dir $(busybox stat -c '%a %Y' "$f")"; fi
      else
        echo "$f $(busybox stat -c '%F %a %s %Y' "$f")"
      fi
    done)
  }
  show t
  busybox cp -a t cpa 2>&1 && echo "cp-a=$?"
  show cpa
  mkdir tx
  busybox tar cf - -C t . | busybox tar xf - -C tx 2>&1
  echo "tar=$?"
  show tx notimes
  busybox ls -l / >/dev/null 2>ls.err; echo "ls-l-root=$? errors=$(wc -l <ls.err)"
  busybox ls -l t >/dev/null 2>ls.err; echo "ls-l-tree=$? errors=$(wc -l <ls.err)"
  busybox df / >df.out 2>&1; echo "df-root=$? mount=$(awk 'NR == 2 { print $NF }' df.out)"
  busybox df /tmp >df.out 2>&1; echo "df-tmp=$?"
  busybox dd if=/dev/zero of=sparse bs=1 count=1 seek=4194304 2>/dev/null
  busybox stat -c '%A %s' sparse
  echo "sparse-blocks-small=$([ "$(busybox stat -c %b sparse)" -le 64 ] && echo yes || echo no)"
  busybox stat -c '%A' /tmp
  cd / && rm -rf "$b"
}
(shellcheck "$PWD/sh") >shell.txt 2>&1
w=$(mktemp -d /tmp/files.XXXXXX)
(shellcheck "$w/sh") >shell-tmp.txt 2>&1
rm -rf "$w"

# The guest's own facts: its mount table, df of /tmp and the exact blocks of a sparse file.
if [ "$T" = /opt/suite ]; then
  {
    awk '{ print $1, $2, $3, $5, $6 }' /proc/mounts
    cmp /proc/mounts /proc/self/mounts && echo "self-mounts=same"
    awk '{ print $5, $9 }' /proc/self/mountinfo
    busybox df /tmp | awk 'NR == 2 { print "df-tmp-mount=" $NF, ($2 > 10000) ? "size-ok" : "size-small" }'
    busybox df / | awk 'NR == 2 { print "df-root-mount=" $NF, "source=" $1 }'
    busybox stat -f -c '%T' /tmp
    dd if=/dev/zero of=sparse bs=1 count=1 seek=4194304 2>/dev/null
    stat -c '%A %s %b' sparse
    rm sparse
  } >guest-mounts.txt 2>&1
fi

# The edges of the file and memory calls (fs_edges.c) on the root disk and on /tmp: the
# texts in guest/ are Linux 6.1's own answers in the same machine.
if [ "$T" = /opt/suite ]; then
  for m in names io paths; do
    "$T/fs_edges-gcc" "$m" "$PWD/e" >"edges-$m.txt" 2>&1
    "$T/fs_edges-gcc" "$m" /tmp/e >"edges-$m-tmp.txt" 2>&1
  done
  "$T/fs_edges-gcc" mount "$PWD/e" >edges-mount.txt 2>&1
  "$T/fs_edges-gcc" mount /tmp/e >edges-mount-tmp.txt 2>&1
  "$T/fs_edges-musl" names /tmp/e >edges-names-musl.txt 2>&1
  "$T/fs_edges-gcc" mm >edges-mm.txt 2>&1
fi
