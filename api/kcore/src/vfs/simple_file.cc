/*
 * Presents content that is produced and consumed as a whole as an ordinary file. Every read,
 * length query or change calls the ops' read_all afresh, and no content is kept between calls.
 * Partial writes, appends and resizes build the complete new content in memory and hand it to
 * write_all.
 */
#include "kcore/vfs/simple_file.h"

#include "kcpu/bulk.h"

namespace kcore::vfs {

FileContent FileContent::owned(lib::String text) { return FileContent(std::move(text)); }

lib::Arc<SimpleFile> SimpleFile::new_(lib::Arc<SimpleFs> fs, NodeType node_type,
                                      lib::Arc<SimpleFileOps> ops) {
  return lib::Arc<SimpleFile>::make(std::move(fs), node_type, std::move(ops));
}

KResult<lib::Arc<SimpleFile>> SimpleFile::try_new(lib::Arc<SimpleFs> fs, NodeType node_type,
                                                  lib::Arc<SimpleFileOps> ops) {
  return try_make_node<SimpleFile>(fs, node_type, std::move(ops));
}

KResult<uint64_t> SimpleFile::len() {
  FileContent c = TRY(ops_->read_all());
  return uint64_t(c.size());
}

KResult<size_t> SimpleFile::read_at(lib::Slice<uint8_t> buf, uint64_t offset) {
  FileContent c = TRY(ops_->read_all());
  lib::Slice<const uint8_t> b = c.bytes();
  // Reading at or past the end gives 0 bytes, and the check keeps the subtraction below from
  // wrapping.
  if (offset >= b.size()) return size_t(0);
  size_t n = b.size() - size_t(offset);
  if (n > buf.size()) n = buf.size();
  kcpu::copy_bytes(buf.data(), b.data() + offset, n);
  return n;
}

namespace {
// The current content with `size` bytes (cut or zero-extended); InvalidInput when that
// would pass the cap of merged contents.
KResult<lib::Vec<uint8_t>> resized_copy(lib::Slice<const uint8_t> cur, uint64_t size) {
  // The cap limits growth only: content already larger can still be cut or overwritten within its
  // size.
  if (size > cur.size() && size > kMaxMergedContent) return lib::Err(KErrorKind::InvalidInput);
  lib::Vec<uint8_t> v;
  if (v.try_reserve(size_t(size)).is_err()) return lib::Err(KErrorKind::NoMemory);
  // With 10 current bytes and size 4, 4 are kept; with 4 current bytes and size 10, 4 are kept and
  // 6 zeros follow.
  size_t keep = size < cur.size() ? size_t(size) : cur.size();
  (void)v.try_extend_from_slice(cur.slice(0, keep));  // room reserved
  (void)v.try_resize(size_t(size), 0);
  return v;
}
}  // namespace

KResult<size_t> SimpleFile::write_at(lib::Slice<const uint8_t> buf, uint64_t offset) {
  FileContent c = TRY(ops_->read_all());
  lib::Slice<const uint8_t> cur = c.bytes();
  // A write that covers the whole content replaces it directly, with no merged copy and no cap.
  if (offset == 0 && buf.size() >= cur.size()) {
    TRY(ops_->write_all(buf));
    return buf.size();
  }
  uint64_t end = offset + buf.size();
  // The sum wraps for offsets near the 64-bit limit, which shows as an end below the offset.
  if (end < offset) return lib::Err(KErrorKind::InvalidInput);
  // The tail behind the write survives: 3 bytes at offset 4 of 10 keep the size at 10. At offset
  // 12 the size becomes 15 and bytes 10 and 11 are zero.
  uint64_t size = end > cur.size() ? end : cur.size();
  lib::Vec<uint8_t> merged = TRY(resized_copy(cur, size));
  kcpu::copy_bytes(merged.data() + offset, buf.data(), buf.size());
  TRY(ops_->write_all(merged.as_slice()));
  return buf.size();
}

// Returns the bytes added and the resulting size: 3 bytes appended to 10 give 3 and 13.
KResult<std::pair<size_t, uint64_t>> SimpleFile::append(lib::Slice<const uint8_t> buf) {
  FileContent c = TRY(ops_->read_all());
  lib::Slice<const uint8_t> cur = c.bytes();
  lib::Vec<uint8_t> v;
  if (v.try_reserve(cur.size() + buf.size()).is_err()) return lib::Err(KErrorKind::NoMemory);
  (void)v.try_extend_from_slice(cur);  // room reserved
  (void)v.try_extend_from_slice(buf);
  TRY(ops_->write_all(v.as_slice()));
  return std::pair<size_t, uint64_t>(buf.size(), uint64_t(v.size()));
}

KResult<void> SimpleFile::set_len(uint64_t len) {
  FileContent c = TRY(ops_->read_all());
  lib::Slice<const uint8_t> cur = c.bytes();
  // An unchanged length returns early, so the ops see no write.
  if (len == cur.size()) return lib::Ok();
  if (len < cur.size()) return ops_->write_all(cur.slice(0, size_t(len)));
  lib::Vec<uint8_t> v = TRY(resized_copy(cur, len));
  return ops_->write_all(v.as_slice());
}

// The target's bytes become the entire content, with no terminator added.
KResult<void> SimpleFile::set_symlink(lib::StrView target) {
  return ops_->write_all(
      lib::Slice<const uint8_t>(reinterpret_cast<const uint8_t*>(target.data()), target.size()));
}

}  // namespace kcore::vfs
