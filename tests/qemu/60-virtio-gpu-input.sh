# A virtio GPU (640 x 400, so its frame buffer fits the DMA region) and a virtio keyboard:
# start-up hands them to the frame-buffer and input front ends; without a usable GPU the
# kernel says so. The gpu-input scenario draws four coloured quadrants and flushes them, then reads the
# keyboard: the host takes a screendump of the GPU and presses "a" through QMP.
set -euo pipefail
dir=${KEEP_DIR:-$(mktemp -d)}; [ -n "${KEEP_DIR:-}" ] || trap 'rm -rf "$dir"' EXIT
# The keyboard is bound to the GPU's console, so QMP input events for gpu0 reach kbd0.
devices=(-device virtio-gpu-pci,id=gpu0,xres=640,yres=400,addr=0x6
         -device virtio-keyboard-pci,id=kbd0,addr=0x7,display=gpu0)

tools/qemu-run --quiet --timeout 120 --log "$dir/info.log" \
  --expect "registered a new Display device at 00:06.0: \"virtio-gpu\"" \
  --expect "Initialize framebuffer subsystem..." \
  --expect "  use framebuffer device 0: \"virtio-gpu\"" \
  --expect "Initialize input subsystem..." \
  --expect "  registered a new Input input device: QEMU Virtio Keyboard" \
  --expect "Shutting down..." \
  --reject "panicked at" \
  "$BUILD/talvex-info.elf" -- "${devices[@]}"

tools/qemu-run --quiet --timeout 120 --log "$dir/plain.log" \
  --expect "  No framebuffer device found!" \
  --reject "panicked at" \
  "$BUILD/talvex.elf"

# QEMU's default 1280 x 800 display needs 1000 pages, more than the DMA region's 512: the
# GPU is refused before any frame-buffer page is taken, and the kernel runs without one.
tools/qemu-run --quiet --timeout 120 --log "$dir/big.log" \
  --expect "  No framebuffer device found!" \
  --reject "panicked at" \
  "$BUILD/talvex.elf" -- -device virtio-gpu-pci,addr=0x6
grep -a "failed to initialize PCI device at 00:06.0(1af4:1050 .*): InvalidInput" "$dir/big.log" \
  >/dev/null || { echo "the 1280 x 800 GPU was not refused" >&2; exit 1; }

# The scenario, with QMP on a socket; the client waits for the drawn frame.
rm -f "$dir/qmp.sock" "$dir/screen.ppm"
tools/qemu-run --quiet --timeout 180 --log "$dir/scenario.log" \
  --expect "gpu-input: 4 events" \
  --reject "panicked at" \
  "$BUILD/talvex-scenarios.elf" -- -append "scenario=gpu-input" "${devices[@]}" \
  -qmp "unix:$dir/qmp.sock,server=on,wait=off" &
qemu_pid=$!
client=0
python3 tests/qemu/qmp.py "$dir/qmp.sock" "$dir/scenario.log" "gpu-input: frame drawn" \
  "$dir/screen.ppm" gpu0 || client=$?
wait $qemu_pid || { echo "scenario run failed" >&2; tr -d '\0' <"$dir/scenario.log" | tail -20 >&2; exit 1; }
[ $client -eq 0 ] || exit 1
grep -a "fb_flush\|DMA pages in use" "$dir/scenario.log" || true

# Key "a" (code 30) down, a report, up, a report.
grep -a "^input event: " "$dir/scenario.log" >"$dir/events.txt"
printf '%s\n' "input event: type 1 code 30 value 1" "input event: type 0 code 0 value 0" \
  "input event: type 1 code 30 value 0" "input event: type 0 code 0 value 0" >"$dir/want.txt"
diff "$dir/want.txt" "$dir/events.txt" >&2 || { echo "unexpected input events" >&2; exit 1; }

# One pixel in each quadrant: red, green / blue, white.
python3 - "$dir/screen.ppm" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
fields, pos = [], 0
while len(fields) < 4:
    while data[pos:pos + 1].isspace():
        pos += 1
    if data[pos:pos + 1] == b'#':
        pos = data.index(b'\n', pos)
        continue
    end = pos
    while not data[end:end + 1].isspace():
        end += 1
    fields.append(data[pos:end])
    pos = end
magic, w, h, _ = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
pixels = data[pos + 1:]
assert magic == b'P6' and (w, h) == (640, 400), (magic, w, h)
want = {(w // 4, h // 4): (255, 0, 0), (3 * w // 4, h // 4): (0, 255, 0),
        (w // 4, 3 * h // 4): (0, 0, 255), (3 * w // 4, 3 * h // 4): (255, 255, 255)}
for (x, y), rgb in want.items():
    got = tuple(pixels[3 * (y * w + x):3 * (y * w + x) + 3])
    assert got == rgb, f"pixel ({x}, {y}) is {got}, want {rgb}"
PY
