# Debian's stress-ng (tools/stressbench's pthread-killed row): four rounds of a 20 s pthread
# run whose stress-ng parent gets SIGKILL after 4 s, as `timeout -s KILL` does. The stressor
# set PR_SET_PDEATHSIG(SIGALRM) and polls rt_sigpending with SIGALRM blocked, so the
# parent's end must reach it and its 1,024 threads must be gone within 5 s of the kill in
# every round (Linux 6.1: 0.45 s under icount, 1.1-4.5 s without), and MemFree 5 s after
# the last round within 32 MiB of before the first (four stressors that lived on held about
# 150 MiB; the first run's page cache is in the figure). The machine's clock counts the
# instructions it ran (-icount shift=0), so a loaded host adds nothing to the times.
set -euo pipefail
BUILD=${BUILD:-build}
out=$(tools/stressbench pthread-killed -- -icount shift=0)
line=$(echo "$out" | grep -a '^BENCH pthread_killed ' || true)
echo "${line:-78-stress-ng-killed: no row}"
read -r gone mib < <(echo "$line" |
  sed -nE 's/.*gone in ([0-9.]+) s .*MemFree ([-+0-9.]+) MiB.*/\1 \2/p') || true
if [ -z "${gone:-}" ] || ! awk -v g="$gone" -v m="$mib" 'BEGIN { exit !(g <= 5 && m >= -32) }'; then
  echo "78-stress-ng-killed: FAIL (the stressor must be gone within 5 s, MemFree within 32 MiB)" >&2
  echo "$out" >&2
  exit 1
fi
