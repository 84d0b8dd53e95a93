// nostdlib
/* The process calls' self-test program run by the shell as an ordinary child; on the host
   with "linux", which skips the checks where this kernel differs on purpose. */
#include "../../../api/kapi/selftest/proc_fixture.c"
