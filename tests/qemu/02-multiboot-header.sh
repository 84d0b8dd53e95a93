# Both images carry a Multiboot-1 header that a Multiboot loader accepts.
set -euo pipefail
grub-file --is-x86-multiboot "$BUILD/talvex.elf"
grub-file --is-x86-multiboot "$BUILD/talvex-selftest.elf"
