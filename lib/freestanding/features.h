// Stand-in for the C library header that libstdc++'s configuration header includes.
// The kernel has no C library; nothing from it is needed by the header-only parts used.
#pragma once
#define __GLIBC_PREREQ(maj, min) 0
