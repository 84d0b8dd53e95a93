// Host builds have no Unix-domain socket names: every connection fails, which the requests
// report as Generic, as for a server that is not listening.
#include "tee_kernel/tee_ta_manager.h"

namespace tee_kernel {

namespace {

class UnreachableTransport final : public TaTransport {
 public:
  TeeResult<lib::Box<TaConnection>> connect(lib::StrView) override {
    return lib::Err(TeeError::Generic);
  }
};

constinit UnreachableTransport KERNEL_TRANSPORT;

}  // namespace

TaTransport& ta_transport() { return KERNEL_TRANSPORT; }

}  // namespace tee_kernel
