// Preemption control for host tests of code that takes the kernel's mutex: nothing to
// switch off.
extern "C" void __KernelGuardIf_disable_preempt() {}
extern "C" void __KernelGuardIf_enable_preempt() {}
