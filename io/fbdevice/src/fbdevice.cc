// The kernel's frame buffer.
#include "fbdevice/fbdevice.h"

namespace fbdevice {

// Constant initialisation leaves the cell empty from load time, so `fb_available` answers false
// until `fb_init` fills it.
constinit PrimaryFb PRIMARY_FB;

void fb_init(kdriver::DeviceContainer<kdriver::GpuDev> devs) { PRIMARY_FB.init(std::move(devs)); }
bool fb_available() { return PRIMARY_FB.available(); }
DisplayInfo fb_info() { return PRIMARY_FB.info(); }
bool fb_flush() { return PRIMARY_FB.flush(); }

}  // namespace fbdevice
