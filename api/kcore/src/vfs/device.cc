/*
 * Adapts a DeviceOps object to a file system node. The constructors record the device number in
 * the node's metadata, and polling is passed on to the ops when they support it.
 */
#include "kcore/vfs/device.h"

namespace kcore::vfs {

lib::Arc<Device> Device::new_(lib::Arc<SimpleFs> fs, NodeType node_type, DeviceId id,
                              lib::Arc<DeviceOps> ops) {
  auto d = lib::Arc<Device>::make(std::move(fs), node_type, std::move(ops));
  d->set_device_id(id);
  return d;
}

KResult<lib::Arc<Device>> Device::try_new(lib::Arc<SimpleFs> fs, NodeType node_type, DeviceId id,
                                          lib::Arc<DeviceOps> ops) {
  auto d = TRY(try_make_node<Device>(fs, node_type, std::move(ops)));
  d->set_device_id(id);
  return d;
}

kpoll::IoEvents Device::poll() {
  if (kpoll::Pollable* p = ops_->as_pollable()) return p->poll();
  // Ops with no pollable side count as ready for both directions, so register_waker has nothing to
  // register for them.
  return kpoll::IoEvents::IN | kpoll::IoEvents::OUT;
}

void Device::register_waker(ktask::Context& cx, kpoll::IoEvents events) {
  if (kpoll::Pollable* p = ops_->as_pollable()) p->register_waker(cx, events);
}

KResult<void> Device::set_len(uint64_t) {
  // The requested length is ignored. An empty write at offset 0 only probes whether the device
  // takes writes, and any error becomes BadFileDescriptor.
  if (ops_->write_at(lib::Slice<const uint8_t>(), 0).is_err())
    return lib::Err(KErrorKind::BadFileDescriptor);
  return lib::Ok();
}

}  // namespace kcore::vfs
