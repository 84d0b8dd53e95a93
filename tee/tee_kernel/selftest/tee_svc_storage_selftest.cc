// Self-tests of the persistent-object calls as a trusted application makes them (custom
// mode: each runs as the user thread of a fresh test process, its buffers in that process's
// memory, its objects on the root disk), the byte-to-hex and directory-name routines, the
// persistent-object registry and the directory file's names. The calls that need the disk
// and the storage key are ignored without them.
#include "kapi/unittest_support.h"
#include "kfs/fs_context.h"
#include "klogger/klogger.h"
#include "ktask/api.h"
#include "tee_kernel/syscall/handlers.h"
#include "tee_kernel/tee_fs_dirfile.h"
#include "tee_kernel/tee_fs_key_manager.h"
#include "tee_kernel/tee_misc.h"
#include "tee_kernel/tee_obj.h"
#include "tee_kernel/tee_pobj.h"
#include "tee_kernel/tee_ree_fs.h"
#include "tee_kernel/tee_svc_storage.h"
#include "tee_raw_sys/utee_types.h"
#include "unittest/unittest.h"
#include "user_mem.h"

namespace {

using kapi::unittest_support::TestUserBuffer;
using H = tee_kernel::syscall::TeeHandlers;
using namespace tee_kernel;
using unittest::TestResult;

// Turns a result into a plain number for comparison: 0 for success, otherwise the error's own
// value, so one assertion can check for an exact error.
template <class R>
uint32_t code(const R& r) {
  return r.is_ok() ? 0u : uint32_t(r.unwrap_err());
}

// The file system is looked up first and && stops there, so the key check runs only once a root
// file system exists.
bool ready() { return kfs::ROOT_FS_CONTEXT.get().is_some() && tee_fs_ssk_check().is_ok(); }

bool same(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (a[i] != b[i]) return false;
  return true;
}

using tee_kernel::selftest::Mem;

// Reads through the user address directly, so it works only while the process that owns the buffer
// is the current address space.
bool holds(uint64_t a, const char* s, size_t n) {
  return same(reinterpret_cast<const char*>(a), s, n);
}

constexpr uint64_t PRIVATE = 1;
// 0x400 | 7: the three low bits are read, write and write-meta access, and 0x400 lets create
// replace an object that already exists. The "left_open" object is never deleted, so a second run
// on the same disk depends on that bit.
constexpr uint64_t FLAGS_RW_META_OVW = 0x407;

// Creates `id` with "test_data"; the new handle, 0 on failure.
uint32_t create(Mem& m, const char* id, const char* data) {
  // The word starts at 0, the value that also stands for failure here; callers must check for a
  // nonzero handle before using it.
  const uint64_t h = m.word(0);
  // Id and data travel with explicit lengths that leave out the terminating zero, so "test_data"
  // is stored as 9 bytes. The 0 after the flags means no object to copy attributes from.
  auto r =
      H::syscall_storage_obj_create(PRIVATE, m.text(id), __builtin_strlen(id), FLAGS_RW_META_OVW, 0,
                                    m.text(data), __builtin_strlen(data), h);
  if (r.is_err()) {
    KLOG_ERROR("tee_kernel::tee::tee_svc_storage", "create {} failed: {:X}", lib::StrView(id),
               code(r));
    return 0;
  }
  return uint32_t(Mem::get(h));
}

#define UNITTEST_MODULE "tee_kernel::tee::tee_svc_storage::tests_tee_svc_storage"

// The layouts the calls share are decided when the image is built.
UNITTEST(test_size_of_val) {
  // 24 is also the length of the head that test_tee_pobj_two_creators writes out by hand, so a
  // change here must be made there too.
  static_assert(sizeof(tee_svc_storage_head) == 24);
  static_assert(sizeof(tee_raw_sys::utee_object_info) == 28);
  static_assert(sizeof(tee_fs_dirent::oid) == 64);
  return TestResult::Ok;
}

UNITTEST(test_syscall_storage_init) { return TestResult::Ok; }

UNITTEST(test_tee_b2hs_empty_input) {
  // The 'X' shows whether the terminator is written: an empty input still needs one output byte
  // for it, while the returned length stays 0.
  char out[1] = {'X'};
  auto r = tee_b2hs({}, lib::Slice<char>(out, 1));
  UT_ASSERT(r.is_ok());
  UT_ASSERT_EQ(*r, 0u);
  UT_ASSERT_EQ(out[0], 0);
  return TestResult::Ok;
}

UNITTEST_CUSTOM(test_syscall_storage_obj_open) {
  if (!ready()) return TestResult::Ignored;
  auto b = TestUserBuffer::new_(4096);
  UT_ASSERT(b.is_ok());
  Mem m{std::move(*b)};
  const uint32_t h = create(m, "test_object", "test_data");
  UT_ASSERT_NE(h, 0u);
  // Closing ends the handle but keeps the stored object, so the open below has to find it again by
  // its id.
  UT_ASSERT(H::syscall_cryp_obj_close(h).is_ok());
  const uint64_t out = m.word(0);
  UT_ASSERT(H::syscall_storage_obj_open(PRIVATE, m.text("test_object"), 11, 7, out).is_ok());
  UT_ASSERT_NE(Mem::get(out), 0u);
  // Deletion goes through the handle and ends it together with the object, so no close follows.
  UT_ASSERT(H::syscall_storage_obj_del(Mem::get(out)).is_ok());
  // Left open: the end of the test process's thread gives it back.
  UT_ASSERT_NE(create(m, "left_open", "kept"), 0u);
  return TestResult::Ok;
}

UNITTEST(test_tee_b2hs_null_termination) {
  const uint8_t in[1] = {0x12};
  // Two digits for the one input byte plus the terminator: exactly enough. The returned length, 2,
  // does not count the terminator.
  char out[3] = {'X', 'X', 'X'};
  auto r = tee_b2hs(lib::Slice<const uint8_t>(in), lib::Slice<char>(out, 3));
  UT_ASSERT(r.is_ok());
  UT_ASSERT_EQ(*r, 2u);
  UT_ASSERT(same(out, "12", 2));
  UT_ASSERT_EQ(out[2], 0);
  return TestResult::Ok;
}

UNITTEST(test_create_dirname_empty_buffer) {
  // C++ has no zero-length arrays, so the array has one element and the slice made from it is
  // empty.
  char d[1];
  UT_ASSERT_EQ(code(tee_svc_storage_create_dirname(lib::Slice<char>(d, 0), TEE_UUID{})),
               uint32_t(TeeError::ShortBuffer));
  return TestResult::Ok;
}

// Copies the bytes as they lie in memory, without swapping the integer fields. On a little-endian
// CPU the bytes 78 56 34 12 are the field 0x12345678, yet the expected name begins with 78563412.
TEE_UUID uuid_of(const uint8_t (&b)[16]) {
  TEE_UUID u;
  __builtin_memcpy(&u, b, 16);
  return u;
}

// Compares the whole name. 34 bytes are one slash, 32 hex digits and the terminator; the 'X' fill
// makes a digit or terminator that was not written show up as a mismatch.
bool dirname_is(const uint8_t (&bytes)[16], const char* want) {
  char d[34];
  __builtin_memset(d, 'X', sizeof(d));
  if (tee_svc_storage_create_dirname(lib::Slice<char>(d, 34), uuid_of(bytes)).is_err())
    return false;
  return same(d, want, 33) && d[33] == 0;
}

UNITTEST(test_create_dirname_exact_buffer) {
  const uint8_t u[16] = {0xDD, 0xCC, 0xBB, 0xAA, 0xFF, 0xEE, 0x22, 0x11,
                         0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA};
  UT_ASSERT(dirname_is(u, "/DDCCBBAAFFEE221133445566778899AA"));
  return TestResult::Ok;
}

UNITTEST(test_create_dirname_short_buffer) {
  // One byte short: 33 hold the slash and the 32 digits but not the terminator, and that alone
  // must be refused.
  char d[33];
  UT_ASSERT_EQ(code(tee_svc_storage_create_dirname(lib::Slice<char>(d, 33), TEE_UUID{})),
               uint32_t(TeeError::ShortBuffer));
  return TestResult::Ok;
}

UNITTEST(test_create_dirname_standard_uuid) {
  const uint8_t u[16] = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE,
                         0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  UT_ASSERT(dirname_is(u, "/78563412BC9AF0DE1122334455667788"));
  return TestResult::Ok;
}

UNITTEST(test_tee_b2hs_short_output_buffer) {
  const uint8_t in[2] = {0x12, 0x34};
  // Two bytes need four digits and a terminator, five in all, so four must give an error and not a
  // cut string.
  char out[4];
  UT_ASSERT(tee_b2hs(lib::Slice<const uint8_t>(in), lib::Slice<char>(out, 4)).is_err());
  return TestResult::Ok;
}

UNITTEST(test_create_dirname_all_zeros_uuid) {
  const uint8_t u[16] = {};
  UT_ASSERT(dirname_is(u, "/00000000000000000000000000000000"));
  return TestResult::Ok;
}

UNITTEST(test_tee_b2hs_uppercase_conversion) {
  const uint8_t in[3] = {0xAB, 0xCD, 0xEF};
  char out[7];
  auto r = tee_b2hs(lib::Slice<const uint8_t>(in), lib::Slice<char>(out, 7));
  UT_ASSERT(r.is_ok());
  UT_ASSERT_EQ(*r, 6u);
  UT_ASSERT(same(out, "ABCDEF", 6));
  UT_ASSERT_EQ(out[6], 0);
  return TestResult::Ok;
}

UNITTEST(test_create_dirname_specific_uuid_values) {
  // Values below 16 show that each byte keeps two digits: 1 becomes "01" and 10 becomes "0A".
  const uint8_t u[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  UT_ASSERT(dirname_is(u, "/0102030405060708090A0B0C0D0E0F10"));
  return TestResult::Ok;
}

// Follows one handle through its life, and each step relies on the position and size the step
// before it left. The object starts with 9 bytes, grows to 18, is cut back to 9, then is renamed
// and deleted.
UNITTEST_CUSTOM(test_syscall_storage_obj_create_type_data) {
  if (!ready()) return TestResult::Ignored;
  auto b = TestUserBuffer::new_(4096);
  UT_ASSERT(b.is_ok());
  Mem m{std::move(*b)};
  const uint32_t h = create(m, "test_object_create", "test_data");
  UT_ASSERT_NE(h, 0u);
  const uint64_t buf = m.take(16), count = m.word(0);
  // No seek is needed: after create the position is 0, so this returns the initial data and moves
  // on to 9.
  UT_ASSERT(H::syscall_storage_obj_read(h, buf, 9, count).is_ok());
  UT_ASSERT_EQ(Mem::get(count), 9u);
  UT_ASSERT(holds(buf, "test_data", 9));
  // Written at position 9, this lands behind the old text: the object is now "test_dataTEST_DATA",
  // 18 bytes long.
  UT_ASSERT(H::syscall_storage_obj_write(h, m.text("TEST_DATA"), 9).is_ok());
  // Whence 1 counts from the current position: 18 - 9 = 9, the start of the second half.
  UT_ASSERT(H::syscall_storage_obj_seek(h, -9, 1).is_ok());
  UT_ASSERT(H::syscall_storage_obj_read(h, buf, 9, count).is_ok());
  UT_ASSERT_EQ(Mem::get(count), 9u);
  UT_ASSERT(holds(buf, "TEST_DATA", 9));
  // Cuts off the second half. The reads left the position at 18, now beyond the end, so the seek
  // to 0 has to come before the next read.
  UT_ASSERT(H::syscall_storage_obj_trunc(h, 9).is_ok());
  UT_ASSERT(H::syscall_storage_obj_seek(h, 0, 0).is_ok());
  UT_ASSERT(H::syscall_storage_obj_read(h, buf, 9, count).is_ok());
  UT_ASSERT_EQ(Mem::get(count), 9u);
  UT_ASSERT(holds(buf, "test_data", 9));
  // The position is 9, the end of the data: such a read succeeds with a count of 0 and is not an
  // error.
  UT_ASSERT(H::syscall_storage_obj_read(h, buf, 1, count).is_ok());
  UT_ASSERT_EQ(Mem::get(count), 0u);
  // A position past the end is accepted and does not lengthen the object: data_size below is still
  // 9.
  UT_ASSERT(H::syscall_storage_obj_seek(h, 10, 0).is_ok());
  const uint64_t info = m.take(sizeof(tee_raw_sys::utee_object_info));
  UT_ASSERT(H::syscall_cryp_obj_get_info(h, info).is_ok());
  const auto& i = *reinterpret_cast<const tee_raw_sys::utee_object_info*>(info);
  UT_ASSERT_EQ(i.data_size, 9u);
  UT_ASSERT((i.handle_flags &
             (TEE_HANDLE_FLAG_PERSISTENT | TEE_HANDLE_FLAG_INITIALIZED | TEE_DATA_FLAG_ACCESS_READ |
              TEE_DATA_FLAG_ACCESS_WRITE | TEE_DATA_FLAG_ACCESS_WRITE_META)) != 0);
  // The type of an object created without attributes; the bytes BF 00 00 A0 in the head of
  // test_tee_pobj_two_creators are the same value.
  UT_ASSERT_EQ(i.obj_type, 0xA00000BFu);
  // The handle stays usable after the rename, and the delete below goes through it. 15 is the
  // length of the new id.
  UT_ASSERT(H::syscall_storage_obj_rename(h, m.text("test_object_new"), 15).is_ok());
  UT_ASSERT(H::syscall_storage_obj_del(h).is_ok());
  // Looks in the object table itself to show that the delete removed the handle as well.
  UT_ASSERT_EQ(code(tee_obj_get(h)), uint32_t(TeeError::ItemNotFound));
  return TestResult::Ok;
}

UNITTEST_CUSTOM(test_syscall_storage_obj_seek_rejects_invalid_whence) {
  if (!ready()) return TestResult::Ignored;
  auto b = TestUserBuffer::new_(4096);
  UT_ASSERT(b.is_ok());
  Mem m{std::move(*b)};
  const uint32_t h = create(m, "seek_invalid_whence", "seek_data");
  UT_ASSERT_NE(h, 0u);
  // Offset 0 is a valid position, so the refusal can only come from the whence. The handle
  // survives it, since the delete below still works.
  UT_ASSERT_EQ(code(H::syscall_storage_obj_seek(h, 0, 0xFFFFFFFF)),
               uint32_t(TeeError::BadParameters));
  UT_ASSERT(H::syscall_storage_obj_del(h).is_ok());
  return TestResult::Ok;
}

// Does not ask ready(): the refusal of bad flags must not depend on a disk or a key.
UNITTEST_CUSTOM(test_syscall_storage_obj_open_rejects_invalid_parameters) {
  auto b = TestUserBuffer::new_(4096);
  UT_ASSERT(b.is_ok());
  Mem m{std::move(*b)};
  const uint64_t id = m.text("missing_object"), out = m.word(0);
  // The bit lies above the low 32, so narrowing the flags before checking them would turn them
  // into 0 and hide it.
  UT_ASSERT_EQ(code(H::syscall_storage_obj_open(PRIVATE, id, 14, 0x4000000000000000, out)),
               uint32_t(TeeError::BadParameters));
  // With valid flags the call gets past the parameter check and fails later. Which error that is
  // depends on whether there is a disk and a key, so only success and BadParameters are ruled out.
  const uint32_t r = code(H::syscall_storage_obj_open(PRIVATE, id, 14, 1, out));
  UT_ASSERT_NE(r, 0u);
  UT_ASSERT_NE(r, uint32_t(TeeError::BadParameters));
  return TestResult::Ok;
}

UNITTEST_CUSTOM(test_syscall_storage_obj_create_rejects_invalid_parameters) {
  auto b = TestUserBuffer::new_(4096);
  UT_ASSERT(b.is_ok());
  Mem m{std::move(*b)};
  const uint64_t id = m.text("invalid_create"), out = m.word(0);
  UT_ASSERT_EQ(
      code(H::syscall_storage_obj_create(PRIVATE, id, 14, 0x8000000000000000, 0, 0, 0, out)),
      uint32_t(TeeError::BadParameters));
  // A null data address with a length of 4 is refused. The call above passes length 0 with its
  // null address, so there the flags are what is tested.
  UT_ASSERT_EQ(code(H::syscall_storage_obj_create(PRIVATE, id, 14, 1, 0, 0, 4, out)),
               uint32_t(TeeError::BadParameters));
  return TestResult::Ok;
}

#undef UNITTEST_MODULE
#define UNITTEST_MODULE "tee_kernel::tee::tee_pobj::tests"

UNITTEST(test_tee_pobj_get) {
  const uint8_t id[4] = {0x12, 0x34, 0x56, 0x78};
  // Counts are compared with this starting value because the registry is shared with the other
  // tests.
  const size_t before = tee_pobj_count();
  auto a =
      tee_pobj_get(TEE_UUID{}, lib::Slice<const uint8_t>(id), 0, TeePobjUsage::Enum, &REE_FS_OPS);
  UT_ASSERT(a.is_ok());
  // Other tests may hold records of their own: this key has exactly one.
  const size_t with_one = tee_pobj_count();
  UT_ASSERT(with_one == before || with_one == before + 1);
  // Takes the record's read lock for the whole comparison and releases it on return, so it can be
  // called again after the second lookup.
  auto check = [&](const TeePobjRef& p) {
    ksync::RwLockRead<tee_pobj> r(*p);
    return r->obj_id_len == 4 && r->obj_id.size() == 4 &&
           __builtin_memcmp(r->obj_id.data(), id, 4) == 0 && r->flags == 0 &&
           r->fops == &REE_FS_OPS && r->fops->echo != nullptr &&
           __builtin_strcmp(r->fops->echo(), "TeeFileOperations->echo") == 0;
  };
  UT_ASSERT(check(*a));
  // The same owner, id and back end must lead to the record already registered: the same pointer,
  // and a count that does not grow.
  auto b =
      tee_pobj_get(TEE_UUID{}, lib::Slice<const uint8_t>(id), 0, TeePobjUsage::Enum, &REE_FS_OPS);
  UT_ASSERT(b.is_ok());
  UT_ASSERT(TeePobjRef::ptr_eq(*a, *b));
  UT_ASSERT_EQ(tee_pobj_count(), with_one);
  UT_ASSERT(check(*b));
  // The records stay registered for the rest of the run.
  return TestResult::Ok;
}

UNITTEST(test_tee_pobj_default) {
  tee_pobj p;
  UT_ASSERT_EQ(p.obj_id_len, 0u);
  UT_ASSERT(p.obj_id.is_empty());
  UT_ASSERT(p.fops == nullptr);
  UT_ASSERT(!p.temporary && !p.creating);
  return TestResult::Ok;
}

UNITTEST(test_with_pobj_usage_lock) {
  for (uint32_t flags : {0u, 0x20u, 0x10u}) {
    auto r = with_pobj_usage_lock(flags, []() -> TeeResult<void> { return lib::Ok(); });
    UT_ASSERT(r.is_ok());
    // Looks only at the state afterwards: whatever the flags make the call do with the mutex, it
    // must be free on return.
    UT_ASSERT(!pobjs_usage_mutex().is_locked());
  }
  return TestResult::Ok;
}

// Two kernel tasks create one id at once, yielding to each other between the registry and
// the back end: one record at a time, one stored object, and the loser refused.
UNITTEST(test_tee_pobj_two_creators) {
  if (!ready()) return TestResult::Ignored;
  // An owner used by this test alone, so the directory listing at the end counts only the object
  // made here.
  const TEE_UUID owner{0x7717C0DE, 0x0001, 0x0002, {3, 3, 3, 3, 3, 3, 3, 3}};
  const uint8_t id[4] = {'t', 'w', 'i', 'n'};
  const uint32_t flags = TEE_DATA_FLAG_ACCESS_WRITE | TEE_DATA_FLAG_ACCESS_WRITE_META;
  const size_t before = tee_pobj_count();
  // 1 is neither success nor AccessConflict, so a creator that never stored its outcome fails the
  // check below.
  uint32_t status[2] = {1, 1};
  size_t most = 0;
  auto creator = [&](int me) {
    auto po = tee_pobj_get(owner, lib::Slice<const uint8_t>(id), flags, TeePobjUsage::Create,
                           &REE_FS_OPS);
    // Sampled right after the lookup, while a winner still holds its record. A refused lookup that
    // left a record behind would raise the peak to 2.
    if (tee_pobj_count() - before > most) most = tee_pobj_count() - before;
    // Lets the other task ask for the id while this record is still being created; without it one
    // task could finish before the other begins and the two would never meet.
    ktask::api::yield_now();
    if (po.is_err()) {
      status[me] = code(po);
      return;
    }
    // A 24-byte head in little-endian order: bytes 12 to 15 are all ones, and bytes 16 to 19 give
    // the type 0xA00000BF.
    const uint8_t head[24] = {0,    0,    0,    0,    0,    0, 0, 0,    0, 0, 0, 0,
                              0xFF, 0xFF, 0xFF, 0xFF, 0xBF, 0, 0, 0xA0, 0, 0, 0, 0};
    {
      // The write lock covers both the back end's create and the step that ends the creating
      // state, so no reader sees the record in between. The block drops the lock before the task
      // yields and gives the record back.
      ksync::RwLockWrite<tee_pobj> w(**po);
      auto fh = REE_FS_OPS.create(*w, false, lib::Slice<const uint8_t>(head), {}, {}, {}, 0);
      status[me] = code(fh);
      if (fh.is_ok()) REE_FS_OPS.close(&*fh);
      tee_pobj_create_final(*po, *w);
    }
    ktask::api::yield_now();
    // Uses the same flags and usage as the lookup. After it the registry count must be back at its
    // starting value.
    tee_pobj_release(std::move(*po), flags, TeePobjUsage::Create);
  };
  // Both tasks refer to locals of this function, so they must be joined before it returns and
  // before status and most are read.
  auto a = ktask::api::spawn_task(ktask::TaskInner::make([&] { creator(0); }, "pobj-a", 0x40000));
  auto b = ktask::api::spawn_task(ktask::TaskInner::make([&] { creator(1); }, "pobj-b", 0x40000));
  (void)a->join();
  (void)b->join();
  // Either task may win, depending on scheduling, so both orders are accepted, but never two
  // successes or two refusals.
  const uint32_t conflict = uint32_t(TeeError::AccessConflict);
  UT_ASSERT((status[0] == 0 && status[1] == conflict) || (status[0] == conflict && status[1] == 0));
  UT_ASSERT_EQ(most, 1u);
  UT_ASSERT_EQ(tee_pobj_count(), before);
  // One stored object under the id.
  auto d = REE_FS_OPS.opendir(owner);
  UT_ASSERT(d.is_ok());
  // The loop ends at the first readdir that fails, which is how the end of the directory shows.
  size_t listed = 0;
  tee_fs_dirent ent;
  while (REE_FS_OPS.readdir(**d, &ent).is_ok()) listed++;
  REE_FS_OPS.closedir(std::move(*d));
  UT_ASSERT_EQ(listed, 1u);
  // A record built by hand and not registered: owner, id and back end are filled in for the
  // removal. Without this the object would still be on the disk in a later run.
  tee_pobj gone;
  gone.uuid = owner;
  UT_ASSERT(gone.obj_id.try_extend_from_slice(lib::Slice<const uint8_t>(id)).is_ok());
  gone.obj_id_len = 4;
  gone.fops = &REE_FS_OPS;
  UT_ASSERT(REE_FS_OPS.remove(gone).is_ok());
  return TestResult::Ok;
}

#undef UNITTEST_MODULE
#define UNITTEST_MODULE "tee_kernel::tee::fs_dirfile::tests_tee_fs_dirfile"

// The outcome as plain values. len is set only on success, and s starts zeroed; the buffer size
// passed to fname must not exceed its 16 bytes.
struct Fname {
  uint32_t status;
  size_t len;
  char s[16];
};
Fname fname(lib::Option<uint32_t> number, size_t buf) {
  Fname f{};
  TeeFsDirfileFileh dfh;
  auto r = [&] {
    // No number asks for the name of the directory file itself; a number asks for the name of a
    // numbered file.
    if (number.is_none())
      return tee_fs_dirfile_fileh_to_fname(lib::None, lib::Slice<char>(f.s, buf));
    dfh.file_number = *number;
    return tee_fs_dirfile_fileh_to_fname(dfh, lib::Slice<char>(f.s, buf));
  }();
  f.status = code(r);
  if (r.is_ok()) f.len = *r;
  return f;
}
constexpr uint32_t SHORT = uint32_t(TeeError::ShortBuffer);

UNITTEST(test_fileh_none_case) {
  // Seven characters fill the buffer completely: unlike tee_b2hs, this routine needs no room for a
  // terminator.
  Fname f = fname(lib::None, 7);
  UT_ASSERT_EQ(f.status, 0u);
  UT_ASSERT_EQ(f.len, 7u);
  UT_ASSERT(same(f.s, "dirf.db", 7));
  return TestResult::Ok;
}

UNITTEST(test_fileh_empty_buffer) {
  UT_ASSERT_EQ(fname(0x1234u, 0).status, SHORT);
  return TestResult::Ok;
}

UNITTEST(test_fileh_exact_buffer_dirf_db) {
  Fname f = fname(lib::None, 7);
  UT_ASSERT_EQ(f.len, 7u);
  UT_ASSERT(same(f.s, "dirf.db", 7));
  return TestResult::Ok;
}

UNITTEST(test_fileh_short_buffer_dirf_db) {
  UT_ASSERT_EQ(fname(lib::None, 6).status, SHORT);
  return TestResult::Ok;
}

UNITTEST(test_fileh_some_zero_filenumber) {
  // Zero still gives one digit, not an empty name.
  Fname f = fname(0u, 2);
  UT_ASSERT_EQ(f.len, 1u);
  UT_ASSERT(same(f.s, "0", 1));
  return TestResult::Ok;
}

UNITTEST(test_fileh_some_large_filenumber) {
  // The longest name of a 32-bit number: eight digits, in lower case, where tee_b2hs writes upper
  // case.
  Fname f = fname(0xFFFFFFFFu, 8);
  UT_ASSERT_EQ(f.len, 8u);
  UT_ASSERT(same(f.s, "ffffffff", 8));
  return TestResult::Ok;
}

UNITTEST(test_fileh_some_small_filenumber) {
  // Leading zeros are dropped, so 0xABCD takes four characters and just fits.
  Fname f = fname(0xABCDu, 4);
  UT_ASSERT_EQ(f.len, 4u);
  UT_ASSERT(same(f.s, "abcd", 4));
  return TestResult::Ok;
}

UNITTEST(test_fileh_exact_buffer_file_number) {
  // With a spare byte in the buffer, the result is the number of digits, 6, and not the buffer
  // size.
  Fname f = fname(0xABCDEFu, 7);
  UT_ASSERT_EQ(f.len, 6u);
  UT_ASSERT(same(f.s, "abcdef", 6));
  return TestResult::Ok;
}

UNITTEST(test_fileh_short_buffer_file_number) {
  // 0x1234 needs four characters; three must be refused, not filled with a shortened name that
  // could belong to another file.
  UT_ASSERT_EQ(fname(0x1234u, 3).status, SHORT);
  return TestResult::Ok;
}

}  // namespace
