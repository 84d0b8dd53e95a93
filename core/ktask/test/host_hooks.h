#pragma once

// Nesting depth of the preemption-disabling guards taken by the code under test.
extern int g_preempt_depth;
