/*
 * Pins down on the host the calculations behind open, dup, close_range, fallocate and copying
 * between two files. Constants are compared with the system headers at compile time, so a wrong
 * flag value stops the build. The descriptor tests fill a Table with objects that carry the number
 * they were opened at, which lets id_at show whose object a slot names after a dup. The copy tests
 * drive do_send through run with two FakeEnds, whose limits and errors are set beforehand and
 * whose logs are read afterwards. Tests share no tables or ends, so their order doesn't matter.
 */
#include "kapi/syscall/fd_calc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/close_range.h>

#include <cstring>
#include <string>
#include <vector>

#include "kapi/file/fd_table.h"
#include "linux_sysno/errno_macros_undef.h"

using namespace kapi::syscall::fdcalc;
using kapi::file::FdTable;
using kapi::file::FileKind;
using kapi::file::FileLike;
using kapi::file::FileLikeRef;
using kerrno::KError;
using kerrno::KErrorKind;

// The flag values against the host's <fcntl.h>.
static_assert(oflag::ACCMODE == O_ACCMODE && oflag::WRONLY == O_WRONLY && oflag::RDWR == O_RDWR);
static_assert(oflag::CREAT == O_CREAT && oflag::EXCL == O_EXCL && oflag::NOCTTY == O_NOCTTY);
static_assert(oflag::TRUNC == O_TRUNC && oflag::APPEND == O_APPEND);
static_assert(oflag::NONBLOCK == O_NONBLOCK && oflag::DIRECT == O_DIRECT);
// LARGEFILE is compared with a literal because 64-bit glibc defines O_LARGEFILE as 0.
static_assert(oflag::LARGEFILE == 0x8000 && oflag::DIRECTORY == O_DIRECTORY);
static_assert(oflag::NOFOLLOW == O_NOFOLLOW && oflag::CLOEXEC == O_CLOEXEC);
// O_TMPFILE contains the O_DIRECTORY bit, which is why the O_TMPFILE row of the table below
// expects directory to be set.
static_assert(oflag::PATH == O_PATH && (O_TMPFILE & oflag::DIRECTORY) != 0);
static_assert(fcntl_cmd::DUPFD == F_DUPFD && fcntl_cmd::GETFD == F_GETFD &&
              fcntl_cmd::SETFD == F_SETFD && fcntl_cmd::GETFL == F_GETFL &&
              fcntl_cmd::SETFL == F_SETFL && fcntl_cmd::GETLK == F_GETLK &&
              fcntl_cmd::SETLK == F_SETLK && fcntl_cmd::SETLKW == F_SETLKW);
static_assert(fcntl_cmd::OFD_GETLK == F_OFD_GETLK && fcntl_cmd::OFD_SETLK == F_OFD_SETLK &&
              fcntl_cmd::OFD_SETLKW == F_OFD_SETLKW);
static_assert(fcntl_cmd::DUPFD_CLOEXEC == F_DUPFD_CLOEXEC &&
              fcntl_cmd::SETPIPE_SZ == F_SETPIPE_SZ && fcntl_cmd::GETPIPE_SZ == F_GETPIPE_SZ);
static_assert(RANGE_UNSHARE == CLOSE_RANGE_UNSHARE && RANGE_CLOEXEC == CLOSE_RANGE_CLOEXEC);

