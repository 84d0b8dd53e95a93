# The process calls as busybox's shell uses them, typed on the console of the production
# image: a child's exit status, a background job and wait, a killed job (128 + 15; killed once
# it runs: a signal sent before the child has reset the SIGTERM its interactive parent
# ignores is discarded, as on Linux), exec
# replacing a shell, an ignored signal kept across exec, and the process self-test program
# (/opt/proc/ptest; its execve scenario needs descriptors the self-test sets up) run by the shell. Needs the first process with a shell on the console:
# skipped until TALVEX_PROCESS_CHECKS=1 enables it. (Job control on the console — Ctrl-Z
# stopping `sleep 100`, `jobs` showing it Stopped, `fg`, Ctrl-C — wants keys typed once
# each with pauses, which qemu-run's --input does not do yet.)
set -euo pipefail
if [ "${TALVEX_PROCESS_CHECKS:-0}" != 1 ]; then
  echo "70-process-shell: skipped (TALVEX_PROCESS_CHECKS=1 enables it)"
  exit 0
fi
log=$(mktemp); trap 'rm -f "$log"' EXIT
cmds='sh -c "exit 3"; echo "exit3=$?"
true & wait; echo "background=$?"
sleep 5 & sleep 1; kill %1; wait %1; echo "killed=$?"
sh -c "exec sh -c \"echo replaced-\$((1 + 1))\""
(trap "" INT; exec sh -c "kill -INT \$\$; echo ignored-kept-\$((2 + 2))")
for s in fork stop eintr threads ids; do /opt/proc/ptest $s; echo "ptest-$s=$?"; done
echo PROC-DONE-$((40 + 2))
'
tools/qemu-run --allow-timeout --timeout 180 --until "PROC-DONE-42" --input "$cmds" --input-after "Enter 'help' for a list" \
  --log "$log" "$BUILD/talvex.elf"
text=$(sed 's/\x1b\[[0-9;]*m//g; s/\r$//; /^\[ *[0-9]*\.[0-9]* [0-9:]* /d' "$log")
for want in exit3=3 background=0 killed=143 replaced-2 ignored-kept-4 \
            ptest-fork=0 ptest-stop=0 ptest-eintr=0 ptest-threads=0 ptest-ids=0; do
  grep -qx -- "$want" <<<"$text" || { echo "70-process-shell: no line \"$want\"" >&2; exit 1; }
done
! grep -q "panicked at" <<<"$text"
