// The start-up scan over the platform's PCI configuration window, and the device holder.
#include "kdriver/kdriver.h"

#include "kplat/memory.h"
#include "kspin/spin.h"
#include "x86_csv/multiboot.h"

namespace kdriver {

namespace {
// Made at the first park and kept for good (a global container would need a destructor).
constinit kspin::SpinNoPreempt<DeviceContainer<BlkDev>*> PARKED_BLOCK{nullptr};

DeviceContainer<BlkDev>& parked_block(DeviceContainer<BlkDev>*& slot) {
  if (slot == nullptr) slot = new DeviceContainer<BlkDev>();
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
  probe_bus_devices<VirtIoHalImpl, Cam>(root, all);
  log_summary(all);
  return all;
}

void park_devices(AllDevices all) {
  auto slot = PARKED_BLOCK.lock();
  parked_block(*slot) = std::move(all.block);
}

lib::Option<BlkDev> take_block_device() {
  auto slot = PARKED_BLOCK.lock();
  return parked_block(*slot).take_one();
}

void return_block_device(BlkDev dev) {
  auto slot = PARKED_BLOCK.lock();
  parked_block(*slot).push(std::move(dev));
}

}  // namespace kdriver
