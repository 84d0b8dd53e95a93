// UEFI definitions used by the loader, written from the UEFI specification (2.x): status
// codes, memory types, the system table, boot services and the console, loaded-image,
// simple-file-system and file protocols. Only what the loader calls is typed out; the
// other table slots are kept as opaque pointers so that every offset stays right.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/fmt.h"

// UEFI on x86-64 uses the Microsoft calling convention. Without this attribute on the function
// pointers, a compiler that defaults to the System V convention would pass arguments in the wrong
// registers.
#define EFIAPI __attribute__((ms_abi))

namespace efi {

using Handle = void*;
using Char16 = char16_t;
using Event = void*;

// ---- Status codes ----

struct Status {
  // The top bit of a 64-bit status marks an error. Warnings are nonzero without it, so is_error()
  // is false for them; compare with SUCCESS where a warning matters.
  static constexpr uint64_t kErrorBit = 1ull << 63;
  uint64_t raw = 0;

  constexpr bool is_error() const { return (raw & kErrorBit) != 0; }
  constexpr bool operator==(const Status&) const = default;
  // "NOT_FOUND" for the codes the specification names, otherwise the number in hex.
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;
};

// Sets the error bit on a plain code number: error_status(14) is 0x800000000000000E, which is
// NOT_FOUND.
constexpr Status error_status(uint64_t n) { return Status{Status::kErrorBit | n}; }

inline constexpr Status SUCCESS{0};
inline constexpr Status LOAD_ERROR = error_status(1);
inline constexpr Status INVALID_PARAMETER = error_status(2);
inline constexpr Status UNSUPPORTED = error_status(3);
inline constexpr Status BAD_BUFFER_SIZE = error_status(4);
inline constexpr Status BUFFER_TOO_SMALL = error_status(5);
inline constexpr Status NOT_READY = error_status(6);
inline constexpr Status DEVICE_ERROR = error_status(7);
inline constexpr Status WRITE_PROTECTED = error_status(8);
inline constexpr Status OUT_OF_RESOURCES = error_status(9);
inline constexpr Status VOLUME_CORRUPTED = error_status(10);
inline constexpr Status VOLUME_FULL = error_status(11);
inline constexpr Status NO_MEDIA = error_status(12);
inline constexpr Status MEDIA_CHANGED = error_status(13);
inline constexpr Status NOT_FOUND = error_status(14);
inline constexpr Status ACCESS_DENIED = error_status(15);
inline constexpr Status NO_RESPONSE = error_status(16);
inline constexpr Status NO_MAPPING = error_status(17);
inline constexpr Status TIMEOUT = error_status(18);
inline constexpr Status NOT_STARTED = error_status(19);
inline constexpr Status ALREADY_STARTED = error_status(20);
inline constexpr Status ABORTED = error_status(21);
inline constexpr Status ICMP_ERROR = error_status(22);
inline constexpr Status TFTP_ERROR = error_status(23);
inline constexpr Status PROTOCOL_ERROR = error_status(24);
inline constexpr Status INCOMPATIBLE_VERSION = error_status(25);
inline constexpr Status SECURITY_VIOLATION = error_status(26);
inline constexpr Status CRC_ERROR = error_status(27);
inline constexpr Status END_OF_MEDIA = error_status(28);
// The numbering jumps from 28 to 31. These values are fixed by the firmware interface, so the gap
// must not be closed.
inline constexpr Status END_OF_FILE = error_status(31);
inline constexpr Status INVALID_LANGUAGE = error_status(32);
inline constexpr Status COMPROMISED_DATA = error_status(33);

template <class T>
using Result = lib::Result<T, Status>;

// ---- Memory ----

enum class MemoryType : uint32_t {
  // The numbers are part of the firmware interface: they are passed to the allocators and come
  // back in memory-map descriptors, so they must not be reordered.
  Reserved = 0,
  LoaderCode = 1,
  LoaderData = 2,
  BootServicesCode = 3,
  BootServicesData = 4,
  RuntimeServicesCode = 5,
  RuntimeServicesData = 6,
  Conventional = 7,
  Unusable = 8,
  AcpiReclaim = 9,
  AcpiNvs = 10,
  MemoryMappedIo = 11,
  MemoryMappedIoPortSpace = 12,
  PalCode = 13,
  Persistent = 14,
  Unaccepted = 15,
};

// The type's name as the loader prints it (CONVENTIONAL, LOADER_DATA, ...), or
// MemoryType(n) for a value the specification does not name.
struct MemoryTypeName {
  // Kept as a plain number because a firmware map may hold values that have no MemoryType
  // enumerator.
  uint32_t raw;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;
};

// Decides how allocate_pages reads *memory on entry: ignored for AnyPages, an upper limit for
// MaxAddress, the exact start for Address.
enum class AllocateType : uint32_t { AnyPages = 0, MaxAddress = 1, Address = 2 };

// One memory-map descriptor as the firmware lays it out. The firmware's descriptor size
// may be larger than this record: walk a map by the size it reports.
struct MemoryDescriptor {
  uint32_t type;
  // Spells out the 4 bytes that bring physical_start to offset 8, its 8-byte alignment.
  uint32_t pad;
  uint64_t physical_start;
  uint64_t virtual_start;
  // Counted in 4 KiB units whatever the page size in use: 16 pages are 65536 bytes.
  uint64_t number_of_pages;
  uint64_t attribute;
};
// 4 + 4 + 4 * 8 = 40. This is the size of the known fields, not the step between entries: with a
// reported descriptor size of 48, entry 2 starts at byte 96, not 80.
static_assert(sizeof(MemoryDescriptor) == 40);

// ---- Tables ----

struct Guid {
  // The first three fields are stored as little-endian integers and data4 as plain bytes, so
  // 0x5B1B31A1 lies in memory as A1 31 1B 5B.
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

inline constexpr Guid LOADED_IMAGE_PROTOCOL_GUID = {
    0x5B1B31A1, 0x9562, 0x11d2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr Guid SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964E5B22, 0x6459, 0x11d2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
// Names an information type for FileProtocol::get_info, not a protocol to open on a handle.
inline constexpr Guid FILE_INFO_GUID = {
    0x09576E92, 0x6D3F, 0x11d2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

struct TableHeader {
  // The header takes 8 + 4 * 4 = 24 bytes, so the first slot of a table that starts with it is at
  // offset 24.
  uint64_t signature;
  uint32_t revision;
  uint32_t header_size;
  uint32_t crc32;
  uint32_t reserved;
};

struct SimpleTextOutputProtocol {
  void* reset;
  // Like the other typed slots, this returns the raw status number, which has to be wrapped in
  // Status before is_error() can be asked. The text must be null-terminated.
  uint64_t(EFIAPI* output_string)(SimpleTextOutputProtocol* self, const Char16* text);
  void* test_string;
  void* query_mode;
  void* set_mode;
  void* set_attribute;
  void* clear_screen;
  void* set_cursor_position;
  void* enable_cursor;
  void* mode;
};

struct BootServices {
  TableHeader hdr;
  void* raise_tpl;
  void* restore_tpl;
  // `memory` is read and written: it carries the limit or wanted address in and the physical start
  // out. In BootServices this slot is at 24 + 2 * 8 = 40, so dropping an unused pointer above it
  // would make the call reach another function.
  uint64_t(EFIAPI* allocate_pages)(AllocateType type, MemoryType memory_type, uint64_t pages,
                                   uint64_t* memory);
  uint64_t(EFIAPI* free_pages)(uint64_t memory, uint64_t pages);
  // `map_size` holds the buffer's size on entry and the map's size on return; with
  // BUFFER_TOO_SMALL it holds the size needed. Allocating a bigger buffer can itself add
  // descriptors, so leave some room to spare.
  uint64_t(EFIAPI* get_memory_map)(uint64_t* map_size, MemoryDescriptor* map, uint64_t* map_key,
                                   uint64_t* descriptor_size, uint32_t* descriptor_version);
  uint64_t(EFIAPI* allocate_pool)(MemoryType pool_type, uint64_t size, void** buffer);
  uint64_t(EFIAPI* free_pool)(void* buffer);
  void* create_event;
  void* set_timer;
  void* wait_for_event;
  void* signal_event;
  void* close_event;
  void* check_event;
  void* install_protocol_interface;
  void* reinstall_protocol_interface;
  void* uninstall_protocol_interface;
  uint64_t(EFIAPI* handle_protocol)(Handle handle, const Guid* protocol, void** interface);
  // Holds no function but still fills a slot; without it each later pointer would move down by 8
  // bytes.
  void* reserved;
  void* register_protocol_notify;
  void* locate_handle;
  void* locate_device_path;
  void* install_configuration_table;
  void* load_image;
  void* start_image;
  void* exit;
  void* unload_image;
  // `map_key` must come from the latest get_memory_map call. An allocation in between changes the
  // map and makes the key stale, which is reported as INVALID_PARAMETER.
  uint64_t(EFIAPI* exit_boot_services)(Handle image_handle, uint64_t map_key);
  void* get_next_monotonic_count;
  void* stall;
  void* set_watchdog_timer;
  void* connect_controller;
  void* disconnect_controller;
  // An open made with an agent handle is ended by close_protocol with the same handle, protocol,
  // agent and controller.
  uint64_t(EFIAPI* open_protocol)(Handle handle, const Guid* protocol, void** interface,
                                  Handle agent_handle, Handle controller_handle,
                                  uint32_t attributes);
  uint64_t(EFIAPI* close_protocol)(Handle handle, const Guid* protocol, Handle agent_handle,
                                   Handle controller_handle);
  void* open_protocol_information;
  void* protocols_per_handle;
  void* locate_handle_buffer;
  void* locate_protocol;
  void* install_multiple_protocol_interfaces;
  void* uninstall_multiple_protocol_interfaces;
  void* calculate_crc32;
  void* copy_mem;
  void* set_mem;
  void* create_event_ex;
};

inline constexpr uint32_t OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x1;
inline constexpr uint32_t OPEN_PROTOCOL_GET_PROTOCOL = 0x2;
inline constexpr uint32_t OPEN_PROTOCOL_EXCLUSIVE = 0x20;

struct SystemTable {
  TableHeader hdr;
  Char16* firmware_vendor;
  // The compiler adds 4 bytes of padding after this field, which puts console_in_handle at offset
  // 40 as the 64-bit layout requires.
  uint32_t firmware_revision;
  Handle console_in_handle;
  void* con_in;
  Handle console_out_handle;
  // The console and boot_services belong to the firmware's boot phase and must not be used once
  // exit_boot_services has succeeded.
  SimpleTextOutputProtocol* con_out;
  Handle standard_error_handle;
  SimpleTextOutputProtocol* std_err;
  void* runtime_services;
  BootServices* boot_services;
  uint64_t number_of_table_entries;
  void* configuration_table;
};

struct LoadedImageProtocol {
  uint32_t revision;
  Handle parent_handle;
  SystemTable* system_table;
  // The device this image was loaded from; the file system protocol is looked up on this handle to
  // reach the boot volume.
  Handle device_handle;
  void* file_path;
  void* reserved;
  uint32_t load_options_size;
  void* load_options;
  void* image_base;
  uint64_t image_size;
  MemoryType image_code_type;
  MemoryType image_data_type;
  void* unload;
};

struct FileProtocol {
  uint64_t revision;
  // `file_name` is resolved relative to `self`. A handle returned in *new_handle needs its own
  // close call.
  uint64_t(EFIAPI* open)(FileProtocol* self, FileProtocol** new_handle, const Char16* file_name,
                         uint64_t open_mode, uint64_t attributes);
  uint64_t(EFIAPI* close)(FileProtocol* self);
  void* delete_file;
  // `buffer_size` is the room on entry and the bytes read on return; for a file, 0 on return means
  // the end was reached.
  uint64_t(EFIAPI* read)(FileProtocol* self, uint64_t* buffer_size, void* buffer);
  void* write;
  void* get_position;
  void* set_position;
  // For FILE_INFO_GUID the buffer must hold FileInfo and the file name after it, so
  // sizeof(FileInfo) alone is too small.
  uint64_t(EFIAPI* get_info)(FileProtocol* self, const Guid* information_type,
                             uint64_t* buffer_size, void* buffer);
  void* set_info;
  void* flush;
};

inline constexpr uint64_t FILE_MODE_READ = 0x1;
// A bit to test in FileInfo::attribute, where other attribute bits may be set as well.
inline constexpr uint64_t FILE_DIRECTORY = 0x10;

struct SimpleFileSystemProtocol {
  uint64_t revision;
  uint64_t(EFIAPI* open_volume)(SimpleFileSystemProtocol* self, FileProtocol** root);
};

struct Time {
  uint16_t year;
  uint8_t month, day, hour, minute, second, pad1;
  uint32_t nanosecond;
  int16_t time_zone;
  uint8_t daylight, pad2;
};
// 2 + 6 + 4 + 2 + 2 = 16. FileInfo holds three of these, so a wrong size here would also shift its
// attribute field.
static_assert(sizeof(Time) == 16);

// EFI_FILE_INFO without its trailing file name.
struct FileInfo {
  // Bytes in this whole record, with the trailing name; the length of the file's content is
  // file_size.
  uint64_t size;
  uint64_t file_size;
  uint64_t physical_size;
  Time create_time;
  Time last_access_time;
  Time modification_time;
  uint64_t attribute;
};
// 3 * 8 + 3 * 16 + 8 = 80, which is also the offset where the file name starts in the firmware's
// record.
static_assert(sizeof(FileInfo) == 80);

}  // namespace efi
