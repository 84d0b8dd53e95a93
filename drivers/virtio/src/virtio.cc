/*
 * Translates the device library's errors into the DriverError codes that the adapters return. The
 * socket overload looks at the finer socket code only for SocketDeviceError and passes other kinds
 * to the plain overload, so a shared kind maps the same way in both.
 */
#include "virtio/virtio.h"

#include "virtio/vsock.h"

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
  // Reached only by a value outside the listed cases. With no default label, compilers can warn
  // when a new enumerator is left unmapped.
  return DriverError::Io;
}

DriverError as_driver_error(const virtio_devices::SockError& e) {
  using virtio_devices::SocketError;
  // e.socket counts only for SocketDeviceError: a kind of NotReady gives WouldBlock whatever
  // e.socket holds.
  if (e.kind != virtio_devices::Error::SocketDeviceError) return as_driver_error(e.kind);
  switch (e.socket) {
    case SocketError::ConnectionExists:
      return DriverError::AlreadyExists;
    case SocketError::NotConnected:
    case SocketError::RecycledWrongBuffer:
      return DriverError::BadState;
    case SocketError::PeerSocketShutdown:
    case SocketError::UnexpectedDataInPacket:
      return DriverError::Io;
    case SocketError::InsufficientBufferSpaceInPeer:
      // Same code as NotReady above: the peer lacks room for now.
      return DriverError::WouldBlock;
    case SocketError::BufferTooShort:
    case SocketError::OutputBufferTooShort:
    case SocketError::BufferTooLong:
    case SocketError::UnknownOperation:
    case SocketError::InvalidOperation:
    case SocketError::InvalidNumber:
      return DriverError::InvalidInput;
  }
  return DriverError::Io;
}

}  // namespace virtio
