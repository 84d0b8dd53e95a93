/*
 * Carries the loader's file, page, memory and processor interfaces out through UEFI boot services
 * and a few instructions. File access runs as a chain: the volume source finds the device the
 * image came from and opens its file system, the volume opens the root directory, and a directory
 * opens its children. Each object in the chain owns one firmware handle or protocol open and gives
 * it back in its destructor. The volume and page calls fetch the boot services table anew, so init
 * must have run before them, and volumes and files must be destroyed before boot services end.
 */
#include "firmware.h"

#include "app.h"

namespace bootloader::uefi {

namespace {

// Only zero counts as success, so UEFI warning codes, which are nonzero with the top bit clear,
// also become errors.
efi::Result<void> check(uint64_t status) {
  if (status != 0) return lib::Err(efi::Status{status});
  return lib::Ok();
}

class FirmwareFile final : public File {
 public:
  // Takes over the handle: the destructor closes it, so the caller must not.
  explicit FirmwareFile(efi::FileProtocol* f) : f_(f) {}
  ~FirmwareFile() override { f_->close(f_); }

  efi::Result<bool> is_directory() override {
    auto info = TRY(query_info());
    return (info.attribute & efi::FILE_DIRECTORY) != 0;
  }
  efi::Result<uint64_t> size() override {
    auto info = TRY(query_info());
    return info.file_size;
  }
  efi::Result<size_t> read(uint8_t* buf, size_t len) override {
    // The firmware takes the buffer's capacity in n and puts the number of bytes read there, 0 at
    // the end of a file.
    uint64_t n = len;
    TRY(check(f_->read(f_, &n, buf)));
    return size_t(n);
  }
  efi::Result<lib::Box<File>> open(const efi::Char16* name) override {
    efi::FileProtocol* child = nullptr;
    TRY(check(f_->open(f_, &child, name, efi::FILE_MODE_READ, 0)));
    // Until the box exists nothing owns child, so a failed allocation has to close it by hand.
    auto box = lib::Box<FirmwareFile>::try_make(child);
    if (box.is_err()) {
      child->close(child);
      return lib::Err(efi::OUT_OF_RESOURCES);
    }
    return lib::Box<File>(std::move(*box));
  }

 private:
  // The file information record, whose name part has a length known only to the firmware.
  efi::Result<efi::FileInfo> query_info() {
    // A first call without a buffer asks for the record's size. Success here would mean a record
    // of no bytes, so it is turned into an error.
    uint64_t size = 0;
    uint64_t st = f_->get_info(f_, &efi::FILE_INFO_GUID, &size, nullptr);
    if (st != efi::BUFFER_TOO_SMALL.raw) {
      if (st == 0) return lib::Err(efi::DEVICE_ERROR);
      return lib::Err(efi::Status{st});
    }
    // Guards the copy below, which reads a whole FileInfo from the buffer.
    if (size < sizeof(efi::FileInfo)) return lib::Err(efi::DEVICE_ERROR);
    lib::Vec<uint64_t> buf;  // 8-byte aligned
    // Rounds up to whole 8-byte words: a record of 83 bytes gets 11 words, 88 bytes.
    if (buf.try_resize((size + 7) / 8, 0).is_err()) return lib::Err(efi::OUT_OF_RESOURCES);
    TRY(check(f_->get_info(f_, &efi::FILE_INFO_GUID, &size, buf.as_slice().data())));
    efi::FileInfo info;
    // Copies the fixed part only; the name is released with buf on return.
    __builtin_memcpy(&info, buf.as_slice().data(), sizeof info);
    return info;
  }

  efi::FileProtocol* f_;
};

class FirmwareVolume final : public BootVolume {
 public:
  FirmwareVolume(efi::Handle device, efi::SimpleFileSystemProtocol* fs)
      : device_(device), fs_(fs) {}
  ~FirmwareVolume() override {
    boot_services()->close_protocol(device_, &efi::SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, image_handle(),
                                    nullptr);
  }
  efi::Result<lib::Box<File>> open_root() override {
    efi::FileProtocol* root = nullptr;
    TRY(check(fs_->open_volume(fs_, &root)));
    auto box = lib::Box<FirmwareFile>::try_make(root);
    if (box.is_err()) {
      root->close(root);
      return lib::Err(efi::OUT_OF_RESOURCES);
    }
    return lib::Box<File>(std::move(*box));
  }

