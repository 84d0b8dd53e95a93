/*
 * Builds Linux statfs and directory-entry records, and converts descriptor bitmaps to and from
 * their byte form. Nothing here keeps state between calls. sys_getdents64 packs entries into a
 * stack chunk with put_dirent64 and copies the chunk out itself.
 */
#include "kapi/syscall/fs_records.h"

namespace kapi::syscall::fsrec {

LinuxStatfs to_statfs(const StatfsFigures& s, uint64_t device) {
  LinuxStatfs r{};
  r.f_type = s.fs_type;
  r.f_bsize = s.block_size;
  r.f_blocks = s.blocks;
  r.f_bfree = s.blocks_free;
  r.f_bavail = s.blocks_available;
  r.f_files = s.file_count;
  r.f_ffree = s.free_file_count;
  r.f_fsid[0] = 0;
  r.f_fsid[1] = int32_t(uint32_t(device));
  r.f_namelen = s.name_length;
  r.f_frsize = s.fragment_size;
  r.f_flags = s.mount_flags;
  return r;
}

size_t put_dirent64(uint8_t* out, size_t room, lib::StrView name, uint64_t ino, uint8_t type,
                    uint64_t next_off) {
  const size_t len = dirent64_reclen(name.size());
  // Zero means the record did not fit and out is untouched.
  if (len > room) return 0;
  const uint16_t reclen = uint16_t(len);
  __builtin_memcpy(out, &ino, 8);
  __builtin_memcpy(out + 8, &next_off, 8);
  __builtin_memcpy(out + 16, &reclen, 2);
  out[18] = type;
  __builtin_memcpy(out + DIRENT64_HEADER, name.data(), name.size());
  // Zeroes the rest of the record, so stale bytes from a reused chunk do not reach the program.
  __builtin_memset(out + DIRENT64_HEADER + name.size(), 0, len - DIRENT64_HEADER - name.size());
  return len;
}

FdSet FdSet::from_user(const uint8_t* bytes, uint32_t nfds) {
  FdSet s;
  if (nfds > FDSET_BITS) nfds = FDSET_BITS;
  const size_t full = nfds / 32;
  for (size_t i = 0; i < full; ++i) __builtin_memcpy(&s.w_[i], bytes + i * 4, 4);
  if (nfds % 32 != 0) {
    uint32_t w = 0;
    // Only the bytes that hold bits below nfds.
    const size_t nbytes = (nfds % 32 + 7) / 8;
    __builtin_memcpy(&w, bytes + full * 4, nbytes);
    // With nfds 35, full is 1, one byte is read and the mask 0x7 keeps descriptors 32 to 34.
    s.w_[full] = w & ((uint32_t(1) << (nfds % 32)) - 1);
  }
  return s;
}

void FdSet::to_user(uint8_t* bytes, uint32_t nfds) const {
  // Clamped as in from_user, so a larger nfds does not read past the set.
  if (nfds > FDSET_BITS) nfds = FDSET_BITS;
  const size_t n = user_bytes(nfds);
  __builtin_memcpy(bytes, w_, n);
}

bool FdSet::is_empty() const {
  for (uint32_t w : w_)
    if (w != 0) return false;
  return true;
}

}  // namespace kapi::syscall::fsrec
