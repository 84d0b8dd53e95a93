// Host builds have no kernel file system: the back end works over the store a test puts in
// place (testing::set_ree_fs_store) and answers Generic without one.
#include "tee_kernel/tee_ree_fs.h"

namespace tee_kernel {
ReeFsStore* ree_fs_default_store() { return nullptr; }
}  // namespace tee_kernel

// Host tests: kernel virtual addresses are the physical ones. A handle record can own an
// open storage file, so every host program with handles links the key chain; tests that
// define the hook themselves keep theirs.
extern "C" __attribute__((weak)) size_t __HwMemory_v2p(size_t vaddr) { return vaddr; }
