// The start-up scan over the platform's PCI configuration window, and the device holder.
#include "kdriver/kdriver.h"

#include "kplat/memory.h"
#include "kspin/spin.h"
#include "x86_csv/multiboot.h"

namespace kdriver {

namespace {
// Made at the first park and kept for good (a global container would need a destructor).
constinit kspin::SpinNoPreempt<DeviceContainer<BlkDev>*> PARKED_BLOCK{nullptr};

constinit kspin::SpinNoPreempt<DeviceContainer<NetDev>*> PARKED_NET{nullptr};
constinit kspin::SpinNoPreempt<DeviceContainer<VsockDev>*> PARKED_VSOCK{nullptr};

template <class T>
DeviceContainer<T>& parked_block(DeviceContainer<T>*& slot) {
  if (slot == nullptr) slot = new DeviceContainer<T>();
  return *slot;
}
}  // namespace

AllDevices init_drivers() {
  KLOG_INFO("kdriver", "Initialize device drivers...");
  KLOG_INFO("kdriver", "  device model: {}", AllDevices::device_model());
  AllDevices all;
  const auto cam = x86_csv::mem::PCI_ECAM_LAYOUT ? virtio_devices::pci::Cam::Ecam
                                                 : virtio_devices::pci::Cam::MmioCam;
  virtio_devices::pci::PciRoot<Cam> root(Cam(__HwMemory_p2v(x86_csv::mem::PCI_ECAM_BASE), cam));
  // No frame buffer can be larger than the DMA region.
  size_t dma_bytes = 0;
  for (const auto& r : x86_csv::mem::DMA_REGIONS) dma_bytes += r.size;
  probe_bus_devices<VirtIoHalImpl, Cam>(root, all, dma_bytes);
  log_summary(all);
  return all;
}

void park_devices(AllDevices all) {
  parked_block(*PARKED_BLOCK.lock()) = std::move(all.block);
  parked_block(*PARKED_NET.lock()) = std::move(all.net);
  parked_block(*PARKED_VSOCK.lock()) = std::move(all.vsock);
}

lib::Option<BlkDev> take_block_device() {
  auto slot = PARKED_BLOCK.lock();
  return parked_block(*slot).take_one();
}

void return_block_device(BlkDev dev) {
  auto slot = PARKED_BLOCK.lock();
  parked_block(*slot).push(std::move(dev));
}

lib::Option<NetDev> take_net_device() { return parked_block(*PARKED_NET.lock()).take_one(); }

void return_net_device(NetDev dev) { parked_block(*PARKED_NET.lock()).push(std::move(dev)); }

lib::Option<VsockDev> take_vsock_device() { return parked_block(*PARKED_VSOCK.lock()).take_one(); }

void return_vsock_device(VsockDev dev) { parked_block(*PARKED_VSOCK.lock()).push(std::move(dev)); }

}  // namespace kdriver
