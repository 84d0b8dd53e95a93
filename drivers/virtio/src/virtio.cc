#include "virtio/virtio.h"

namespace virtio {

DriverError as_driver_error(virtio_devices::Error e) {
  using virtio_devices::Error;
  switch (e) {
    case Error::QueueFull:
    case Error::WrongToken:
    case Error::ConfigSpaceTooSmall:
    case Error::ConfigSpaceMissing:
      return DriverError::BadState;
    case Error::NotReady:
      return DriverError::WouldBlock;
    case Error::AlreadyUsed:
      return DriverError::AlreadyExists;
    case Error::InvalidParam:
      return DriverError::InvalidInput;
    case Error::DmaError:
      return DriverError::NoMemory;
    case Error::IoError:
    case Error::SocketDeviceError:
      return DriverError::Io;
    case Error::Unsupported:
      return DriverError::Unsupported;
  }
  return DriverError::Io;
}

}  // namespace virtio
