// Text forms of the virtio GPU records.
#include "virtio_devices/gpu.h"

namespace virtio_devices {

// Turns GPU command codes and control headers into debug text. The header form casts its raw
// hdr_type to GpuCommand and prints it as a command, so a known code shows by name and any other
// as a number.
lib::fmt::Result fmt_debug(const GpuCommand& c, lib::fmt::Formatter& f) {
  switch (c) {
    case GpuCommand::GetDisplayInfo:
      return f.write_str("GetDisplayInfo");
    case GpuCommand::ResourceCreate2d:
      return f.write_str("ResourceCreate2d");
    case GpuCommand::ResourceUnref:
      return f.write_str("ResourceUnref");
    case GpuCommand::SetScanout:
      return f.write_str("SetScanout");
    case GpuCommand::ResourceFlush:
      return f.write_str("ResourceFlush");
    case GpuCommand::TransferToHost2d:
      return f.write_str("TransferToHost2d");
    case GpuCommand::ResourceAttachBacking:
      return f.write_str("ResourceAttachBacking");
    case GpuCommand::ResourceDetachBacking:
      return f.write_str("ResourceDetachBacking");
    case GpuCommand::OkNodata:
      return f.write_str("OkNodata");
    case GpuCommand::OkDisplayInfo:
      return f.write_str("OkDisplayInfo");
  }
  // Reached for a value that matches no case, which the cast from a raw hdr_type can produce:
  // 0x42, if unnamed, prints as Command(0x42).
  return f.write_fmt("Command({:#x})", uint32_t(c));
}

lib::fmt::Result CtrlHeader::fmt_debug(lib::fmt::Formatter& f) const {
  // Doubled braces in the format print as single literal ones.
  return f.write_fmt(
      "CtrlHeader {{ hdr_type: {:?}, flags: {}, fence_id: {}, ctx_id: {}, _padding: {} }}",
      GpuCommand(hdr_type), flags, fence_id, ctx_id, _padding);
}

}  // namespace virtio_devices
