# Signals, waits and program execution (static programs over both C libraries), and busybox
# tools that re-execute themselves, run from a "#!/bin/sh" script.
for cc in gcc musl; do
  SIGEXEC_TAG=$cc "$T/sigexec-$cc" >"sigexec-$cc.txt" 2>&1
  echo "exit $?" >>"sigexec-$cc.txt"
  rm -rf "/tmp/sigexec.$cc"
done

# The one user is root: other ids and seccomp filters are refused (Linux's root may use them).
if [ "$T" = /opt/suite ]; then
  for cc in gcc musl; do "$T/sigexec-$cc" creds; done >creds.txt 2>&1
  # No core file is written: a core-dumping signal's wait status lacks the core-dump bit.
  for cc in gcc musl; do "$T/sigexec-$cc" cores; done >cores.txt 2>&1
fi

# timeout and zcat (busybox runs both through /proc/self/exe) from a script.
cat >/tmp/sigexec-script <<'SCRIPT'
#!/bin/sh
timeout 5 true; echo "timeout-true=$?"
seq 1 2000000 | head -c 10485760 | gzip >/tmp/sigexec-10m.gz
zcat /tmp/sigexec-10m.gz | wc -c
zcat /tmp/sigexec-10m.gz | md5sum
rm -f /tmp/sigexec-10m.gz
SCRIPT
chmod 755 /tmp/sigexec-script
/tmp/sigexec-script >script.txt 2>&1
echo "exit $?" >>script.txt
rm -f /tmp/sigexec-script

# Process groups and waits, a zombie's state, file-size limits, priorities, clock setting,
# stack overflow onto the alternate stack and signals to processes spinning in user space.
for cc in gcc musl; do
  "$T/procctl-$cc" >"procctl-$cc.txt" 2>&1
  echo "exit $?" >>"procctl-$cc.txt"
done

# A ".sh" file that begins with "#!" runs its interpreter line; one without runs as a shell
# script (on Linux the shell runs it after execve's ENOEXEC).
printf '#!%s args\necho not-by-sh\n' "$T/procctl-gcc" >/tmp/sigexec-hash.sh
printf 'echo plain-sh "$0" $#\n' >/tmp/sigexec-plain.sh
printf '#!/bin/sh\necho hash-sh "$0" $#\n' >/tmp/sigexec-binsh.sh
chmod 755 /tmp/sigexec-hash.sh /tmp/sigexec-plain.sh /tmp/sigexec-binsh.sh
{
  /tmp/sigexec-hash.sh one two; echo "exit $?"
  /tmp/sigexec-plain.sh a b; echo "exit $?"
  /tmp/sigexec-binsh.sh a; echo "exit $?"
} >scripts.txt 2>&1
rm -f /tmp/sigexec-hash.sh /tmp/sigexec-plain.sh /tmp/sigexec-binsh.sh
