// Debug forms of the records, for debug log lines only.
#include "lib/fmt.h"

#include "tee_raw_sys/tee_api_types.h"
#include "tee_raw_sys/utee_types.h"

namespace tee_raw_sys {

// The eight trailing bytes are passed as a slice with an explicit length, so they form one field
// beside the three integers.
lib::fmt::Result TEE_UUID::fmt_debug(lib::fmt::Formatter& f) const {
  return f.debug_struct("TEE_UUID")
      .field("timeLow", timeLow)
      .field("timeMid", timeMid)
      .field("timeHiAndVersion", timeHiAndVersion)
      .field("clockSeqAndNode", lib::Slice<const uint8_t>(clockSeqAndNode, 8))
      .finish();
}

lib::fmt::Result TEE_ObjectInfo::fmt_debug(lib::fmt::Formatter& f) const {
  // Doubled braces print as single literal ones. The width of 10 in {:#010x} counts the 0x prefix,
  // so 128 prints as 0x00000080. It is a minimum: a size_t field above 32 bits prints more digits
  // and is not cut.
  return f.write_fmt(
      "TEE_ObjectInfo{{objectId: {:#010x}, objectType: {:#010x}, objectSize: {:#010x}, "
      "maxObjectSize: {:#010x}, objectUsage: {:#010x}, dataSize: {:#010x}, dataPosition: "
      "{:#010x}, handleFlags: {:#010x}}}",
      objectId, objectType, objectSize, maxObjectSize, objectUsage, dataSize, dataPosition,
      handleFlags);
}

lib::fmt::Result TEE_Attribute::fmt_debug(lib::fmt::Formatter& f) const {
  // Bit 29 of the id decides which union member holds the data, so it is tested before content is
  // read.
  if (is_value())
    return f.write_fmt(
        "TEE_Attribute{{attributeID: {:#010x}, content: value: a={:#010x}, b={:#010x}}}",
        attributeID, content.value.a, content.value.b);
  // The buffer's address is printed as an integer, and the memory it points to is not read.
  return f.write_fmt("TEE_Attribute{{attributeID: {:#010x}, content: memref: {:#010x}, {:#010x}}}",
                     attributeID, reinterpret_cast<uintptr_t>(content.memref.buffer),
                     content.memref.size);
}

lib::fmt::Result utee_attribute::fmt_debug(lib::fmt::Formatter& f) const {
  // VALUE or REF comes from bit 29 alone; a and b print the same way in both cases, and padding is
  // left out.
  return f.write_fmt("utee_attribute::{} {{a: {:#010x}, b: {:#010x}, attribute_id: {:#010x}}}",
                     is_value() ? "VALUE" : "REF", a, b, attribute_id);
}

lib::fmt::Result utee_object_info::fmt_debug(lib::fmt::Formatter& f) const {
  return f.debug_struct("utee_object_info")
      .field("obj_type", obj_type)
      .field("obj_size", obj_size)
      .field("max_obj_size", max_obj_size)
      .field("obj_usage", obj_usage)
      .field("data_size", data_size)
      .field("data_pos", data_pos)
      .field("handle_flags", handle_flags)
      .finish();
}

}  // namespace tee_raw_sys
