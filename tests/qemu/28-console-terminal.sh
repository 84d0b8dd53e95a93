# The console as a terminal: a canonical read of the console's line discipline while the
# serial input receives "ab", DEL, "c", CR. The reader gets "ac\n"; the serial output shows
# the echo: "a", "b", the erase "\b \b" (each backspace of which the platform's serial line
# sends as backspace, blank, backspace), "c" and the line end.
set -euo pipefail
log=$(mktemp); trap 'rm -f "$log"' EXIT
# The text is typed once the reader waits: on a loaded host the guest may still be starting
# at 2 s, and bytes typed before the serial port is set up are lost.
tools/qemu-run --allow-timeout --input $'ab\x7fc\r' --input-after "console reader waiting" \
  --log "$log" "$BUILD/talvex-scenarios.elf" -- -append scenario=console-read
# Lines are judged without colour codes: a warning above ends with one on the next line.
sed -i 's/\x1b\[[0-9;]*m//g' "$log"
grep -qx "console reader waiting" "$log"
grep -qx "console read 3 bytes: 61 63 0a" "$log"
grep -aq $'^ab\b \b.*c$' "$log"
! grep -q "panicked at" "$log"
