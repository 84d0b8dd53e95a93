# The lock validator of self-test builds catches a planted re-entry of a spin lock and a
# planted lock order inversion of two ranked mutexes and a user-memory copy planted under a
# page-cache lock, each reported with both places.
set -euo pipefail
tools/qemu-run --quiet --timeout 60 "$BUILD/talvex-scenarios.elf" \
  --expect "taking a spin lock twice" \
  --expect "lock validator: lock re-entered (lock 0x" \
  --expect "  taken at sync/kspin/test/lock_reentry_main.cc:17:" \
  --expect "  held since sync/kspin/test/lock_reentry_main.cc:16:" \
  --reject "the re-entry went unnoticed" -- -append scenario=lock-reentry
tools/qemu-run --quiet --timeout 60 "$BUILD/talvex-scenarios.elf" \
  --expect "taking mutexes against their order" \
  --expect "lock validator: lock order inversion (lock 0x" \
  --expect "  taken at core/ksync/test/lock_order_main.cc:21:" \
  --expect "  held since core/ksync/test/lock_order_main.cc:20:" \
  --reject "the inversion went unnoticed" -- -append scenario=lock-order
tools/qemu-run --quiet --timeout 60 "$BUILD/talvex-scenarios.elf" \
  --expect "copying user memory under a page-cache lock" \
  --expect "lock validator: user-memory copy under a lock page faults take (lock 0x" \
  --expect "  copied at 0x" \
  --expect "  held since api/kcore/test/user_copy_lock_main.cc:25:" \
  --reject "the copy went unnoticed" -- -append scenario=user-copy-lock
