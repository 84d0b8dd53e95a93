// The directory file: entry records, the bitmap of file numbers and the catalogue
// operations, over any TeeFsDirfileOperations.
#include "tee_kernel/tee_fs_dirfile.h"

#include "klogger/klogger.h"
#include "lib/siphash.h"
#include "tee_kernel/bitstring.h"
#include "tee_kernel/rng_software.h"
#include "tee_kernel/tee_error.h"
#include "tee_kernel/tee_misc.h"

namespace tee_kernel {
namespace {

constexpr const char* TARGET = "tee_kernel::tee::fs_dirfile";
constexpr size_t ENTRY_SIZE = sizeof(DirFileEntry);
// Entries one read brings into the window: eight blocks' worth, from a multiple of the
// window's size, so that the scans from entry 0 of a catalogue of up to 273 entries (every
// lookup and listing) stay inside one window instead of reading the table again each time.
constexpr size_t WINDOW_ENTRIES = 8 * fs_htree::BLOCK_SIZE / ENTRY_SIZE;

// Debug form of a hash, two lowercase digits per byte: 0xA7 prints as "a7". It only borrows `p`,
// which must point to TEE_FS_HTREE_HASH_SIZE readable bytes until the formatting is done.
struct Hex32 {
  const uint8_t* p;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const {
    static const char* D = "0123456789abcdef";
    for (size_t i = 0; i < fs_htree::TEE_FS_HTREE_HASH_SIZE; i++) {
      char two[2] = {D[p[i] >> 4], D[p[i] & 15]};
      TRY(f.write_str(lib::StrView(two, 2)));
    }
    return lib::Ok();
  }
};

// A number at or past `nbits` counts as free. The test comes first because `files` holds bytes for
// the bits below `nbits` only.
bool test_file(const TeeFsDirfileDirh& dirh, size_t n) {
  if (n >= dirh.nbits) return false;
  return bitstring::bit_test(lib::Slice<const uint8_t>(dirh.files.data(), dirh.files.size()), n);
}

// Marking an already marked number succeeds and changes nothing. When the bitmap cannot grow,
// `nbits` and the marks stay as they were.
TeeResult<void> mark_file(TeeFsDirfileDirh& dirh, size_t n) {
  if (n >= dirh.nbits) {
    // Bytes needed to hold bit n: n = 7 gives 15 / 8 = 1, n = 8 gives 16 / 8 = 2.
    const size_t bytes = (n + 8) / 8;
    if (bytes > dirh.files.size() && dirh.files.try_resize(bytes, uint8_t(0)).is_err())
      return lib::Err(TeeError::OutOfMemory);
    // The numbers skipped by the growth must read as free. With nbits 3 and n 10, bits 3 to 10 are
    // cleared, bit 10 is set below, nbits becomes 11, and 3 to 9 can be handed out later.
    bitstring::bit_nclear(lib::Slice<uint8_t>(dirh.files.data(), dirh.files.size()), dirh.nbits, n);
    dirh.nbits = n + 1;
  }
  bitstring::bit_set(lib::Slice<uint8_t>(dirh.files.data(), dirh.files.size()), n);
  return lib::Ok();
}

// `nbits` does not shrink, and a number beyond it is ignored, being free already.
void clear_file(TeeFsDirfileDirh& dirh, size_t n) {
  if (n < dirh.nbits)
    bitstring::bit_clear(lib::Slice<uint8_t>(dirh.files.data(), dirh.files.size()), n);
}

// The index's key of an owner and id: their SipHash under the handle's secret key (ids are
// the TAs' choice: under a digest anyone can compute, a TA could store two ids of equal
// key and so turn the index off), top bit set (0 and 1 stay free for the slots' other
// states).
constexpr uint64_t KEY_FREE = 0, KEY_UNNAMED = 1;

// `oid` must be at most TEE_OBJECT_ID_MAX_LEN bytes or the second copy runs past `buf`; the
// callers check that first. The owner comes first at a fixed length, so two different pairs of
// owner and id cannot give the same bytes.
uint64_t key_of(const TeeFsDirfileDirh& dirh, const TEE_UUID& uuid, lib::Slice<const uint8_t> oid) {
  uint8_t buf[sizeof(TEE_UUID) + TEE_OBJECT_ID_MAX_LEN];
  __builtin_memcpy(buf, &uuid, sizeof(TEE_UUID));
  __builtin_memcpy(buf + sizeof(TEE_UUID), oid.data(), oid.size());
  return lib::siphash24(dirh.index_key, buf, sizeof(TEE_UUID) + oid.size()) | (uint64_t{1} << 63);
}

// The state of a slot in `keys`: KEY_FREE, KEY_UNNAMED, or a key with the top bit set, which is
// therefore greater than both.
uint64_t key_of(const TeeFsDirfileDirh& dirh, const DirFileEntry& d) {
  if (!d.in_use()) return KEY_FREE;
  // A length beyond the record is not an id this system wrote: no lookup names it.
  if (d.oid_len > TEE_OBJECT_ID_MAX_LEN) return KEY_UNNAMED;
  return key_of(dirh, d.uuid, lib::Slice<const uint8_t>(d.oid, d.oid_len));
}

// Lookups still work without the index: tee_fs_dirfile_find and tee_fs_dirfile_rename fall back to
// scanning from entry 0. That is why a failure to maintain the index is not reported as an error.
void drop_index(TeeFsDirfileDirh& dirh) {
  dirh.indexed = false;
  dirh.keys = lib::Vec<uint64_t>();
  dirh.by_key = lib::HashMap<uint64_t, uint32_t>();
}

// Entry n now holds `dent`: the index follows (or is given up, see `indexed`).
void index_entry(TeeFsDirfileDirh& dirh, size_t n, const DirFileEntry& dent) {
  if (!dirh.indexed) return;
  const uint64_t now = key_of(dirh, dent);
  if (n >= dirh.keys.size()) {
    if (now == KEY_FREE) return;  // past the last entry in use: free already
    // Slots between the old end and n are filled as free. The map stores entry numbers in 32 bits,
    // so a larger n gives the index up.
    if (n > UINT32_MAX || dirh.keys.try_resize(n + 1, KEY_FREE).is_err()) return drop_index(dirh);
  }
  const uint64_t was = dirh.keys[n];
  if (was == now) return;
  // The old name goes out of the map before the new one enters, otherwise a lookup of the old id
  // would still be sent to this entry.
  if (was > KEY_UNNAMED) dirh.by_key.remove(was);
  dirh.keys[n] = now;
  if (now <= KEY_UNNAMED) return;
  // The map holds one entry number per key. If entry 2 has a key and entry 5 now gets the same
  // one, the map cannot say which is lower, so the index is dropped and a scan finds entry 2
  // first.
  if (dirh.by_key.contains_key(now) || dirh.by_key.try_insert(now, uint32_t(n)).is_err())
    drop_index(dirh);
}

// Keeps entry n's committed value before a change overwrites it.
TeeResult<void> remember(TeeFsDirfileDirh& dirh, size_t n) {
  // A write outside a recorded change leaves no committed copy behind, so
  // tee_fs_dirfile_show_committed must refuse until a commit succeeds.
  if (!dirh.recording) {
    dirh.unrecorded = true;
    return lib::Ok();
  }
  // Only the first write of an entry counts: at a second one the table already holds an
  // uncommitted value, which must not replace the saved one.
  for (size_t i = 0; i < dirh.nbefore; i++)
    if (dirh.before[i].idx == n) return lib::Ok();
  // Running out of room does not stop the write; it only gives up the committed view. Entry
  // numbers above INT32_MAX cannot be passed to read_dent.
  if (dirh.nbefore == TeeFsDirfileDirh::MAX_BEFORE || n > size_t(INT32_MAX)) {
    dirh.unrecorded = true;
    return lib::Ok();
  }
  TeeFsDirfileDirh::Before& b = dirh.before[dirh.nbefore];
  auto r = read_dent(dirh, int32_t(n), b.dent);
  // An entry past the table's end is remembered as absent, so that an appended entry stays hidden
  // in the committed view. Other errors stop the write before the file is touched.
  if (r.is_err() && r.unwrap_err() != TeeError::ItemNotFound) return r;
  b.idx = n;
  b.present = r.is_ok();
  if (!b.present) b.dent = DirFileEntry{};
  dirh.nbefore++;
  return lib::Ok();
}

// The one path by which entries reach the file. The old value is saved first, since it cannot be
// read back afterwards; the window, the table's length and the index follow only once the write
// has succeeded.
TeeResult<void> write_dent(TeeFsDirfileDirh& dirh, size_t n, const DirFileEntry& dent) {
  TRY(remember(dirh, n));
  auto r = dirh.fops->write(
      *dirh.fh, n * ENTRY_SIZE,
      lib::Slice<const uint8_t>(reinterpret_cast<const uint8_t*>(&dent), ENTRY_SIZE));
  if (r.is_err()) {
    // After a failed write the window may differ from the file, so it is emptied and the next read
    // loads it again.
    dirh.win_count = 0;
    return r;
  }
  // Only loaded entries are patched. With win_first 0 and win_count 5, a write of entry 5 leaves
  // the window alone, and the next read of 5 misses it and reloads.
  if (n >= dirh.win_first && n - dirh.win_first < dirh.win_count)
    __builtin_memcpy(dirh.window.data() + (n - dirh.win_first) * ENTRY_SIZE, &dent, ENTRY_SIZE);
  if (n >= dirh.ndents) dirh.ndents = n + 1;
  index_entry(dirh, n, dent);
  return lib::Ok();
}

// The lengths are compared before the bytes; as callers limit `oid` to TEE_OBJECT_ID_MAX_LEN, the
// comparison cannot run past the record.
bool matches(const DirFileEntry& d, const TEE_UUID& uuid, lib::Slice<const uint8_t> oid) {
  return d.in_use() && d.oid_len == oid.size() && d.uuid == uuid &&
         __builtin_memcmp(d.oid, oid.data(), oid.size()) == 0;
}

// The first free slot (the table's end when there is none), from the index.
size_t first_free(const TeeFsDirfileDirh& dirh) {
  // `keys` grows only for entries in use, so it can be shorter than the table, and what lies past
  // its end is free. With 6 entries, 4 keys and none of them free, the answer is 4.
  const size_t known = dirh.keys.size() < dirh.ndents ? dirh.keys.size() : dirh.ndents;
  for (size_t n = 0; n < known; n++)
    if (dirh.keys[n] == KEY_FREE) return n;
  return known;
}

// Entry n, when it is in the table and names `uuid`'s object `oid`.
TeeResult<lib::Option<DirFileEntry>> matching_dent(TeeFsDirfileDirh& dirh, size_t n,
                                                   const TEE_UUID& uuid,
                                                   lib::Slice<const uint8_t> oid) {
  DirFileEntry dent;
  auto r = read_dent(dirh, int32_t(n), dent);
  if (r.is_err()) {
    // A candidate past the table's end is simply no match; other read errors go to the caller. The
    // record itself is compared below, so an equal key alone does not make a match.
    if (r.unwrap_err() == TeeError::ItemNotFound) return lib::Option<DirFileEntry>();
    return lib::Err(r.unwrap_err());
  }
  if (!matches(dent, uuid, oid)) return lib::Option<DirFileEntry>();
  return lib::Option<DirFileEntry>(dent);
}

}  // namespace

lib::fmt::Result TeeFsDirfileFileh::fmt_debug(lib::fmt::Formatter& f) const {
  return f.debug_struct("TeeFsDirfileFileh")
      .field("hash", Hex32{hash})
      .field("file_number", file_number)
      .field("idx", idx)
      .finish();
}

// Looks in the saved entries while the committed view is on, then in the window, then refills the
// window, and last reads the single entry. ItemNotFound means the end of the table, and the scans
// here rely on that to stop.
TeeResult<void> read_dent(TeeFsDirfileDirh& dirh, int32_t idx, DirFileEntry& dent) {
  // The step through uint32_t makes -1 entry 4294967295, whose byte offset does not wrap as that
  // of size_t(-1) would.
  const size_t n = size_t(uint32_t(idx));
  if (dirh.committed_view) {
    for (size_t i = 0; i < dirh.nbefore; i++) {
      const TeeFsDirfileDirh::Before& b = dirh.before[i];
      if (b.idx != n) continue;
      if (!b.present) return lib::Err(TeeError::ItemNotFound);
      __builtin_memcpy(&dent, &b.dent, ENTRY_SIZE);
      return lib::Ok();
    }
  }
  if (n >= dirh.win_first && n - dirh.win_first < dirh.win_count) {
    __builtin_memcpy(&dent, dirh.window.data() + (n - dirh.win_first) * ENTRY_SIZE, ENTRY_SIZE);
    return lib::Ok();
  }
  // The window is optional: if it cannot be allocated, entries are read one by one, and the next
  // read tries the allocation again.
  if (dirh.window.len() == 0) {
    auto made = SecretBuf::try_zeroed(WINDOW_ENTRIES * ENTRY_SIZE);
    if (made.is_ok()) dirh.window = std::move(*made);
  }
  // The read below overwrites the buffer even if it fails halfway, so the old contents must stop
  // counting before it starts.
  dirh.win_count = 0;
  if (dirh.window.len() != 0) {
    size_t got = dirh.window.len();
    // Rounded down to a whole window: with 273 entries per window, entry 300 gives 300 - 27 = 273.
    const size_t first = n - n % WINDOW_ENTRIES;
    // A failure further on (a damaged later block) leaves this entry to the read of it alone.
    if (dirh.fops->read(*dirh.fh, first * ENTRY_SIZE, dirh.window.as_mut_slice(), &got).is_ok()) {
      dirh.win_first = first;
      // The division drops a partial record at the end of the file. An entry the short window does
      // not reach is taken as past the table's end.
      dirh.win_count = got / ENTRY_SIZE;
      if (n - first >= dirh.win_count) return lib::Err(TeeError::ItemNotFound);
      __builtin_memcpy(&dent, dirh.window.data() + (n - first) * ENTRY_SIZE, ENTRY_SIZE);
      return lib::Ok();
    }
  }
  size_t len = ENTRY_SIZE;
  auto r =
      dirh.fops->read(*dirh.fh, n * ENTRY_SIZE,
                      lib::Slice<uint8_t>(reinterpret_cast<uint8_t*>(&dent), ENTRY_SIZE), &len);
  if (r.is_err()) {
    KLOG(failure_level(r.unwrap_err()), TARGET, "read_dent: error: {:X}", to_u32(r.unwrap_err()));
    return r;
  }
  KLOG_DEBUG(TARGET, "read_dent: len: {}, entry_size: {}", len, ENTRY_SIZE);
  if (len < ENTRY_SIZE) return lib::Err(TeeError::ItemNotFound);
  return lib::Ok();
}

// Opens the file and rebuilds from its entries what the handle keeps in memory: the bitmap, the
// index and the table's length. Any read error other than the table's end fails the open. The
// handle keeps a pointer to `fops`, which must outlive it.
TeeResult<lib::Box<TeeFsDirfileDirh>> tee_fs_dirfile_open(bool create,
                                                          lib::Option<lib::Slice<uint8_t>> hash,
                                                          TeeFsDirfileOperations& fops) {
  auto made = lib::Box<TeeFsDirfileDirh>::try_make();
  if (made.is_err()) return lib::Err(TeeError::OutOfMemory);
  lib::Box<TeeFsDirfileDirh> dirh = std::move(*made);
  dirh->fops = &fops;
  // A fresh secret key for the index at every open of the catalogue (without one, no index).
  dirh->indexed = crypto_rng_read(lib::Slice<uint8_t>(dirh->index_key.bytes)).is_ok();
  dirh->fh = TRY(fops.open(create, hash, lib::None, lib::None));
  KLOG_DEBUG(TARGET, "tee_fs_dirfile_open: dirh.fh: {:?}", *dirh->fh);
  for (int32_t n = 0;; n++) {
    DirFileEntry dent;
    auto r = read_dent(*dirh, n, dent);
    if (r.is_err()) {
      if (r.unwrap_err() != TeeError::ItemNotFound) return lib::Err(r.unwrap_err());
      KLOG_DEBUG(TARGET, "read_dent: TEE_ERROR_ITEM_NOT_FOUND at idx {}", n);
      // Free slots inside the table are counted too, since this is the position of the first entry
      // that could not be found.
      dirh->ndents = size_t(n);
      KLOG_DEBUG(TARGET, "tee_fs_dirfile_open: dirh.ndents: {}", dirh->ndents);
      return dirh;
    }
    if (!dent.in_use()) continue;
    // One file number may belong to one entry only. If entries 1 and 4 both name file 7, entry 1
    // keeps it and entry 4 is zeroed. The zeroing is a plain write, not committed here.
    if (test_file(*dirh, dent.file_number)) {
      KLOG_DEBUG(TARGET, "clearing duplicate file number {}", dent.file_number);
      const DirFileEntry zero{};
      TRY(write_dent(*dirh, size_t(n), zero));
      continue;
    }
    TRY(mark_file(*dirh, dent.file_number));
    index_entry(*dirh, size_t(n), dent);
  }
}

// Returns a copy of the entry's hash and file number together with its position, which the remove
// and update functions later check against the table.
TeeResult<TeeFsDirfileFileh> tee_fs_dirfile_find(TeeFsDirfileDirh& dirh, const TEE_UUID& uuid,
                                                 lib::Slice<const uint8_t> oid) {
  // No record can hold such an id, and key_of's buffer has no room for it.
  if (oid.size() > TEE_OBJECT_ID_MAX_LEN) return lib::Err(TeeError::ItemNotFound);
  DirFileEntry dent;
  int32_t at = -1;
  if (dirh.indexed) {
    // The index holds the current entries. While a commit is under way the reads answer
    // with the committed ones, which differ only in the entries the change overwrote: those
    // are looked at too, and the lowest matching entry wins, as in a scan of the table.
    size_t candidates[1 + TeeFsDirfileDirh::MAX_BEFORE];
    size_t k = 0;
    if (auto n = dirh.by_key.get(key_of(dirh, uuid, oid))) candidates[k++] = *n;
    if (dirh.committed_view)
      for (size_t i = 0; i < dirh.nbefore; i++) candidates[k++] = dirh.before[i].idx;
    for (size_t i = 0; i < k; i++) {
      // Only a lower position can still win, so the rest are not read. If the index names entry 6
      // and the saved copy of entry 2 also matches, the result is 2.
      if (at >= 0 && candidates[i] >= size_t(at)) continue;
      auto found = TRY(matching_dent(dirh, candidates[i], uuid, oid));
      if (found.is_none()) continue;
      dent = *found;
      at = int32_t(candidates[i]);
    }
    if (at < 0) return lib::Err(TeeError::ItemNotFound);
  } else {
    for (int32_t n = 0; at < 0; n++) {
      // The scan has no bound of its own: past the last entry, read_dent's ItemNotFound is
      // returned as the lookup's answer.
      TRY(read_dent(dirh, n, dent));
      if (matches(dent, uuid, oid)) at = n;
    }
  }
  TeeFsDirfileFileh dfh;
  __builtin_memcpy(dfh.hash, dent.hash, sizeof(dfh.hash));
  dfh.file_number = dent.file_number;
  dfh.idx = at;
  return dfh;
}

// `*idx` is the position last returned, or negative to start. The end of the list comes back as
// ItemNotFound. Objects with an empty id are skipped.
TeeResult<size_t> tee_fs_dirfile_get_next(TeeFsDirfileDirh& dirh, const TEE_UUID& uuid,
                                          int32_t* idx, lib::Slice<uint8_t> oid) {
  // The addition is unsigned because INT32_MAX + 1 would overflow a signed type; the negative
  // result starts the listing at entry 0, as -1 does.
  int32_t n = int32_t(uint32_t(*idx) + 1u);
  if (n <= 0) n = 0;
  for (;; n++) {
    DirFileEntry dent;
    TRY(read_dent(dirh, n, dent));
    if (dent.uuid != uuid || dent.oid_len == 0) continue;
    // A length beyond the record is not an id this system wrote.
    if (dent.oid_len > TEE_OBJECT_ID_MAX_LEN) continue;
    // `*idx` has not moved yet, so the same object is returned when the call is repeated with a
    // larger buffer.
    if (oid.size() < dent.oid_len) return lib::Err(TeeError::ShortBuffer);
    __builtin_memcpy(oid.data(), dent.oid, dent.oid_len);
    *idx = n;
    return size_t(dent.oid_len);
  }
}

// Reserves a file number in the bitmap only; no entry names it until tee_fs_dirfile_rename. A
// caller that gives up must hand it back with tee_fs_dirfile_release_number.
TeeResult<void> tee_fs_dirfile_get_tmp(TeeFsDirfileDirh& dirh, TeeFsDirfileFileh& dfh) {
  intptr_t i = -1;
  bitstring::bit_ffc(lib::Slice<const uint8_t>(dirh.files.data(), dirh.files.size()), dirh.nbits,
                     &i);
  // With no clear bit, `i` stays -1 and the bitmap grows by one: numbers 0 to 4 taken give 5,
  // while a gap at 2 gives 2.
  const size_t n = i < 0 ? dirh.nbits : size_t(i);
  if (n > UINT32_MAX) return lib::Err(TeeError::OutOfMemory);
  TRY(mark_file(dirh, n));
  dfh.file_number = uint32_t(n);
  return lib::Ok();
}

TeeResult<void> tee_fs_dirfile_mark_in_use(TeeFsDirfileDirh& dirh, uint32_t n) {
  return mark_file(dirh, n);
}

// Writes a complete record into the handle's own slot, else over the entry of the same name, else
// into the first free slot or at the end. The number of a replaced entry stays marked in the
// bitmap.
TeeResult<void> tee_fs_dirfile_rename(TeeFsDirfileDirh& dirh, const TEE_UUID& uuid,
                                      TeeFsDirfileFileh& dfh, lib::Slice<const uint8_t> oid) {
  if (oid.size() > TEE_OBJECT_ID_MAX_LEN) return lib::Err(TeeError::BadParameters);
  DirFileEntry dent{};
  dent.uuid = uuid;
  // The 1 makes the record of an empty id differ from the zeroed record of a removed entry, though
  // its length is 0.
  if (oid.size() == 0)
    dent.oid[0] = 1;
  else
    __builtin_memcpy(dent.oid, oid.data(), oid.size());
  dent.oid_len = uint32_t(oid.size());
  __builtin_memcpy(dent.hash, dfh.hash, sizeof(dent.hash));
  dent.file_number = dfh.file_number;

  int32_t n = dfh.idx;
  if (n < 0) {
    auto found = tee_fs_dirfile_find(dirh, uuid, oid);
    if (found.is_ok()) {
      n = found->idx;
    } else {
      if (found.unwrap_err() != TeeError::ItemNotFound) return lib::Err(found.unwrap_err());
      // The index only gives the starting point; each slot is still read before it is taken.
      for (n = dirh.indexed ? int32_t(first_free(dirh)) : 0;; n++) {
        DirFileEntry d;
        auto r = read_dent(dirh, n, d);
        if (r.is_err()) {
          if (r.unwrap_err() != TeeError::ItemNotFound) return r;
          break;  // no free slot: append
        }
        if (!d.in_use()) break;
      }
    }
  }
  TRY(write_dent(dirh, size_t(n), dent));
  // Set after the write, so a failed rename leaves the handle without a slot it does not own.
  dfh.idx = n;
  return lib::Ok();
}

TeeResult<void> tee_fs_dirfile_remove(TeeFsDirfileDirh& dirh, const TeeFsDirfileFileh& dfh) {
  DirFileEntry dent;
  TRY(read_dent(dirh, dfh.idx, dent));
  // A slot already free counts as removed, so a repeated call succeeds.
  if (!dent.in_use()) return lib::Ok();
  KLOG_DEBUG(TARGET, "tee_fs_dirfile_remove: dfh.file_number: {}, file_number: {}", dfh.file_number,
             dent.file_number);
  // The slot may have been given to another object since the handle was filled; the file number
  // tells them apart.
  if (dent.file_number != dfh.file_number || !test_file(dirh, dent.file_number)) {
    KLOG_ERROR(TARGET, "tee_fs_dirfile_remove: entry {} does not match its handle", dfh.idx);
    return lib::Err(TeeError::BadState);
  }
  const DirFileEntry zero{};
  TRY(write_dent(dirh, size_t(dfh.idx), zero));
  KLOG_DEBUG(TARGET,
             "tee_fs_dirfile_remove: after write_dent, dirh.fh.ht.data.dirty: {}, dfh.idx: {}",
             dirh.fh->ht->data.dirty, dfh.idx);
  // Comes after the write: if that fails, the entry still names the file and its number must not
  // be given out again.
  clear_file(dirh, dent.file_number);
  return lib::Ok();
}

// Replaces the hash and keeps the rest of the record, so the entry's key does not change and the
// index stays as it is.
TeeResult<void> tee_fs_dirfile_update_hash(TeeFsDirfileDirh& dirh, const TeeFsDirfileFileh& dfh) {
  DirFileEntry dent;
  TRY(read_dent(dirh, dfh.idx, dent));
  KLOG_DEBUG(TARGET, "tee_fs_dirfile_update_hash: dent.file_number: {}, dfh.file_number: {}",
             dent.file_number, dfh.file_number);
  if (!dent.in_use() || dent.file_number != dfh.file_number || !test_file(dirh, dent.file_number)) {
    KLOG_ERROR(TARGET, "tee_fs_dirfile_update_hash: entry {} does not match its handle", dfh.idx);
    return lib::Err(TeeError::BadState);
  }
  __builtin_memcpy(dent.hash, dfh.hash, sizeof(dent.hash));
  return write_dent(dirh, size_t(dfh.idx), dent);
}

TeeResult<void> tee_fs_dirfile_commit_writes(TeeFsDirfileDirh& dirh,
                                             lib::Option<lib::Slice<uint8_t>> hash) {
  KLOG_DEBUG(TARGET,
             "tee_fs_dirfile_commit_writes: dirh.fh.fd: {:?} , dirh.fh.ht.data.head.counter: {}",
             *dirh.fh, dirh.fh->ht->data.head.counter);
  return dirh.fops->commit_writes(*dirh.fh, hash);
}

// Starts recording. The order is this call, the entry writes, tee_fs_dirfile_show_committed for
// the time of the commit, then tee_fs_dirfile_end_change. `unrecorded` is not reset, since earlier
// unsaved writes may still be uncommitted.
void tee_fs_dirfile_begin_change(TeeFsDirfileDirh& dirh) {
  dirh.nbefore = 0;
  dirh.recording = true;
  dirh.committed_view = false;
}

// False means some overwritten entry was not saved: reads then go on answering with the current
// entries, and the caller must allow for that.
bool tee_fs_dirfile_show_committed(TeeFsDirfileDirh& dirh) {
  dirh.recording = false;
  dirh.committed_view = !dirh.unrecorded;
  return dirh.committed_view;
}

void tee_fs_dirfile_end_change(TeeFsDirfileDirh& dirh, bool committed) {
  dirh.recording = false;
  dirh.committed_view = false;
  dirh.nbefore = 0;
  // After a failed commit the unrecorded writes are still not committed, so the flag has to
  // survive into the next change.
  if (committed) dirh.unrecorded = false;
}

void tee_fs_dirfile_release_number(TeeFsDirfileDirh& dirh, uint32_t n) { clear_file(dirh, n); }

// Returns the length of the name, with no terminating zero. The directory file has a fixed name;
// other files are named by their number in hex without leading zeros.
TeeResult<size_t> tee_fs_dirfile_fileh_to_fname(lib::Option<const TeeFsDirfileFileh&> dfh,
                                                lib::Slice<char> buf) {
  char name[16];
  size_t len = 0;
  if (dfh.is_none()) {
    for (const char* p = TEE_DIRF_NAME; *p; p++) name[len++] = *p;
  } else {
    static const char* D = "0123456789abcdef";
    char rev[8];
    size_t k = 0;
    uint32_t v = dfh->file_number;
    // Digits come out lowest first and are reversed below: 0x1a3 yields 3, a, 1 and becomes "1a3".
    // The test at the end lets number 0 give "0".
    do {
      rev[k++] = D[v & 15];
      v >>= 4;
    } while (v != 0);
    while (k > 0) name[len++] = rev[--k];
  }
  if (buf.size() < len) return lib::Err(TeeError::ShortBuffer);
  __builtin_memcpy(buf.data(), name, len);
  return len;
}

// The UUID is taken as it lies in memory, so on a little-endian machine the low byte of timeLow
// comes first.
TeeResult<void> tee_svc_storage_create_dirname(lib::Slice<char> buf, const TEE_UUID& uuid) {
  if (buf.size() < TEE_DIRNAME_BUFFER_REQUIRED_LEN) return lib::Err(TeeError::ShortBuffer);
  buf[0] = '/';
  auto r = tee_b2hs(lib::Slice<const uint8_t>(reinterpret_cast<const uint8_t*>(&uuid), 16),
                    buf.slice_from(1));
  if (r.is_err()) return lib::Err(TeeError::Generic);
  return lib::Ok();
}

}  // namespace tee_kernel
