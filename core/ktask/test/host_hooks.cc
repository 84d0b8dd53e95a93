// Preemption control for host tests: a depth counter the tests read.
#include "host_hooks.h"

int g_preempt_depth = 0;

extern "C" void __KernelGuardIf_disable_preempt() { ++g_preempt_depth; }
extern "C" void __KernelGuardIf_enable_preempt() { --g_preempt_depth; }
