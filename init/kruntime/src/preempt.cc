// Preemption control before the scheduler exists: with no current task both calls do
// nothing.
extern "C" void __KernelGuardIf_disable_preempt() {}
extern "C" void __KernelGuardIf_enable_preempt() {}
