// Self-tests of the REE file-system back end on the root disk (custom mode: they need a
// process): the primitives, the table's object operations through the kernel's file system,
// an object left in /tee for tests/qemu/73-tee-storage-file.sh, and the write benchmark.
#include "kfs/fs_context.h"
#include "klogger/klogger.h"
#include "kplat/kplat.h"
#include "mbedtls/sha256.h"
#include "tee_kernel/file_ops.h"
#include "tee_kernel/tee_fs_key_manager.h"
#include "tee_kernel/tee_ree_fs.h"
#include "unittest/unittest.h"

namespace {

using namespace tee_kernel;
using unittest::TestResult;

// The objects of these tests live under this one identifier, and the enumeration below lists only
// its namespace.
const TEE_UUID TEST_UUID{0x00000001, 0x0002, 0x0003, {4, 4, 4, 4, 4, 4, 4, 4}};

// The tests need a mounted root file system and a working storage key. Where either is lacking
// they report Ignored, not a failure.
bool ready() { return kfs::ROOT_FS_CONTEXT.get().is_some() && tee_fs_ssk_check().is_ok(); }
bool same(const uint8_t* a, const char* b, size_t n) {
  // The cast makes both sides unsigned, so bytes above 0x7F compare correctly where char is
  // signed.
  for (size_t i = 0; i < n; i++)
    if (a[i] != uint8_t(b[i])) return false;
  return true;
}
// A view of the string without its NUL. Nothing is copied, so the string must outlive the slice;
// the literals used here do.
lib::Slice<const uint8_t> text(const char* s) {
  return lib::Slice<const uint8_t>(reinterpret_cast<const uint8_t*>(s), __builtin_strlen(s));
}
struct HexText {
  // Two digits for each of at most 64 bytes, and the NUL: 2 * 64 + 1 = 129.
  char s[129];
};
HexText hex_text(const uint8_t* p, size_t n) {
  static constexpr char D[] = "0123456789abcdef";
  // Zeroed at the start, so the text is terminated wherever the loop ends. Input beyond 64 bytes
  // is cut off.
  HexText t{};
  for (size_t i = 0; i < n && i < 64; i++) {
    // The high half of the byte comes first: 0x5A becomes "5a".
    t.s[2 * i] = D[p[i] >> 4];
    t.s[2 * i + 1] = D[p[i] & 15];
  }
  return t;
}

// The identifier is stored as bytes with a separate length and no NUL.
tee_pobj make_pobj(const char* id) {
  tee_pobj p;
  p.uuid = TEST_UUID;
  p.obj_id = lib::Vec<uint8_t>::from_slice(text(id));
  p.obj_id_len = uint32_t(p.obj_id.size());
  p.fops = &REE_FS_OPS;
  return p;
}

#define UNITTEST_MODULE "tee_kernel::tee::tee_ree_fs::tests_tee_ree_fs"

UNITTEST_CUSTOM(test_ree_fs_primitive_operations) {
  if (!ready()) return TestResult::Ignored;
  TeeFsDirfileFileh dfh;
  // An arbitrary number that names the backing file; the same `dfh` is used at the end to remove
  // it.
  dfh.file_number = 0x12345678;
  dfh.idx = 1;
  auto fh = ree_fs_open_primitive(true, lib::Slice<uint8_t>(dfh.hash), TEST_UUID, dfh);
  UT_ASSERT(fh.is_ok());
  UT_ASSERT((*fh)->uuid == TEST_UUID);
  UT_ASSERT_EQ((*fh)->dfh.file_number, 0x12345678u);
  const char* t1 = "Hello, TEE World! This is a test message for ree_fs_primitive operations.";
  const char* t2 = " Additional data appended to the file.";
  // The lengths below are written as numbers, so this guards them against an edit of the text.
  UT_ASSERT_EQ(__builtin_strlen(t1), size_t(73));
  UT_ASSERT(ree_fs_write_primitive(**fh, 0, text(t1), {}, 73).is_ok());
  uint8_t buf[128] = {};
  // `len` is the room on entry and the number of bytes read on return, so it is set again before
  // each read.
  size_t len = 73;
  UT_ASSERT(ree_fs_read_primitive(**fh, 0, lib::Slice<uint8_t>(buf), {}, &len).is_ok());
  UT_ASSERT(len == 73 && same(buf, t1, 73));
  len = 10;
  UT_ASSERT(ree_fs_read_primitive(**fh, 0, lib::Slice<uint8_t>(buf), {}, &len).is_ok());
  UT_ASSERT(len == 10 && same(buf, t1, 10));
  len = 15;
  UT_ASSERT(ree_fs_read_primitive(**fh, 10, lib::Slice<uint8_t>(buf), {}, &len).is_ok());
  UT_ASSERT(len == 15 && same(buf, t1 + 10, 15));
  // Starts exactly where the first text ends, so the file grows to 73 + 38 = 111 bytes.
  UT_ASSERT(ree_fs_write_primitive(**fh, 73, text(t2), {}, 38).is_ok());
  len = sizeof(buf);
  UT_ASSERT(ree_fs_read_primitive(**fh, 0, lib::Slice<uint8_t>(buf), {}, &len).is_ok());
  // The read asked for 128 bytes and was cut at the end of the file. Comparing both parts shows
  // that the append left the first text intact.
  UT_ASSERT(len == 111 && same(buf, t1, 73) && same(buf + 73, t2, 38));
  *fh = lib::Box<TeeFsFd>();
  // The handle was dropped just before this, so the file is no longer open when it is removed.
  UT_ASSERT(tee_fs_rpc_remove_dfh(dfh).is_ok());
  return TestResult::Ok;
}

UNITTEST(test_ree_fs_echo) {
  UT_ASSERT(REE_FS_OPS.echo != nullptr);
  const char* e = REE_FS_OPS.echo();
  // 24 covers the 23 characters and the NUL, so a longer string would not match.
  UT_ASSERT(same(reinterpret_cast<const uint8_t*>(e), "TeeFileOperations->echo", 24));
  return TestResult::Ok;
}

// Create, write past the end, read, truncate, enumerate, rename and remove through the
// table; one object stays in /tee with a line the disk check compares with the host's
// reader.
UNITTEST_CUSTOM(test_ree_fs_object_operations) {
  if (!ready()) return TestResult::Ignored;
  // Objects survive on the disk between runs, the kept one by design. All three are removed before
  // use, and the results are ignored because on a first run there is nothing to remove.
  const tee_pobj a = make_pobj("selftest-a"), b = make_pobj("selftest-b"),
                 kept = make_pobj("selftest-kept");
  (void)REE_FS_OPS.remove(a);
  (void)REE_FS_OPS.remove(b);
  (void)REE_FS_OPS.remove(kept);
  auto fh = REE_FS_OPS.create(a, false, text("head"), text("attr"), {}, {}, 0);
  UT_ASSERT(fh.is_ok());
  // Without the overwrite flag an existing object is protected: the second create fails and the
  // first stays open and usable.
  UT_ASSERT_EQ(to_u32(REE_FS_OPS.create(a, false, {}, {}, {}, {}, 0).unwrap_err()),
               to_u32(TeeError::AccessConflict));
  const uint8_t z = 0x5A;
  // One byte at offset 10000 makes the object 10001 bytes long and leaves a gap behind the eight
  // bytes stored at creation.
  UT_ASSERT(REE_FS_OPS.write(**fh, 10000, lib::Slice<const uint8_t>(&z, 1), {}, 1).is_ok());
  REE_FS_OPS.close(&*fh);
  size_t size = 0;
  auto again = REE_FS_OPS.open(a, &size, {});
  UT_ASSERT(again.is_ok());
  UT_ASSERT_EQ(size, size_t(10001));
  uint8_t buf[16] = {};
  size_t len = 10;
  UT_ASSERT(REE_FS_OPS.read(**again, 0, lib::Slice<uint8_t>(buf), {}, &len).is_ok());
  // The head and the attributes sit one after the other at the start, and the gap behind them
  // reads as zeros.
  UT_ASSERT(len == 10 && same(buf, "headattr\0\0", 10));
  len = 10;
  UT_ASSERT(REE_FS_OPS.read(**again, 9997, lib::Slice<uint8_t>(buf), {}, &len).is_ok());
  // Only 10001 - 9997 = 4 bytes are left from that offset, and the last of them, index 3, is the
  // byte written at 10000.
  UT_ASSERT(len == 4 && buf[3] == 0x5A);
  UT_ASSERT(REE_FS_OPS.truncate(**again, 5000).is_ok());
  // Copied now because the handle is closed before the path is used for the last time.
  TeeFsDirfileFileh dfh = (*again)->dfh;
  char path[32] = "/tee/";
  // The name goes behind the five characters of "/tee/"; `n` is its length without that prefix.
  auto n = tee_fs_dirfile_fileh_to_fname(dfh, lib::Slice<char>(path + 5, 20));
  UT_ASSERT(n.is_ok());
  auto fsize = file_ops::tee_get_file_size(lib::StrView(path, 5 + *n));
  // The file on disk is larger than the object inside it: 32768 bytes for an object cut to 5000.
  UT_ASSERT(fsize.is_ok() && *fsize == 32768);
  REE_FS_OPS.close(&*again);

  auto fb = REE_FS_OPS.create(b, false, {}, {}, text("bee"), {}, 3);
  UT_ASSERT(fb.is_ok());
  REE_FS_OPS.close(&*fb);
  auto d = REE_FS_OPS.opendir(TEST_UUID);
  UT_ASSERT(d.is_ok());
  size_t seen = 0;
  tee_fs_dirent ent;
  while (REE_FS_OPS.readdir(**d, &ent).is_ok()) seen++;
  REE_FS_OPS.closedir(std::move(*d));
  // At least two, not exactly two, as the namespace may hold objects left by other tests.
  UT_ASSERT(seen >= 2);
  // Renaming without overwrite works because the target was removed at the start.
  UT_ASSERT(REE_FS_OPS.rename(b, kept, false).is_ok());
  UT_ASSERT_EQ(to_u32(REE_FS_OPS.open(b, nullptr, {}).unwrap_err()),
               to_u32(TeeError::ItemNotFound));
  UT_ASSERT(REE_FS_OPS.remove(a).is_ok());
  // Removing the object must delete its backing file too, not only its directory entry.
  UT_ASSERT(!file_ops::FileVariant::exists(lib::StrView(path, 5 + *n)));

  // "selftest-kept" stays, rewritten with a known content.
  static uint8_t data[3 * 4096 + 77];
  // The second term changes every 512 bytes, so neighbouring stretches of the data differ. The odd
  // length, 12365 bytes, ends in a partly filled block.
  for (size_t i = 0; i < sizeof(data); i++) data[i] = uint8_t(i * 31 + (i >> 9));
  auto fk =
      REE_FS_OPS.create(kept, true, {}, {}, lib::Slice<const uint8_t>(data), {}, sizeof(data));
  UT_ASSERT(fk.is_ok());
  REE_FS_OPS.close(&*fk);
  uint8_t digest[32];
  // The last argument, 0, selects SHA-256 and not SHA-224.
  UT_ASSERT(mbedtls_sha256_ret(data, sizeof(data), digest, 0) == 0);
  (void)klogger::print_fmt("tee ree_fs object: id={} length={} sha256={}\n",
                           hex_text(kept.obj_id.data(), kept.obj_id.size()).s, sizeof(data),
                           hex_text(digest, 32).s);
  return TestResult::Ok;
}

// Milliseconds (in thousandths) per write of 4 KiB and of 64 KiB through the table: the
// object's commit and the directory file's commit, every record synced.
UNITTEST_CUSTOM(bench_ree_fs_write) {
  if (!ready()) return TestResult::Ignored;
  const tee_pobj o = make_pobj("selftest-bench");
  // Static to keep 64 KiB off the stack.
  static uint8_t data[64 * 1024];
  // Created at full size, so the timed writes replace existing data and never extend the object.
  auto fh = REE_FS_OPS.create(o, true, {}, {}, lib::Slice<const uint8_t>(data), {}, sizeof(data));
  UT_ASSERT(fh.is_ok());
  uint64_t us[2] = {};
  const size_t sizes[2] = {4096, 64 * 1024};
  constexpr size_t ROUNDS = 8;
  for (size_t s = 0; s < 2; s++) {
    const uint64_t t0 = kplat::timer::now_ns();
    for (size_t r = 0; r < ROUNDS; r++) {
      // Changes the content in every round, so no write repeats the one before it.
      data[0] = uint8_t(r);
      UT_ASSERT(REE_FS_OPS.write(**fh, 0, lib::Slice<const uint8_t>(data, sizes[s]), {}, sizes[s])
                    .is_ok());
    }
    // Microseconds per write, averaged over the rounds. The report splits them into milliseconds
    // and thousandths: 12345 prints as 12.345.
    us[s] = (kplat::timer::now_ns() - t0) / 1000 / ROUNDS;
  }
  REE_FS_OPS.close(&*fh);
  UT_ASSERT(REE_FS_OPS.remove(o).is_ok());
  (void)klogger::print_fmt("tee ree_fs bench: write 4 KiB {}.{:03} ms, 64 KiB {}.{:03} ms\n",
                           us[0] / 1000, us[0] % 1000, us[1] / 1000, us[1] % 1000);
  return TestResult::Ok;
}

}  // namespace

// The table's echo entry, present in the self-test image only.
extern "C" const char* ree_fs_echo() { return "TeeFileOperations->echo"; }