namespace {

TEST(OpenFlags, Table) {
  struct Case {
    uint32_t flags;
    bool read, write, append, truncate, create, create_new, directory, no_follow, direct, path;
  };
  // Access mode 3 (O_ACCMODE) counts as read and write. The last row still reads, since its access
  // bits are 0, and its O_NOCTTY, O_SYNC and O_NOATIME show up in none of the compared fields.
  const Case cases[] = {
      {O_RDONLY, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {O_WRONLY, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
      {O_RDWR, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0},
      {O_ACCMODE, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0},
      {O_WRONLY | O_APPEND, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0},
      {O_WRONLY | O_CREAT | O_TRUNC, 0, 1, 0, 1, 1, 0, 0, 0, 0, 0},
      {O_RDONLY | O_CREAT, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0},
      {O_RDWR | O_CREAT | O_EXCL, 1, 1, 0, 0, 1, 1, 0, 0, 0, 0},
      {O_RDWR | O_EXCL, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0},  // O_EXCL alone is ignored
      {O_DIRECTORY | O_NOFOLLOW, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0},
      {O_TMPFILE | O_RDWR, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0},
      {O_DIRECT | O_PATH | O_NOCTTY | O_SYNC | O_NOATIME, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1},
  };
  for (const Case& c : cases) {
    const kfs::OpenOptions o = open_options(c.flags, 0777, 022);
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(o.read, c.read);
    EXPECT_EQ(o.write, c.write);
    EXPECT_EQ(o.append, c.append);
    EXPECT_EQ(o.truncate, c.truncate);
    EXPECT_EQ(o.create, c.create);
    EXPECT_EQ(o.create_new, c.create_new);
    EXPECT_EQ(o.directory, c.directory);
    EXPECT_EQ(o.no_follow, c.no_follow);
    EXPECT_EQ(o.direct, c.direct);
    EXPECT_EQ(o.path, c.path);
    // The umask is already applied here: 0777 without the bits of 022 is 0755.
    EXPECT_EQ(o.mode, 0755u);
    ASSERT_TRUE(o.user.is_some());
    EXPECT_EQ(o.user->uid, 0u);
    EXPECT_EQ(o.user->gid, 0u);
  }
  // The file type bits of 0106666 are dropped and the set-id bits stay: 06666 without 027 is
  // 06640.
  EXPECT_EQ(open_options(O_CREAT | O_WRONLY, 0106666, 027).mode, 06640u);
}

TEST(OpenFlags, CreateWithDirectoryIsRefused) {
  EXPECT_EQ(check_open_flags(O_CREAT | O_DIRECTORY).unwrap_err(), KError(KErrorKind::InvalidInput));
  // O_TMPFILE brings O_DIRECTORY with it, so this is the same refused pair as above.
  EXPECT_EQ(check_open_flags(O_CREAT | O_TMPFILE | O_RDWR).unwrap_err(),
            KError(KErrorKind::InvalidInput));
  EXPECT_TRUE(check_open_flags(O_CREAT | O_EXCL | O_RDWR).is_ok());
  EXPECT_TRUE(check_open_flags(O_DIRECTORY).is_ok());
}

TEST(OpenFlags, StatusKeepsTheAccessModeAsOpened) {
  // The creation flags and O_CLOEXEC vanish from the status, and 0x8000, the LARGEFILE bit, is
  // added. The O_PATH case below is the exception that doesn't get it.
  EXPECT_EQ(opened_status(O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC), uint32_t(O_WRONLY) | 0x8000);
  EXPECT_EQ(opened_status(O_RDWR | O_APPEND | O_EXCL | O_NOCTTY),
            uint32_t(O_RDWR | O_APPEND) | 0x8000);
  EXPECT_EQ(opened_status(O_RDONLY | O_DIRECTORY), uint32_t(O_DIRECTORY) | 0x8000);
  EXPECT_EQ(opened_status(O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW),
            uint32_t(O_PATH | O_DIRECTORY | O_NOFOLLOW));
}

TEST(Ranges, UserRangeAndCounts) {
  EXPECT_EQ(*user_range(0x1000, 10), 10u);
  EXPECT_EQ(*user_range(0, 0), 0u);  // nothing to move: no address check
  // Long counts are cut, not refused: 0x7ffff000 is INT32_MAX rounded down to a 4096-byte page.
  EXPECT_EQ(*user_range(0x10000, uint64_t(1) << 40), 0x7ffff000u);
  // The range may end exactly at 0x800000000000; the second pair below is one byte longer and
  // fails.
  EXPECT_EQ(*user_range(0x800000000000 - 16, 16), 16u);
  // In order: below the lowest accepted page, one byte over the top, starting at the top, in the
  // upper half, and a sum that wraps (the last pair would end at 3, so a check of the end alone
  // would let it through).
  for (auto [p, n] : {std::pair<uint64_t, uint64_t>{0xfff, 1},
                      {0x800000000000 - 16, 17},
                      {0x800000000000, 1},
                      {0xffff800000000000, 8},
                      {~uint64_t(0) - 4, 8}})
    EXPECT_EQ(user_range(p, n).unwrap_err(), KError(KErrorKind::BadAddress)) << p << "+" << n;

  EXPECT_TRUE(check_offset(0, 100).is_ok());
  // Offset plus count may equal INT64_MAX; one more, as in 101 below, would overflow the signed
  // offset.
  EXPECT_TRUE(check_offset(INT64_MAX - 100, 100).is_ok());
  EXPECT_EQ(check_offset(-1, 0).unwrap_err(), KError(KErrorKind::InvalidInput));
  EXPECT_EQ(check_offset(INT64_MAX - 100, 101).unwrap_err(), KError(KErrorKind::InvalidInput));

  // Both ranges have the length given last and exclude their end, so 0..99 and 100..199 only
  // touch. With length 0 even equal starts share nothing.
  EXPECT_FALSE(ranges_overlap(0, 100, 100));
  EXPECT_TRUE(ranges_overlap(0, 99, 100));
  EXPECT_TRUE(ranges_overlap(500, 450, 100));
  EXPECT_FALSE(ranges_overlap(5, 5, 0));
}

TEST(Ranges, Fallocate) {
  EXPECT_EQ(*fallocate_length(0, 0, 100, 1000), 1000u);  // never shrinks
  // The result is the new file size: 1000 + 24 is past the old 1000, so it grows to 1024. With
  // FALLOC_KEEP_SIZE the old size comes back unchanged.
  EXPECT_EQ(*fallocate_length(0, 1000, 24, 1000), 1024u);
  EXPECT_EQ(*fallocate_length(FALLOC_KEEP_SIZE, 1000, 24, 10), 10u);
  const KError unsupported(KErrorKind::OperationNotSupported);
  for (uint32_t mode : {0x2u, 0x3u, 0x8u, 0x10u, 0x20u, 0x40u, 0x80u})  // holes, ranges, unknown
    EXPECT_EQ(fallocate_length(mode, 0, 100, 0).unwrap_err(), unsupported) << mode;
  const KError inval(KErrorKind::InvalidInput);
  // Mode 0x3 is unsupported too, so this fixes the order: offset and length are checked before the
  // mode.
  EXPECT_EQ(fallocate_length(0x3, -1, 100, 0).unwrap_err(), inval);
  EXPECT_EQ(fallocate_length(0, -1, 100, 0).unwrap_err(), inval);
  EXPECT_EQ(fallocate_length(0, 0, 0, 0).unwrap_err(), inval);
  EXPECT_EQ(fallocate_length(0, 0, -5, 0).unwrap_err(), inval);
  // INT64_MAX + 1 has no signed form, and the failure is compared by its errno number instead of a
  // KErrorKind.
  EXPECT_EQ(fallocate_length(0, INT64_MAX, 1, 0).unwrap_err().to_errno().value(), 27);  // EFBIG
}

class FdObj final : public FileLike {
 public:
  static constexpr FileKind KIND = FileKind::Dummy;
  explicit FdObj(int id) : id(id) {}
  FileKind kind() const override { return KIND; }
  kpoll::IoEvents poll() override { return kpoll::IoEvents(); }
  void register_waker(ktask::Context&, kpoll::IoEvents) override {}
  KResult<lib::String> path() override { return lib::String::from("x"); }
  int id;
};

FileLikeRef fd_obj(int id) { return FileLikeRef(lib::Arc<FdObj>::make(id)); }
// The cast is unchecked, so this is only for tables filled with FdObj; a closed descriptor fails
// at the unwrap.
int id_at(FdTable& t, int32_t fd) { return static_cast<FdObj&>(*t.get(fd).unwrap()).id; }
// The tests compare this list with ascending vectors, so they also rely on for_each going from low
// to high.
std::vector<int32_t> open_fds(const FdTable& t) {
  std::vector<int32_t> v;
  t.for_each([&](int32_t fd, const kapi::file::FileDescriptor&) { v.push_back(fd); });
  return v;
}

// Opens each number with an object whose id is that number and with cloexec off, so a later mark
// or a foreign id must come from the call under test.
struct Table {
  lib::Box<FdTable> t = lib::Box<FdTable>::make();
  explicit Table(std::initializer_list<int32_t> fds) {
    for (int32_t fd : fds) EXPECT_TRUE(t->add_at(fd, fd_obj(fd), false).is_ok());
  }
};

TEST(DescriptorTable, CloseRange) {
  const KError inval(KErrorKind::InvalidInput);
  // The bounds are unsigned: read as signed, ~0u would be -1 and this range would look reversed.
  EXPECT_TRUE(check_close_range(3, ~0u, 0).is_ok());  // to the end, as closefrom(3)
  EXPECT_EQ(check_close_range(5, 4, 0).unwrap_err(), inval);
  EXPECT_TRUE(check_close_range(0x80000000u, 0x80000001u, 0).is_ok());
  EXPECT_EQ(check_close_range(~0u, 0x80000000u, 0).unwrap_err(), inval);
  EXPECT_EQ(check_close_range(0, 10, 0x8).unwrap_err(), inval);
  EXPECT_TRUE(check_close_range(3, 0x7fffffff, RANGE_UNSHARE | RANGE_CLOEXEC).is_ok());

  Table a({0, 1, 2});
  close_range(*a.t, 3, 1000, false);  // nothing open there
  EXPECT_EQ(open_fds(*a.t), (std::vector<int32_t>{0, 1, 2}));

  Table b({0, 1, 5, 7, 700, 1023});
  // Both ends are included: 1 and 700 go with those between, while 0 and 1023 stay.
  close_range(*b.t, 1, 700, false);
  EXPECT_EQ(open_fds(*b.t), (std::vector<int32_t>{0, 1023}));
  close_range(*b.t, 0, 0x7fffffff, false);
  EXPECT_EQ(b.t->count(), 0u);
  close_range(*b.t, 0, 10, false);  // empty table

  Table d({0, 1, 2, 3, 1023});
  close_range(*d.t, 0x80000000u, ~0u, false);  // past the table: nothing
  close_range(*d.t, 3, ~0u, false);
  EXPECT_EQ(open_fds(*d.t), (std::vector<int32_t>{0, 1, 2}));

  Table c({0, 3, 9, 12});
  close_range(*c.t, 0, 10, true);  // only marks
  EXPECT_EQ(open_fds(*c.t), (std::vector<int32_t>{0, 3, 9, 12}));
  for (int32_t fd : {0, 3, 9}) EXPECT_TRUE(c.t->slot(fd)->cloexec) << fd;
  EXPECT_FALSE(c.t->slot(12)->cloexec);
}

TEST(DescriptorTable, Dup3) {
  Table a({0, 1, 4});
  // Equal numbers are an error here even though descriptor 1 is open. The next three cases are a
  // target over the default limit, a closed source and a negative target.
  EXPECT_EQ(dup3(*a.t, 1, 1, false).unwrap_err(), KError(KErrorKind::InvalidInput));
  EXPECT_EQ(dup3(*a.t, 0, 5000, false).unwrap_err(), KError(KErrorKind::BadFileDescriptor));
  EXPECT_EQ(dup3(*a.t, 2, 6, false).unwrap_err(), KError(KErrorKind::BadFileDescriptor));
  EXPECT_EQ(dup3(*a.t, 0, -1, false).unwrap_err(), KError(KErrorKind::BadFileDescriptor));
  EXPECT_EQ(open_fds(*a.t), (std::vector<int32_t>{0, 1, 4}));  // unchanged

  // Onto an open number: the old object goes, the new slot carries the flag given.
  FileLikeRef held = a.t->get(4).unwrap();
  // One reference is held here and one by slot 4. The dup3 below replaces the slot's object, so
  // only ours remains, and id 0 shows that slot 4 now names the object of descriptor 0.
  EXPECT_EQ(held.strong_count(), 2u);
  EXPECT_EQ(*dup3(*a.t, 0, 4, true), 4);
  EXPECT_EQ(held.strong_count(), 1u);
  EXPECT_EQ(id_at(*a.t, 4), 0);
  EXPECT_TRUE(a.t->slot(4)->cloexec);
  EXPECT_EQ(*dup3(*a.t, 1, 1023, false), 1023);
  EXPECT_EQ(id_at(*a.t, 1023), 1);
  // Past the default table: the table grows, up to the limit given.
  EXPECT_EQ(dup3(*a.t, 0, 5000, false, 5000).unwrap_err(), KError(KErrorKind::BadFileDescriptor));
  // The limit is exclusive: number 5000 needs a limit of 5001, and a capacity of at least as many
  // slots.
  EXPECT_EQ(*dup3(*a.t, 0, 5000, false, 5001), 5000);
  EXPECT_EQ(id_at(*a.t, 5000), 0);
  EXPECT_EQ(a.t->highest(), 5000);
  EXPECT_GE(a.t->capacity(), 5001u);
}

// A raised limit: numbers past the slots the table starts with come from its growth, the
// lowest free first, and the limit still holds.
TEST(DescriptorTable, GrowsPastTheDefault) {
  Table a({0});
  FileLikeRef f = a.t->get(0).unwrap();
  // Number 0 is taken, so the adds give 1 to 1099 and fill the table to its limit of 1100, all
  // with one shared object.
  for (int32_t want = 1; want < 1100; ++want) ASSERT_EQ(*a.t->add(f, false, 1100), want);
  EXPECT_EQ(a.t->add(f, false, 1100).unwrap_err(), KError(KErrorKind::TooManyOpenFiles));
  ASSERT_TRUE(a.t->take(1050).is_ok());
  EXPECT_EQ(*a.t->add(f, false, 1100), 1050);
  // The minimum 1099 is in use, so the search goes on to 1100, which the higher limit allows; the
  // copy then holds 0 to 1100, 1101 in all.
  EXPECT_EQ(*dup_from(*a.t, 0, 1099, false, 2000), 1100);
  auto copy = a.t->try_clone().unwrap();
  EXPECT_EQ(copy->count(), 1101u);
  EXPECT_EQ(copy->highest(), 1100);
}

// open's number taken before the file is made: it counts against the limit and is the
// lowest free one, but names nothing until installed (EBADF for the calls, EBUSY for dup2
// onto it, absent from listings and copies); given back, it is free again.
TEST(DescriptorTable, ReservedNumber) {
  Table a({0, 1, 3});
  EXPECT_EQ(*a.t->reserve(5), 2);
  // Three open descriptors and one reservation. After the second one, 0 to 4 are all spoken for,
  // so both reserve and add fail at limit 5.
  EXPECT_EQ(a.t->count(), 4u);
  EXPECT_EQ(*a.t->reserve(5), 4);
  EXPECT_EQ(a.t->reserve(5).unwrap_err(), KError(KErrorKind::TooManyOpenFiles));
  EXPECT_EQ(a.t->add(fd_obj(9), false, 5).unwrap_err(), KError(KErrorKind::TooManyOpenFiles));
  EXPECT_EQ(a.t->get(2).unwrap_err(), KError(KErrorKind::BadFileDescriptor));
  EXPECT_EQ(a.t->take(2).unwrap_err(), KError(KErrorKind::BadFileDescriptor));
  EXPECT_TRUE(a.t->slot(2).is_none());
  EXPECT_EQ(dup3(*a.t, 0, 2, false).unwrap_err(), KError(KErrorKind::ResourceBusy));
  close_range(*a.t, 0, 10, true);
  EXPECT_EQ(open_fds(*a.t), (std::vector<int32_t>{0, 1, 3}));
  // The copy drops the two reservations and counts only 0, 1 and 3.
  EXPECT_EQ(a.t->try_clone().unwrap()->count(), 3u);
  a.t->install(2, fd_obj(2), true);
  EXPECT_EQ(id_at(*a.t, 2), 2);
  a.t->unreserve(4);
  EXPECT_EQ(open_fds(*a.t), (std::vector<int32_t>{0, 1, 2, 3}));
  EXPECT_EQ(a.t->count(), 4u);
  // Success under the same limit of 5 shows that unreserve gave the number back.
  EXPECT_EQ(*a.t->add(fd_obj(4), false, 5), 4);
  close_range(*a.t, 0, 10, false);
  EXPECT_EQ(a.t->count(), 0u);
}

TEST(DescriptorTable, DupFromTheMinimum) {
  Table a({0, 1, 2, 10, 11, 64});
  // The search starts at the minimum: 10 and 11 are taken, so 12 is the first free one.
  EXPECT_EQ(*dup_from(*a.t, 1, 10, false, 1024), 12);
  EXPECT_EQ(*dup_from(*a.t, 1, 0, false, 1024), 3);
  EXPECT_EQ(*dup_from(*a.t, 2, 64, true, 1024), 65);
  EXPECT_TRUE(a.t->slot(65)->cloexec);
  EXPECT_EQ(*dup_from(*a.t, 2, 1023, false, 1024), 1023);
  // Lower numbers are still free, but none from 1023 up to the limit, so the table counts as full
  // for this request. A minimum at or over the limit, as with 100 and 100 below, is InvalidInput
  // instead.
  EXPECT_EQ(dup_from(*a.t, 2, 1023, false, 1024).unwrap_err(),
            KError(KErrorKind::TooManyOpenFiles));
  EXPECT_EQ(dup_from(*a.t, 2, -1, false, 1024).unwrap_err(), KError(KErrorKind::InvalidInput));
  EXPECT_EQ(dup_from(*a.t, 2, 100, false, 100).unwrap_err(), KError(KErrorKind::InvalidInput));
  EXPECT_EQ(dup_from(*a.t, 7, 20, false, 1024).unwrap_err(), KError(KErrorKind::BadFileDescriptor));
  EXPECT_EQ(a.t->highest(), 1023);
}

// A source of `data` in reads of at most `per_read`, failing with `read_error` once its
// bytes run out (or ending at 0); a sink taking at most `per_write` per call, failing with
// `write_error` after `write_budget` bytes.
struct FakeEnd final : SendEnd {
  std::string data;
  size_t pos = 0;
  size_t per_read = SIZE_MAX;
  lib::Option<KError> read_error;
  bool is_ready = true;
  std::vector<size_t> reads;
  size_t committed = 0;

  std::string out;
  size_t per_write = SIZE_MAX;
  size_t write_budget = SIZE_MAX;
  lib::Option<KError> write_error;

  KResult<size_t> read(lib::MutBytes buf) override {
    // The error waits until all the data is out, so a test that sets both gets progress first and
    // the failure after it.
    if (pos == data.size()) {
      if (read_error.is_some()) return lib::Err(*read_error);
      return size_t(0);
    }
    size_t n = std::min({buf.size(), per_read, data.size() - pos});
    std::memcpy(buf.data(), data.data() + pos, n);
    pos += n;
    // Only reads that gave bytes are logged; the final empty or failing one leaves no entry.
    reads.push_back(n);
    return n;
  }
  // Kept apart from pos: pos moves by what was read, committed by what do_send reports as taken.
  void commit(size_t taken) override { committed += taken; }
  KResult<size_t> write(lib::Bytes buf) override {
    if (write_budget == 0) {
      if (write_error.is_some()) return lib::Err(*write_error);
      return size_t(0);
    }
    // The write that uses up the budget is short but succeeds; the error comes with the next call.
    size_t n = std::min({buf.size(), per_write, write_budget});
    out.append(reinterpret_cast<const char*>(buf.data()), n);
    write_budget -= n;
    return n;
  }
  bool ready() override { return is_ready; }
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  // The period 23 doesn't divide the 4096-byte chunk, so a chunk that is repeated or out of place
  // changes the text.
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + i % 23);
  return s;
}

KResult<size_t> run(FakeEnd& src, FakeEnd& dst, size_t count) {
  // The buffer size sets the chunk size, and the read lists expected below depend on it.
  uint8_t buf[4096];
  return do_send(src, dst, count, lib::MutBytes(buf, sizeof(buf)));
}

TEST(DoSend, ChunksUntilTheEnd) {
  FakeEnd src, dst;
  src.data = pattern(10000);
  EXPECT_EQ(*run(src, dst, 20000), 10000u);
  EXPECT_EQ(src.reads, (std::vector<size_t>{4096, 4096, 1808}));
  EXPECT_EQ(dst.out, src.data);
  EXPECT_EQ(src.committed, 10000u);

  FakeEnd s2, d2;
  s2.data = pattern(10000);
  EXPECT_EQ(*run(s2, d2, 5000), 5000u);
  // The last read asks only for what is left of the count, 5000 - 4096 = 904, so the source isn't
  // read too far.
  EXPECT_EQ(s2.reads, (std::vector<size_t>{4096, 904}));
}

TEST(DoSend, ShortWritesAreFinished) {
  FakeEnd src, dst;
  src.data = pattern(9000);
  // A full chunk now needs five writes, four of 1000 and one of 96, before the next read.
  dst.per_write = 1000;
  EXPECT_EQ(*run(src, dst, 9000), 9000u);
  EXPECT_EQ(dst.out, src.data);
}

TEST(DoSend, StopsWhenTheSourceHasNothingReady) {
  FakeEnd src, dst;
  src.data = pattern(5000);
  src.per_read = 100;
  src.is_ready = false;  // checked only after progress
  EXPECT_EQ(*run(src, dst, 5000), 100u);

  FakeEnd s2, d2;  // WouldBlock after progress: the count
  s2.data = pattern(300);
  s2.read_error = KError(KErrorKind::WouldBlock);
  EXPECT_EQ(*run(s2, d2, 5000), 300u);
  FakeEnd s3, d3;  // ... and before: the error
  s3.read_error = KError(KErrorKind::WouldBlock);
  EXPECT_EQ(run(s3, d3, 5000).unwrap_err(), KError(KErrorKind::WouldBlock));
}

TEST(DoSend, AnErrorAfterProgressGivesTheCount) {
  FakeEnd src, dst;  // the destination fails in the middle of the second chunk
  src.data = pattern(10000);
  dst.write_budget = 6000;
  dst.write_error = KError(KErrorKind::StorageFull);
  // The first chunk writes 4096 and the second 1904 before the budget ends. 8192 bytes were read
  // by then, yet only 6000 are committed.
  EXPECT_EQ(*run(src, dst, 10000), 6000u);
  EXPECT_EQ(src.committed, 6000u);  // an offset end advances by what was written

  FakeEnd s2, d2;  // the source fails after a chunk
  s2.data = pattern(4096);
  s2.read_error = KError(KErrorKind::Io);
  EXPECT_EQ(*run(s2, d2, 10000), 4096u);

  FakeEnd s3, d3;  // nothing moved: the error
  s3.data = pattern(10);
  d3.write_budget = 0;
  d3.write_error = KError(KErrorKind::BrokenPipe);
  EXPECT_EQ(run(s3, d3, 10).unwrap_err(), KError(KErrorKind::BrokenPipe));
  FakeEnd s4, d4;  // a destination that takes nothing
  s4.data = pattern(10);
  d4.write_budget = 0;
  // A write of 0 without an error becomes WriteZero; retrying it would never end.
  EXPECT_EQ(run(s4, d4, 10).unwrap_err(), KError(KErrorKind::WriteZero));
}

}  // namespace
