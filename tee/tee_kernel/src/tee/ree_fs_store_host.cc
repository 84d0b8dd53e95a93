// Host builds have no kernel file system: the back end works over the store a test puts in
// place (testing::set_ree_fs_store) and answers Generic without one.
#include "tee_kernel/tee_ree_fs.h"

namespace tee_kernel {
ReeFsStore* ree_fs_default_store() { return nullptr; }
}  // namespace tee_kernel
