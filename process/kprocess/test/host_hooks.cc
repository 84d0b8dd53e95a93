// Preemption control for host tests: nothing to switch off.
extern "C" void __KernelGuardIf_disable_preempt() {}
extern "C" void __KernelGuardIf_enable_preempt() {}
