// The system-wide shared-memory registry.
#include "kcore/shm.h"
#include "kspin/lock_rank.h"

namespace kcore::shm {

namespace {
[[clang::no_destroy]] constinit ksync::Mutex<ShmManager> SHM_MANAGER(
    ksync::raw_init, ksync::MutexRank{kspin::rank::SYSV_REGISTRY});
}  // namespace

ksync::Mutex<ShmManager>& shm_manager() { return SHM_MANAGER; }

}  // namespace kcore::shm
