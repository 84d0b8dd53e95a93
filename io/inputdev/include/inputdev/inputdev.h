// The input front end: start-up hands it the input devices found (`init_input`); the input
// event device files collect them once (`input_take_all`) and drive them from then on.
//
//   lib::Vec<kdriver::InputDev> devs = inputdev::input_take_all();   // in probe order
//
// `input_take_all` before `init_input` stops the kernel.
#pragma once

#include <utility>

#include "input/input.h"
#include "kdriver/kdriver.h"
#include "klogger/klogger.h"
#include "ksync/mutex.h"
#include "lib/once.h"
#include "lib/panic.h"
#include "lib/vec.h"

namespace inputdev {

inline constexpr const char* kTarget = "inputdev";

// A once-filled cell holding the input adapters until they are taken. The vector lives on
// the heap for the kernel's life, so the cell stays trivially destructible.
template <input::InputDriverOps Dev>
class InputDevices {
 public:
  constexpr InputDevices() = default;

  // Takes every device of `devs`, the one found last first (as the log lists them), and
  // keeps them in probe order.
  void init(kdriver::DeviceContainer<Dev> devs) {
    KLOG_INFO(kTarget, "Initialize input subsystem...");
    lib::Vec<Dev> taken;
    while (auto dev = devs.take_one()) {
      KLOG_INFO(kTarget, "  registered a new {:?} input device: {}", driver_base::DeviceKind::Input,
                dev->name());
      taken.push(std::move(*dev));
    }
    lib::Vec<Dev> list;
    while (auto dev = taken.pop()) list.push(std::move(*dev));
    bool fresh = false;
    cell_.call_once([&] {
      fresh = true;
      return new ksync::Mutex<lib::Vec<Dev>>(std::move(list));
    });
    if (!fresh) LIB_PANIC("Already initialized");
  }

  // Every device held, in probe order; later calls get an empty vector.
  lib::Vec<Dev> take_all() {
    auto cell = cell_.get();
    if (cell.is_none()) LIB_PANIC("input DEVICES is not initialized");
    ksync::MutexLock<lib::Vec<Dev>> g(**cell);
    lib::Vec<Dev> out = std::move(*g);
    *g = lib::Vec<Dev>();
    return out;
  }

 private:
  lib::Once<ksync::Mutex<lib::Vec<Dev>>*> cell_;
};

// The kernel's input devices and the two operations (kernel only).
using Devices = InputDevices<kdriver::InputDev>;
extern constinit Devices DEVICES;

void init_input(kdriver::DeviceContainer<kdriver::InputDev> devs);
lib::Vec<kdriver::InputDev> input_take_all();

}  // namespace inputdev
