// Self-tests of the boot path.
#include <cstdint>

#include "kplat/memory.h"
#include "unittest/unittest.h"
#include "x86_csv/x86_csv.h"

#define UNITTEST_MODULE "x86_csv::boot"

extern "C" char boot_pml4[];
extern "C" uint64_t boot_entry_cr3;

// Whatever loader started the kernel (Multiboot or UEFI), start-up runs on the image's
// own boot tables: the loader's lie in memory the kernel hands out.
UNITTEST(test_entry_runs_on_the_image_boot_tables) {
  const uint64_t frame = boot_entry_cr3 & 0x000ffffffffff000ull & ~x86_csv::cbit_mask();
  UT_ASSERT_EQ(frame, kplat::memory::v2p(memaddr::VirtAddr::from_ptr(boot_pml4)).raw());
  return unittest::TestResult::Ok;
}
