// The kernel's device model: the start-up scan over the platform's configuration window
// and the holder where start-up parks the devices until their consumers exist.
#pragma once

#include "kdriver/devices.h"
#include "kdriver/hal.h"
#include "virtio_devices/pci.h"

namespace kdriver {

using Cam = virtio_devices::pci::MmioCam;
using AllDevices = AllDevicesOf<VirtIoHalImpl, Cam>;
using BlkDev = BlkDevOf<VirtIoHalImpl, Cam>;
using NetDev = NetDevOf<VirtIoHalImpl, Cam>;
using VsockDev = VsockDevOf<VirtIoHalImpl, Cam>;
using GpuDev = GpuDevOf<VirtIoHalImpl, Cam>;
using InputDev = InputDevOf<VirtIoHalImpl, Cam>;

// Start-up step 16: scans PCI once and returns every device brought up.
AllDevices init_drivers();

// Start-up step 17 until the consumers exist: the block, network and vsock containers wait
// here (the display and input ones go to their front ends).
void park_devices(AllDevices all);
// The block device found last, if any is still parked.
lib::Option<BlkDev> take_block_device();
// Puts a block device back (a self-test that borrowed it).
void return_block_device(BlkDev dev);
// The same for the network cards and the vsock devices.
lib::Option<NetDev> take_net_device();
void return_net_device(NetDev dev);
lib::Option<VsockDev> take_vsock_device();
void return_vsock_device(VsockDev dev);

}  // namespace kdriver
