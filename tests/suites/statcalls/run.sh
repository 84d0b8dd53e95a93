# The status, path and directory calls, poll, select and epoll: the static program's path and
# descriptor checks on the root disk and on /tmp (standard output a pipe, as epoll needs),
# then busybox's tools over the same calls, then the benchmarks (console only).
umask 022
for cc in gcc musl; do
  "$T/stat_calls-$cc" paths "$PWD/p-$cc" | cat >"paths-$cc.txt"
  "$T/stat_calls-$cc" paths "/tmp/statcalls-p-$cc" | cat >"paths-tmp-$cc.txt"
  "$T/stat_calls-$cc" fds "$PWD/f-$cc" | cat >"fds-$cc.txt"
  "$T/stat_calls-$cc" fds "/tmp/statcalls-f-$cc" | cat >"fds-tmp-$cc.txt"
done

# Busybox's tools in a new directory (the root disk, then /tmp).
bb() {
  set -u
  b=$1
  mkdir -p "$b/a/b/c" && echo "mkdir-p=$?"
  cd "$b" || exit 1
  touch a/f && echo "touch=$?"
  echo data > a/d
  ls a | tr '\n' ' '; echo
  ln a/f a/hard && ln -s f a/soft && echo "links=$?"
  readlink a/soft
  stat -c '%h %F %s' a/f
  stat -c '%F %s' a/soft
  ls -l a/soft | grep -c -- '-> f'
  mv a/f a/g && ls a | tr '\n' ' '; echo
  mv a/b a/b2 && ls a | tr '\n' ' '; echo
  chmod 640 a/g && stat -c '%a' a/g
  chmod u+s,g+s a/d && stat -c '%a' a/d
  touch -t 200001020304.05 a/g && stat -c '%Y' a/g
  ls -la a | grep -c '^d'
  find . -type f | sort | tr '\n' ' '; echo
  find . -type l | sort
  mkdir big
  i=0; while [ $i -lt 500 ]; do : > big/f$i; i=$((i + 1)); done
  ls big | wc -l
  rm -r big && echo "rm-r=$?"
  ls big 2>/dev/null; echo "gone=$?"
  du -s a | awk '{ print ($1 > 0) ? "du-ok" : "du-empty" }'
  cat a/d
  rm -r a && ls
  sync && echo "sync=$?"
  cd / && rmdir "$b" && echo "rmdir=$?"
}
(bb "$PWD/bb") >busybox.txt 2>&1
(bb /tmp/statcalls-bb) >busybox-tmp.txt 2>&1

# mv and cp between /tmp and here (another file system in the guest: rename is EXDEV there,
# and mv copies), with a file, a tree and a symbolic link.
{
  src=$(mktemp -d /tmp/statcalls-mv.XXXXXX)
  mkdir -p "$src/t/u" && echo one >"$src/f" && echo two >"$src/t/u/g" && ln -s u/g "$src/t/l"
  chmod 640 "$src/f"
  mv "$src/f" mvf && cat mvf && stat -c '%a %s' mvf
  mv "$src/t" mvt && cat mvt/u/g && readlink mvt/l && cat mvt/l
  ls -A "$src" | wc -l
  cp -a mvt "$src/back" && cat "$src/back/l" && readlink "$src/back/l"
  rm -r mvf mvt "$src"
} >busybox-mv.txt 2>&1
stat -f -c '%l' . >statfs.txt
# Counted before find.txt exists (a redirection of the pipeline would race with find).
n=$(find . -xdev -type f | wc -l); echo "$n" >find.txt
mkdir -p tree/x && : >tree/x/y && ln -s y tree/x/z && ls -la tree/x | grep -c -- '-> y' >tree.txt

"$T/stat_calls-gcc" bench "$PWD/bench"
"$T/stat_calls-gcc" bench /tmp/statcalls-bench
