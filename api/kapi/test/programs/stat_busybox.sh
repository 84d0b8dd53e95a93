# The status, path and directory calls through busybox's tools, in a new directory $1
# (tmpfs or ext4). Prints only what does not depend on the machine.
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
