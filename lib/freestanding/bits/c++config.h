// libstdc++'s configuration, minus the threading support that would pull in pthread.h.
#pragma once
#include_next <bits/c++config.h>
#undef _GLIBCXX_HAS_GTHREADS
#undef _GLIBCXX_HAVE_LINUX_FUTEX
#undef _GLIBCXX_USE_SCHED_YIELD
