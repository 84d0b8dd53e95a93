/*
 * Turns firmware status codes and memory type numbers into readable names for log lines. Both
 * formatters use the number as an index into a name table and print the number itself when the
 * table has no name for it.
 */
#include "bootloader/efi.h"

namespace efi {

namespace {

// Indexed by the status code without its error bit, so the order is fixed. The null slots hold
// places 29 and 30, which have no name, and keep END_OF_FILE at 31.
constexpr const char* STATUS_NAMES[] = {
    "SUCCESS",
    "LOAD_ERROR",
    "INVALID_PARAMETER",
    "UNSUPPORTED",
    "BAD_BUFFER_SIZE",
    "BUFFER_TOO_SMALL",
    "NOT_READY",
    "DEVICE_ERROR",
    "WRITE_PROTECTED",
    "OUT_OF_RESOURCES",
    "VOLUME_CORRUPTED",
    "VOLUME_FULL",
    "NO_MEDIA",
    "MEDIA_CHANGED",
    "NOT_FOUND",
    "ACCESS_DENIED",
    "NO_RESPONSE",
    "NO_MAPPING",
    "TIMEOUT",
    "NOT_STARTED",
    "ALREADY_STARTED",
    "ABORTED",
    "ICMP_ERROR",
    "TFTP_ERROR",
    "PROTOCOL_ERROR",
    "INCOMPATIBLE_VERSION",
    "SECURITY_VIOLATION",
    "CRC_ERROR",
    "END_OF_MEDIA",
    nullptr,
    nullptr,
    "END_OF_FILE",
    "INVALID_LANGUAGE",
    "COMPROMISED_DATA",
    "IP_ADDRESS_CONFLICT",
    "HTTP_ERROR",
};

constexpr const char* MEMORY_TYPE_NAMES[] = {
    "RESERVED",
    "LOADER_CODE",
    "LOADER_DATA",
    "BOOT_SERVICES_CODE",
    "BOOT_SERVICES_DATA",
    "RUNTIME_SERVICES_CODE",
    "RUNTIME_SERVICES_DATA",
    "CONVENTIONAL",
    "UNUSABLE",
    "ACPI_RECLAIM",
    "ACPI_NON_VOLATILE",
    "MMIO",
    "MMIO_PORT_SPACE",
    "PAL_CODE",
    "PERSISTENT_MEMORY",
    "UNACCEPTED",
};

}  // namespace

lib::fmt::Result Status::fmt_debug(lib::fmt::Formatter& f) const {
  const uint64_t code = raw & ~kErrorBit;
  // A nonzero value without the error bit is a warning whose number can equal that of an error:
  // raw 1 prints as 0x1, not LOAD_ERROR.
  const bool named = (raw == 0 || is_error()) &&
                     code < sizeof STATUS_NAMES / sizeof STATUS_NAMES[0] && STATUS_NAMES[code];
  if (named) return f.write_str(STATUS_NAMES[code]);
  return f.write_fmt("{:#x}", raw);
}

lib::fmt::Result MemoryTypeName::fmt_debug(lib::fmt::Formatter& f) const {
  if (raw < sizeof MEMORY_TYPE_NAMES / sizeof MEMORY_TYPE_NAMES[0])
    return f.write_str(MEMORY_TYPE_NAMES[raw]);
  return f.write_fmt("MemoryType({})", raw);
}

}  // namespace efi
