# Secure storage under `make run` and `make run-uefi`: their QEMU command lines, as make
# prints them (nothing of the recipes is run), pass the build tree's development sealing
# key; booted so (with a key the Makefile's rule made in a private tree), the shipped example
# TA (/opt/ta/ta_example, docs/TA.md's) typed at the shell stores its object, reads it back
# and signs, as the guide says it prints. The key is made once: asking make for it again
# keeps it.
set -euo pipefail
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
fail() { echo "79-make-run-storage: $*" >&2; exit 1; }
greeting="Enter 'help' for a list of built-in commands."

# The Makefile's own rule makes the key, here in a private tree (checks write nothing into
# the build tree): 32 bytes, kept when asked for again.
key=$dir/dev-sealing-key
make -s --no-print-directory BUILD="$dir" "$key"
[ "$(stat -c %s "$key")" -eq 32 ] || fail "the development key is not 32 bytes"
sum=$(sha256sum <"$key")
make -s --no-print-directory BUILD="$dir" "$key"
[ "$(sha256sum <"$key")" = "$sum" ] || fail "the development key was made again"

for target in run run-uefi; do
  qemu_line() { make -n -s --no-print-directory BUILD="$BUILD" "$@" "$target" |
                grep -E '^tools/qemu-run ' | tail -1; }
  case " $(qemu_line) " in
    *" --sealing-key $BUILD/dev-sealing-key "*) ;;
    *) fail "make $target does not pass the build tree's key: $(qemu_line)" ;;
  esac
  line=$(qemu_line DEV_SEALING_KEY="$key")
  [ -n "$line" ] || fail "make -n $target prints no qemu-run line"
  read -ra words <<<"$line"
  # The same options, judged here instead of on a terminal.
  opts=()
  for w in "${words[@]:1}"; do [ "$w" = --interactive ] || opts+=("$w"); done
  tools/qemu-run --quiet --timeout 300 --log "$dir/$target.log" \
    --input $'/opt/ta/ta_example\nexit\n' --input-after "$greeting" \
    --expect "stored and read back 19 bytes: hello, secure world" \
    --expect "signature verifies: yes" --expect "changed digest: 0xffff3072" \
    --reject "failed: 0x" --reject "panicked at" "${opts[@]}" ||
    fail "$target: the example TA did not store its object"
  echo "79-make-run-storage: $target: the example TA stored, read back and signed"
done
