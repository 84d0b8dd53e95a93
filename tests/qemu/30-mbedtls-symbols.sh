# The kernel's Mbed TLS (with SM3/SM4 and its port) needs nothing from outside but the C
# memory and string functions, the heap, snprintf and the kernel mutex (and the panic path
# its inline code may reach): no hosted C library, no compiler runtime (128-bit division).
set -euo pipefail
objs=$(find "$BUILD/kernel/tee/mbedtls" "$BUILD/kernel/tee/sm-crypto" -name '*.obj' \
       -path '*CMakeFiles/*' ! -path '*_selftest.dir*')
[ -n "$objs" ]
defined=$(llvm-nm-14 --defined-only $objs | awk 'NF == 3 {print $3}' | sort -u)
undefined=$(llvm-nm-14 -u $objs | awk 'NF == 2 {print $2}' | sort -u)
outside=$(comm -23 <(echo "$undefined") <(echo "$defined"))
allowed='^(mem(cpy|move|set|cmp)|str(len|cmp)|snprintf|calloc|free|_ZN5ksync8RawMutex(4lockE(v|N3lib14SourceLocationE)|6unlockEv)|_ZN3lib9panic_str.*)$'
bad=$(echo "$outside" | grep -Ev "$allowed" || true)
if [ -n "$bad" ]; then
  echo "mbedtls: unexpected undefined symbols:" $bad >&2
  exit 1
fi
echo "mbedtls: undefined symbols:" $outside
