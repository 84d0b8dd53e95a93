/* Offsets of the per-CPU block's fields, shared by C++ and the assembly entry code. The
   block is reached through the GS base; kcpu/percpu.h checks every offset against the
   structure. */
#pragma once

#define PERCPU_BLOCK_SIZE 0x180

#define PERCPU_NEXT_DEADLINE 0x000
#define PERCPU_SCOPE_PTR 0x008
#define PERCPU_IDLE_TASK 0x010
#define PERCPU_EXITED_TASKS 0x020
#define PERCPU_WAIT_FOR_EXIT 0x040
#define PERCPU_RUN_QUEUE 0x058
#define PERCPU_TIMER_RUNTIME 0x070
#define PERCPU_TIMER_CALLBACKS 0x090
#define PERCPU_CURRENT_TASK_PTR 0x0a8
#define PERCPU_GDT 0x0b0
#define PERCPU_TSS 0x0f8
#define PERCPU_TSS_RSP0 0x0fc
#define PERCPU_TSS_RSP1 0x104
#define PERCPU_ACTIVE_EXCEPTION_CONTEXT_PTR 0x160
#define PERCPU_KPCB_ID 0x168
#define PERCPU_KPCB_BSP 0x170
#define PERCPU_SELF_PTR 0x178
