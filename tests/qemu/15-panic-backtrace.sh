# A panicking boot prints a back trace whose frames name the functions, files and lines
# that addr2line finds for the same return addresses in the image.
set -euo pipefail
log=$(mktemp); trap 'rm -f "$log"' EXIT
image="$BUILD/talvex-scenarios.elf"
tools/qemu-run --quiet --timeout 60 --log "$log" "$image" --expect "Backtrace:" \
  -- -append scenario=panic
python3 - "$log" "$image" <<'PY'
import re, subprocess, sys
log, image = sys.argv[1], sys.argv[2]
text = re.sub(r"\x1b\[[0-9;]*m", "", open(log, errors="replace").read())
body = text.split("Backtrace:\n", 1)[1]
items = re.findall(r"^ *(\d+): (.*)\n {12}at (\S+?):(\d+)(?::\d+)? with fp=(0x[0-9a-f]+), ip=(0x[0-9a-f]+)",
                   body, re.M)
assert len(items) >= 6, f"too few frames: {items}"
names = [i[1] for i in items]
for want in ["kruntime::panic_args", "(anonymous namespace)::fail_deep(int)", "main()", "__kplat_main"]:
    assert any(n.startswith(want) for n in names), f"no frame for {want}: {names}"
# The items of one frame are its inlined chain, innermost first, as addr2line -i gives.
frames = {}
for _, name, f, line, fp, ip in items:
    frames.setdefault((fp, ip), []).append((name, f, line))
for (fp, ip), chain in frames.items():
    out = subprocess.run(["addr2line", "-f", "-C", "-i", "-e", image, hex(int(ip, 16) - 1)],
                         capture_output=True, text=True, check=True).stdout.split("\n")
    want = [(out[k], *out[k + 1].split(" ")[0].rsplit(":", 1)) for k in range(0, len(out) - 1, 2)]
    got = [(n, f, l) for n, f, l in chain]
    assert len(got) == len(want), f"{ip}: {got} vs addr2line {want}"
    for (gn, gf, gl), (wn, wf, wl) in zip(got, want):
        assert gn == wn and gl == wl and wf.endswith(gf), f"{ip}: {gn} {gf}:{gl} vs {wn} {wf}:{wl}"
print(f"{len(items)} frames agree with addr2line")
PY
