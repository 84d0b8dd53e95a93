// The kernel's input devices.
#include "inputdev/inputdev.h"

namespace inputdev {

constinit Devices DEVICES;

void init_input(kdriver::DeviceContainer<kdriver::InputDev> devs) { DEVICES.init(std::move(devs)); }
lib::Vec<kdriver::InputDev> input_take_all() { return DEVICES.take_all(); }

}  // namespace inputdev
