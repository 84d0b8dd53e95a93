# /dev/fb0 and /dev/input/event0 over a virtio GPU (640 x 400) and keyboard: the scenario
# devfs-gpu-input reads FBIOGET_VSCREENINFO (32 bits per pixel), writes four coloured
# quadrants through /dev/fb0, which the refresh task puts on the screen; the host takes a
# screendump and presses "a" through QMP, which /dev/input/event0 delivers as type 1, code
# 30, value 1 and then 0.
set -euo pipefail
dir=${KEEP_DIR:-$(mktemp -d)}; [ -n "${KEEP_DIR:-}" ] || trap 'rm -rf "$dir"' EXIT
devices=(-device virtio-gpu-pci,id=gpu0,xres=640,yres=400,addr=0x6
         -device virtio-keyboard-pci,id=kbd0,addr=0x7,display=gpu0)

rm -f "$dir/qmp.sock" "$dir/screen.ppm"
tools/qemu-run --quiet --timeout 180 --log "$dir/scenario.log" \
  --expect "fb0: 640x400, 32 bits per pixel" \
  --expect "devfs-gpu-input: 4 events" \
  --reject "panicked at" \
  "$BUILD/talvex-scenarios.elf" -- -append "scenario=devfs-gpu-input" "${devices[@]}" \
  -qmp "unix:$dir/qmp.sock,server=on,wait=off" &
qemu_pid=$!
client=0
python3 tests/qemu/qmp.py "$dir/qmp.sock" "$dir/scenario.log" "devfs-gpu-input: frame drawn" \
  "$dir/screen.ppm" gpu0 || client=$?
wait $qemu_pid || { echo "scenario run failed" >&2; tr -d '\0' <"$dir/scenario.log" | tail -20 >&2; exit 1; }
[ $client -eq 0 ] || exit 1

grep -a "^input event: " "$dir/scenario.log" >"$dir/events.txt"
printf '%s\n' "input event: type 1 code 30 value 1" "input event: type 0 code 0 value 0" \
  "input event: type 1 code 30 value 0" "input event: type 0 code 0 value 0" >"$dir/want.txt"
diff "$dir/want.txt" "$dir/events.txt" >&2 || { echo "unexpected input events" >&2; exit 1; }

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
magic, w, h = fields[0], int(fields[1]), int(fields[2])
pixels = data[pos + 1:]
assert magic == b'P6' and (w, h) == (640, 400), (magic, w, h)
want = {(w // 4, h // 4): (255, 0, 0), (3 * w // 4, h // 4): (0, 255, 0),
        (w // 4, 3 * h // 4): (0, 0, 255), (3 * w // 4, 3 * h // 4): (255, 255, 255)}
for (x, y), rgb in want.items():
    got = tuple(pixels[3 * (y * w + x):3 * (y * w + x) + 3])
    assert got == rgb, f"pixel ({x}, {y}) is {got}, want {rgb}"
PY
