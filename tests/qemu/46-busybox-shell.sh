# The production start-up on the standard root image (Debian's static busybox as /bin/sh),
# at log level info, driven as `make run` is used: `tools/qemu-run --interactive` on a
# pseudo-terminal that is its controlling terminal. The start-up script's welcome line,
# env's output, the apk line and a login shell's prompt; typed commands run (arithmetic,
# /proc/interrupts growing over a second); Ctrl-C and Ctrl-\ typed on the terminal reach the
# guest (a sleep ends with status 130 and 131) instead of ending QEMU, which still runs until
# `exit 3` ends the init process and the machine powers off; the volume is clean afterwards.
# The guest has eth0 on QEMU's user network, and HOSTFWD makes a guest port reachable.
set -euo pipefail
dir=${KEEP_DIR:-$(mktemp -d)}; [ -n "${KEEP_DIR:-}" ] || trap 'rm -rf "$dir"' EXIT
cp --sparse=always "$BUILD/root.img" "$dir/disk.img"

rc=0
python3 - "$dir" "$BUILD/talvex-info.elf" <<'PY' || rc=$?
import fcntl, os, re, socket, subprocess, sys, termios, time
d, image = sys.argv[1], sys.argv[2]
# The terminal: a new session whose controlling terminal is the pseudo-terminal, so the
# terminal's signal keys would reach QEMU were they not left to the guest.
master, slave = os.openpty()
def own_terminal():
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)
# `make run` gives the guest a network card on QEMU's user network; HOSTFWD forwards a free
# host port to the guest's port 7777.
probe = socket.socket()
probe.bind(("127.0.0.1", 0))
fwd_port = probe.getsockname()[1]
probe.close()
env = dict(os.environ, HOSTFWD=f"tcp:127.0.0.1:{fwd_port}-:7777")
p = subprocess.Popen(["tools/qemu-run", "--interactive", "--disk", d + "/disk.img", image],
                     stdin=slave, stdout=slave, stderr=slave, preexec_fn=own_terminal, env=env)
os.close(slave)
os.set_blocking(master, False)
out = b""
log = open(d + "/console.log", "wb")

def pump():
    global out
    try:
        chunk = os.read(master, 65536)
    except (BlockingIOError, OSError):
        chunk = None
    if chunk:
        # The terminal adds a carriage return to the serial line's CR LF: matched without.
        out += chunk.replace(b"\r", b"")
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
    os.write(master, text.encode())

E = b"\x1b"
# The prompt; busybox's line editing then asks the terminal for the cursor position.
PROMPT = rb"# (\x1b\[6n)?$"
wait_for(re.escape(b'use NIC 0: "virtio-net"'))
wait_for(rb"ip: +10\.0\.2\.15/24")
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
# It grows, and never past the tick rate; a loaded host delivers fewer ticks, so there is no
# lower bound (the self-tests check the rate and that the counter counts every tick).
if len(nums) < 2 or not 0 < nums[-1] - nums[0] <= 150:
    sys.exit(f"/proc/interrupts over one second: {nums}")
pos = wait_for(PROMPT, m_end)

# The shell names the signal that ended the job (nothing for SIGINT); no core file is
# written, so it never adds "(core dumped)".
for key, status, said in [("\x03", 130, b""), ("\x1c", 131, b"Quit")]:
    send("sleep 100\r")
    time.sleep(2)
    start = len(out)
    send(key)
    pos = wait_for(PROMPT, pos, limit=10)
    if said not in out[start:pos] or b"core dumped" in out[start:pos]:
        sys.exit(f"after the key {key!r}: {out[start:pos]!r}")
    send("echo status $?\r")
    pos = wait_for(rb"\nstatus %d\r?\n" % status, pos, limit=10)
    pos = wait_for(PROMPT, pos)
    if p.poll() is not None:
        sys.exit(f"QEMU ended after the key {key!r}")

# A guest port reached from the host through the forwarded one.
send("echo from-the-guest | nc -l -p 7777\r")
got = b""
end = time.time() + 30
while b"from-the-guest" not in got and time.time() < end:
    pump()
    try:
        with socket.create_connection(("127.0.0.1", fwd_port), timeout=5) as c:
            c.settimeout(5)
            while b"from-the-guest" not in got:
                chunk = c.recv(100)
                if not chunk:
                    break
                got += chunk
    except OSError:
        time.sleep(0.5)
if b"from-the-guest" not in got:
    sys.exit(f"nothing from the guest's port 7777 through host port {fwd_port}: {got!r}")
pos = wait_for(PROMPT, pos)

send("exit 3\r")
wait_for(rb"Init process exited with code: 3", pos)
wait_for(rb"Shutting down\.\.\.", pos)
end = time.time() + 60
while p.poll() is None and time.time() < end:
    pump()
    time.sleep(0.05)
if p.poll() is None or p.returncode != 0:
    sys.exit("qemu-run failed")
PY
[ $rc -eq 0 ] || exit 1
if ! /usr/sbin/e2fsck -fn "$dir/disk.img" >"$dir/fsck.txt" 2>&1; then
  cat "$dir/fsck.txt" >&2; echo "e2fsck after the shell's exit" >&2; exit 1
fi