 private:
  efi::Handle device_;
  efi::SimpleFileSystemProtocol* fs_;
};

}  // namespace

efi::Result<lib::Box<BootVolume>> ImageVolumeSource::open_file_system() {
  efi::BootServices* bs = boot_services();
  void* iface = nullptr;
  // Only looks up the device handle, and is not paired with a close as the file system open below
  // is.
  TRY(check(bs->open_protocol(image_handle(), &efi::LOADED_IMAGE_PROTOCOL_GUID, &iface,
                              image_handle(), nullptr, efi::OPEN_PROTOCOL_GET_PROTOCOL)));
  efi::Handle device = static_cast<efi::LoadedImageProtocol*>(iface)->device_handle;
  void* fs = nullptr;
  TRY(check(bs->open_protocol(device, &efi::SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs, image_handle(),
                              nullptr, efi::OPEN_PROTOCOL_BY_HANDLE_PROTOCOL)));
  auto box =
      lib::Box<FirmwareVolume>::try_make(device, static_cast<efi::SimpleFileSystemProtocol*>(fs));
  // No FirmwareVolume was made, so its destructor will not undo the open.
  if (box.is_err()) {
    bs->close_protocol(device, &efi::SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, image_handle(), nullptr);
    return lib::Err(efi::OUT_OF_RESOURCES);
  }
  return lib::Box<BootVolume>(std::move(*box));
}

namespace {

efi::Result<uint64_t> allocate(efi::AllocateType type, uint64_t addr, uint64_t pages) {
  // addr goes both ways: the wanted address or upper limit on entry, the first page's address on
  // return.
  TRY(check(boot_services()->allocate_pages(type, efi::MemoryType::LoaderData, pages, &addr)));
  return addr;
}

}  // namespace

efi::Result<uint64_t> FirmwarePages::allocate_at(uint64_t paddr, uint64_t pages) {
  return allocate(efi::AllocateType::Address, paddr, pages);
}
efi::Result<uint64_t> FirmwarePages::allocate_any(uint64_t pages) {
  return allocate(efi::AllocateType::AnyPages, 0, pages);
}
// The limit is inclusive and applies to the last byte of the range: with 0xFFFFFFFF the pages all
// lie below 4 GiB.
efi::Result<uint64_t> FirmwarePages::allocate_below(uint64_t max_paddr, uint64_t pages) {
  return allocate(efi::AllocateType::MaxAddress, max_paddr, pages);
}

void IdentityMemory::fill(uint64_t paddr, uint8_t byte, size_t len) {
  void* d = reinterpret_cast<void*>(paddr);
  // The instruction advances RDI and counts RCX down to zero, hence the read-write operands. The
  // memory clobber keeps the compiler from moving other accesses across the store.
  asm volatile("rep stosb" : "+D"(d), "+c"(len) : "a"(byte) : "memory");
}

void IdentityMemory::copy(uint64_t paddr, const void* src, size_t len) {
  void* d = reinterpret_cast<void*>(paddr);
  asm volatile("rep movsb" : "+D"(d), "+S"(src), "+c"(len) : : "memory");
}

CpuidLeaf HostCpu::cpuid(uint32_t leaf) {
  CpuidLeaf r;
  // ECX is set to 0 because some leaves take a subleaf number from it.
  asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(0));
  return r;
}

uint64_t HostCpu::rdmsr(uint32_t msr) {
  uint32_t lo, hi;
  // The value comes back in two halves: EDX = 1 and EAX = 0x500 give 0x100000500. The instruction
  // needs ring 0, and faults on a register the processor does not have.
  asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
  return (uint64_t(hi) << 32) | lo;
}

}  // namespace bootloader::uefi
