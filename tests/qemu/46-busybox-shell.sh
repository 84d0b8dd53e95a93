# The production start-up on the standard root image (Debian's static busybox as /bin/sh),
# at log level info: the start-up script's welcome line, env's output, the apk line and a
# login shell's prompt; typed commands run (arithmetic, /proc/interrupts growing over a
# second, Ctrl-C ending a sleep), and `exit 3` ends the init process, which powers the
# machine off; the volume is clean afterwards.
set -euo pipefail
dir=${KEEP_DIR:-$(mktemp -d)}; [ -n "${KEEP_DIR:-}" ] || trap 'rm -rf "$dir"' EXIT
cp --sparse=always "$BUILD/root.img" "$dir/disk.img"

rc=0
python3 - "$dir" "$BUILD/talvex-info.elf" <<'PY' || rc=$?
import os, re, subprocess, sys, time
d, image = sys.argv[1], sys.argv[2]
p = subprocess.Popen(["tools/qemu-run", "--interactive", "--disk", d + "/disk.img", image],
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
os.set_blocking(p.stdout.fileno(), False)
out = b""
log = open(d + "/console.log", "wb")

def pump():
    global out
    try:
        chunk = p.stdout.read()
    except BlockingIOError:
        chunk = None
    if chunk:
        out += chunk
        log.write(chunk)
        log.flush()

def wait_for(pattern, after=0, limit=60):
    end = time.time() + limit
    while time.time() < end:
        pump()
        m = re.search(pattern, out[after:])
        if m:
            return after + m.end()
        if p.poll() is not None:
            pump()
            m = re.search(pattern, out[after:])
            if m:
                return after + m.end()
            break
        time.sleep(0.05)
    p.kill()
    sys.exit(f"no {pattern!r} within {limit} s; console:\n{out[-2000:].decode(errors='replace')}")

def send(text):
    p.stdin.write(text.encode())
    p.stdin.flush()

E = b"\x1b"
# The prompt; busybox's line editing then asks the terminal for the cursor position.
PROMPT = rb"# (\x1b\[6n)?$"
pos = wait_for(re.escape(b"Welcome to " + E + b"[96m" + E + b"[1mVelmor X" + E + b"[0m!"))
for line in [b"SHLVL=1", b"HOME=/root", b"PATH=/sbin:/usr/sbin:/bin:/usr/bin", b"PWD=/", b"TERM=linux"]:
    wait_for(re.escape(line) + b"\r?\n", pos)
pos = wait_for(re.escape(b"Use " + E + b"[1m" + E + b"[3mapk" + E + b"[0m to install packages."), pos)
pos = wait_for(re.escape(b"BusyBox v1.35.0 (Debian 1:1.35.0-4+deb12u1+b1) built-in shell (ash)"), pos)
pos = wait_for(PROMPT, pos)

send("echo $((6*7))\r")
pos = wait_for(rb"\n42\r?\n", pos)
pos = wait_for(PROMPT, pos)

send("a=$(cat /proc/interrupts); sleep 1; b=$(cat /proc/interrupts); echo ticks $a $b\r")
# Kernel log lines may share the console: the answer is the line "ticks 0: N 0: M".
m_end = wait_for(rb"ticks 0:[^\r\n]*\r?\n", pos)
nums = [int(x) for x in re.findall(rb"\b0: *(\d+)", b"0:" + out[pos:m_end].split(b"ticks 0:", 1)[1])]
if len(nums) < 2 or not 80 <= nums[-1] - nums[0] <= 150:
    sys.exit(f"/proc/interrupts over one second: {nums}")
pos = wait_for(PROMPT, m_end)

send("sleep 100\r")
time.sleep(2)
send("\x03")
pos = wait_for(PROMPT, pos, limit=10)

send("exit 3\r")
wait_for(rb"Init process exited with code: 3", pos)
wait_for(rb"Shutting down\.\.\.", pos)
if p.wait(timeout=60) != 0:
    sys.exit("qemu-run failed")
PY
[ $rc -eq 0 ] || exit 1
if ! /usr/sbin/e2fsck -fn "$dir/disk.img" >"$dir/fsck.txt" 2>&1; then
  cat "$dir/fsck.txt" >&2; echo "e2fsck after the shell's exit" >&2; exit 1
fi
