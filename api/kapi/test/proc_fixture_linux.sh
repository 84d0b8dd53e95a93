# The process calls' self-test program run on Linux itself: the expectations the kernel is
# held to are Linux's, apart from the deliberate differences the program skips when told
# "linux". execve's scenario needs /opt/proc and stays with the kernel.
set -euo pipefail
src=$1 out=$2
gcc -nostdlib -O1 -ffreestanding -fno-builtin -fno-stack-protector \
  -fno-asynchronous-unwind-tables -fcf-protection=none -Wl,-z,noexecstack -static -no-pie \
  -w -o "$out" "$src"
status=0
for scenario in fork stop eintr threads ids; do
  if ! timeout 20 "$out" "$scenario" linux; then
    echo "ptest $scenario failed on Linux" >&2
    status=1
  fi
done
exit $status
