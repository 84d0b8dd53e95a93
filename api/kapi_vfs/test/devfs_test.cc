// devfs and its devices: the table, the simple devices, the Linux records and ioctl numbers
// against the host's headers, the frame-buffer formulas, input event devices over a fake
// device, loop devices over a memory file, the attestation ioctl over a recording firmware,
// the /dev/log text, and mount_at.
#include <gtest/gtest.h>
#include <linux/fb.h>
#include <linux/fs.h>
#include <linux/input.h>
#include <linux/loop.h>
#include <linux/rtc.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

// The host's numbers under other names: the device headers name their constants the same.
namespace linux_abi {
// A constexpr takes the macro's value here, so it survives the #undef lines below. The order must
// stay: these constants, then the #undefs, then the device headers, whose constants of the same
// names the macros would otherwise rewrite.
constexpr uint32_t rtc_rd_time = RTC_RD_TIME;
constexpr uint32_t eviocgversion = EVIOCGVERSION, eviocgid = EVIOCGID, eviocgrab = EVIOCGRAB;
constexpr uint32_t fbioget_vscreeninfo = FBIOGET_VSCREENINFO;
constexpr uint32_t fbioput_vscreeninfo = FBIOPUT_VSCREENINFO;
constexpr uint32_t fbioget_fscreeninfo = FBIOGET_FSCREENINFO;
constexpr uint32_t fbiogetcmap = FBIOGETCMAP, fbioputcmap = FBIOPUTCMAP;
constexpr uint32_t fbiopan_display = FBIOPAN_DISPLAY, fbioblank = FBIOBLANK;
constexpr uint32_t blkroset = BLKROSET, blkroget = BLKROGET, blkgetsize = BLKGETSIZE;
constexpr uint32_t blkgetsize64 = BLKGETSIZE64, blkraset = BLKRASET, blkraget = BLKRAGET;
constexpr uint32_t loop_set_fd = LOOP_SET_FD, loop_clr_fd = LOOP_CLR_FD;
constexpr uint32_t loop_set_status = LOOP_SET_STATUS, loop_get_status = LOOP_GET_STATUS;
}  // namespace linux_abi
#undef RTC_RD_TIME
#undef EVIOCGVERSION
#undef EVIOCGID
#undef EVIOCGRAB
#undef FBIOGET_VSCREENINFO
#undef FBIOPUT_VSCREENINFO
#undef FBIOGET_FSCREENINFO
#undef FBIOGETCMAP
#undef FBIOPUTCMAP
#undef FBIOPAN_DISPLAY
#undef FBIOBLANK
#undef BLKROSET
#undef BLKROGET
#undef BLKGETSIZE
#undef BLKGETSIZE64
#undef BLKRASET
#undef BLKRAGET
#undef LOOP_SET_FD
#undef LOOP_CLR_FD
#undef LOOP_SET_STATUS
#undef LOOP_GET_STATUS

#include "ksignal/undef_libc_signals.h"
// clang-format off
#include "../../../fs/fs-ng-vfs/test/fixture.h"
#include "../../../mm/memspace/test/host_env.h"
#include "../../../process/osvm/test/fake_vm.h"
#include "csv_firmware/csv_firmware.h"
#include "kapi/vfs/dev/csv_guest.h"
#include "kapi/vfs/dev/devfs.h"
#include "kapi/vfs/dev/event.h"
#include "kapi/vfs/dev/fb.h"
#include "kapi/vfs/dev/log.h"
#include "kapi/vfs/dev/loop.h"
#include "kapi/vfs/dev/simple.h"
#include "kapi/vfs/mount.h"
#include "kcore/vfs/simple_file.h"
#include "kplat/memory.h"
// clang-format on

extern uint64_t g_test_wall_ns;

// The host has no descriptor tables: LOOP_SET_FD finds nothing.
namespace kapi::vfs::dev {
// Stands in for the definition in loop_source.cc, so that file cannot be linked into this test as
// well. The loop tests call attach() directly with a source of their own.
KResult<LoopSource> loop_source_of_fd(int32_t) { return lib::Err(KErrorKind::BadFileDescriptor); }
}  // namespace kapi::vfs::dev

namespace {

using namespace kapi::vfs::dev;
using fs_ng_vfs::DirEntry;
using fs_ng_vfs::NodeType;
using kcore::vfs::DeviceOps;
using kcore::vfs::NodeFlags;
using kerrno::KError;
using kerrno::KErrorKind;

// Wraps a kind in the type unwrap_err() returns, so the two can be compared directly.
KError err(KErrorKind k) { return KError(k); }
lib::Slice<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// ---- Records and numbers against the host's headers ----

static_assert(sizeof(RtcTime) == sizeof(struct rtc_time));
// A mismatch stops the build instead of failing at run time. This number also encodes the size of
// the record, so a record of another size would change it.
static_assert(RTC_RD_TIME == linux_abi::rtc_rd_time);
static_assert(sizeof(InputEvent) == sizeof(struct input_event));
// Equal sizes alone would not catch two fields that changed places, so chosen offsets are compared
// too.
static_assert(offsetof(InputEvent, type) == offsetof(struct input_event, type));
static_assert(offsetof(InputEvent, value) == offsetof(struct input_event, value));
static_assert(evdev::EVIOCGVERSION == linux_abi::eviocgversion);
static_assert(evdev::EVIOCGID == linux_abi::eviocgid);
static_assert(evdev::EVIOCGRAB == linux_abi::eviocgrab);
// The low byte of an ioctl number is the command; the length argument goes into other bits and is
// masked off. The commands that take a length can be compared only this way, as their full number
// differs with each length.
static_assert((EVIOCGNAME(0) & 0xff) == 0x06 && (EVIOCGPHYS(0) & 0xff) == 0x07);
static_assert((EVIOCGUNIQ(0) & 0xff) == 0x08 && (EVIOCGPROP(0) & 0xff) == 0x09);
static_assert((EVIOCGKEY(0) & 0xff) == 0x18 && (EVIOCGLED(0) & 0xff) == 0x19);
static_assert((EVIOCGSND(0) & 0xff) == 0x1a && (EVIOCGSW(0) & 0xff) == 0x1b);
static_assert((EVIOCGBIT(0, 0) & 0xff) == 0x20 && (EVIOCGABS(0) & 0xff) == 0x40);
static_assert(sizeof(FbFixScreeninfo) == sizeof(struct fb_fix_screeninfo));
// Three 16-bit fields stand before line_length, so its offset also proves that the padding after
// them matches.
static_assert(offsetof(FbFixScreeninfo, line_length) ==
              offsetof(struct fb_fix_screeninfo, line_length));
static_assert(offsetof(FbFixScreeninfo, mmio_start) ==
              offsetof(struct fb_fix_screeninfo, mmio_start));
static_assert(offsetof(FbFixScreeninfo, capabilities) ==
              offsetof(struct fb_fix_screeninfo, capabilities));
static_assert(sizeof(FbVarScreeninfo) == sizeof(struct fb_var_screeninfo));
static_assert(offsetof(FbVarScreeninfo, transp) == offsetof(struct fb_var_screeninfo, transp));
static_assert(offsetof(FbVarScreeninfo, pixclock) == offsetof(struct fb_var_screeninfo, pixclock));
static_assert(offsetof(FbVarScreeninfo, colorspace) ==
              offsetof(struct fb_var_screeninfo, colorspace));
static_assert(fb::FBIOGET_VSCREENINFO == linux_abi::fbioget_vscreeninfo);
static_assert(fb::FBIOPUT_VSCREENINFO == linux_abi::fbioput_vscreeninfo);
static_assert(fb::FBIOGET_FSCREENINFO == linux_abi::fbioget_fscreeninfo);
static_assert(fb::FBIOGETCMAP == linux_abi::fbiogetcmap);
static_assert(fb::FBIOPUTCMAP == linux_abi::fbioputcmap);
static_assert(fb::FBIOPAN_DISPLAY == linux_abi::fbiopan_display);
static_assert(fb::FBIOBLANK == linux_abi::fbioblank);
// The fields around the device numbers have differing widths; the offsets below check that the
// padding falls in the same places as in the host's record.
static_assert(sizeof(LoopInfo) == sizeof(struct loop_info));
static_assert(offsetof(LoopInfo, lo_rdevice) == offsetof(struct loop_info, lo_rdevice));
static_assert(offsetof(LoopInfo, lo_name) == offsetof(struct loop_info, lo_name));
static_assert(offsetof(LoopInfo, lo_init) == offsetof(struct loop_info, lo_init));
static_assert(loop::LOOP_SET_FD == linux_abi::loop_set_fd);
static_assert(loop::LOOP_CLR_FD == linux_abi::loop_clr_fd);
static_assert(loop::LOOP_SET_STATUS == linux_abi::loop_set_status);
static_assert(loop::LOOP_GET_STATUS == linux_abi::loop_get_status);
static_assert(loop::BLKROSET == linux_abi::blkroset && loop::BLKROGET == linux_abi::blkroget);
static_assert(loop::BLKGETSIZE == linux_abi::blkgetsize);
static_assert(loop::BLKGETSIZE64 == linux_abi::blkgetsize64);
static_assert(loop::BLKRASET == linux_abi::blkraset && loop::BLKRAGET == linux_abi::blkraget);

// ---- A mapped user page for the ioctls ----

constexpr uintptr_t U = 0x10000;

// Gives a test three zeroed pages of fake user memory starting at U. Addresses outside them, such
// as 0x500000, stay unmapped, and the tests use those to provoke BadAddress. The map is reset on
// the way in and on the way out, so no test sees another's pages.
struct UserMem {
  UserMem() {
    memspace_test::ensure_heap();
    fakevm::reset();
    fakevm::map(U, std::vector<uint8_t>(3 * 4096, 0));
  }
  ~UserMem() { fakevm::reset(); }
  template <class T>
  T get(uintptr_t a) {
    T v;
    // Copied a byte at a time, so `a` may have any alignment. T must be a plain record for which a
    // byte copy makes a valid value.
    for (size_t i = 0; i < sizeof(T); ++i) reinterpret_cast<uint8_t*>(&v)[i] = fakevm::at(a + i);
    return v;
  }
  // The counterpart of get(): lays the bytes of `v` into user memory, where the next ioctl reads
  // them.
  template <class T>
  void put(uintptr_t a, const T& v) {
    for (size_t i = 0; i < sizeof(T); ++i)
      fakevm::at(a + i) = reinterpret_cast<const uint8_t*>(&v)[i];
  }
};

// ---- The devfs table ----

struct FakeConsole final : DeviceOps {
  KResult<size_t> read_at(lib::Slice<uint8_t>, uint64_t) override { return size_t(0); }
  KResult<size_t> write_at(lib::Slice<const uint8_t> b, uint64_t) override { return b.size(); }
  kcore::vfs::TypeId type_token() const override { return kcore::vfs::type_id<FakeConsole>(); }
  // The table test expects exactly these two flags on the console entry.
  NodeFlags flags() override { return NodeFlags::NON_SEEKABLE | NodeFlags::BYPASS_CACHE; }
};

// Runs the real devfs_builder with fake parts, much as new_devfs does in the kernel, and offers
// the listing and lookup that the tests need. The input directory is empty, and fb0 is present
// only on request.
struct Devfs {
  // Declared before `handle`, because the lambda in handle's initializer assigns it. With the two
  // swapped, `fs` would be constructed after that assignment and the reference would be lost.
  lib::Arc<kcore::vfs::SimpleFs> fs;
  fs_ng_vfs::Filesystem handle;
  explicit Devfs(bool with_fb)
      : handle(kcore::vfs::SimpleFs::new_with(
            "devfs", DEVFS_MAGIC, [&](const lib::Arc<kcore::vfs::SimpleFs>& f) {
              fs = f;
              DevfsParts parts;
              if (with_fb) parts.fb = lib::Arc<DeviceOps>(lib::Arc<FakeConsole>::make());
              parts.console = lib::Arc<DeviceOps>(lib::Arc<FakeConsole>::make());
              parts.input = lib::Arc<kcore::vfs::DirMapping>::make();
              return devfs_builder(f, std::move(parts));
            })) {}
  ~Devfs() {
    DirEntry root = handle.root_dir();
    (*root.as_dir().unwrap()).forget();
    (void)fs->take_root();
  }
  // Returns the names in the order the directory reports them, since the table test checks that
  // order.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    auto f = [&](lib::StrView n, uint64_t, NodeType, uint64_t) {
      // Makes an owned copy, as the view is handed over for the callback only.
      out.emplace_back(n.data(), n.size());
      return true;
    };
    fs_ng_vfs::FnSink<decltype(f)> sink(f);
    (void)(*handle.root_dir().as_dir().unwrap()).read_dir(0, sink);
    return out;
  }
  // Unwraps, so a missing name ends the test here rather than giving a result to check.
  DirEntry lookup(const char* name) {
    return (*handle.root_dir().as_dir().unwrap()).lookup(name).unwrap();
  }
};

TEST(Devfs, TableNamesNumbersAndFlags) {
  memspace_test::ensure_heap();
  Devfs d(false);
  std::vector<std::string> want = {".",         "..",     "console", "cpu_dma_latency",
                                   "csv-guest", "fd",     "full",    "input",
                                   "log",       "stderr", "stdin",   "stdout"};
  // Names are ordered as strings, which puts loop10 before loop2. The sort below makes the order
  // used here immaterial.
  for (int i : {0, 1, 10, 11, 12, 13, 14, 15, 2, 3, 4, 5, 6, 7, 8, 9})
    want.push_back("loop" + std::to_string(i));
  for (const char* n : {"null", "ptmx", "pts", "random", "rtc0", "shm", "tty", "urandom", "zero"})
    want.push_back(n);
  std::vector<std::string> got = d.names();
  std::vector<std::string> sorted = got;
  // The first two entries, "." and "..", keep their place and stay out of the sort. The first
  // comparison proves that the listing is in order, the second that it holds exactly the wanted
  // names, with none extra and none twice.
  std::sort(sorted.begin() + 2, sorted.end());
  EXPECT_EQ(got, sorted);  // ascending
  std::sort(want.begin() + 2, want.end());
  EXPECT_EQ(got, want);  // no fb0 without a display

  struct Row {
    const char* name;
    NodeType type;
    // The device number in Linux's encoding: the minor's low eight bits, then the major, then the
    // rest of the minor. So 0x103 is major 1, minor 3, and 0x400a00 is major 10, minor 1024.
    uint64_t rdev;
    NodeFlags flags;
  };
  const NodeFlags both = NodeFlags::NON_SEEKABLE | NodeFlags::BYPASS_CACHE;
  // Without readiness of their own (epoll refuses them).
  const NodeFlags unpolled = both | NodeFlags::NO_POLL;
  // Unlike the two sets above, this one lacks NON_SEEKABLE: the loop devices and cpu_dma_latency
  // are expected to be seekable.
  const NodeFlags block = NodeFlags::BYPASS_CACHE | NodeFlags::NO_POLL;
  // The rows for loop0 and loop15 expect the same number, 0x700: the loop nodes are not told apart
  // by their minors. The ioctl test below finds 0x700 for device 3 as well.
  const Row rows[] = {
      {"null", NodeType::CharacterDevice, 0x103, unpolled},
      {"zero", NodeType::CharacterDevice, 0x105, unpolled},
      {"full", NodeType::CharacterDevice, 0x107, unpolled},
      {"random", NodeType::CharacterDevice, 0x108, both},
      {"urandom", NodeType::CharacterDevice, 0x109, unpolled},
      {"rtc0", NodeType::CharacterDevice, 0xfa00, both},
      {"tty", NodeType::CharacterDevice, 0x500, NodeFlags()},
      {"console", NodeType::CharacterDevice, 0x501, both},
      {"cpu_dma_latency", NodeType::CharacterDevice, 0x400a00, block},
      {"loop0", NodeType::BlockDevice, 0x700, block},
      {"loop15", NodeType::BlockDevice, 0x700, block},
      {"csv-guest", NodeType::CharacterDevice, 0x1e01, NodeFlags::BYPASS_CACHE},
  };
  // Streaming the name into each check tells which row failed, as the loop shares its line numbers
  // between rows.
  for (const Row& r : rows) {
    DirEntry e = d.lookup(r.name);
    auto m = e.metadata().unwrap();
    EXPECT_EQ(m.node_type, r.type) << r.name;
    EXPECT_EQ(m.rdev.value, r.rdev) << r.name;
    EXPECT_EQ(m.mode.bits, 0666u) << r.name;
    EXPECT_EQ(m.size, 0u) << r.name;
    EXPECT_EQ(e.flags(), r.flags) << r.name;
  }
  // The table itself supplies this socket node; in the kernel, bind_dev_log binds its datagram
  // socket to the path /dev/log.
  EXPECT_EQ(d.lookup("log").metadata().unwrap().node_type, NodeType::Socket);
  // The descriptor links a Linux system's boot makes.
  const std::pair<const char*, const char*> links[] = {{"fd", "/proc/self/fd"},
                                                       {"stdin", "/proc/self/fd/0"},
                                                       {"stdout", "/proc/self/fd/1"},
                                                       {"stderr", "/proc/self/fd/2"}};
  for (const auto& [name, target] : links) {
    // The lookup yields the link itself and does not follow it, so the targets need not exist
    // here; there is no /proc in this test.
    DirEntry e = d.lookup(name);
    EXPECT_EQ(e.node_type(), NodeType::Symlink) << name;
    EXPECT_EQ(std::string(e.read_link().unwrap().as_str().data(), e.read_link().unwrap().size()),
              target);
  }
  EXPECT_TRUE(d.lookup("shm").is_dir());
  EXPECT_TRUE(d.lookup("input").is_dir());
  EXPECT_EQ(d.handle.stat().unwrap().fs_type, DEVFS_MAGIC);

  // A second file system, this time with a frame-buffer part: now fb0 must appear, with major 29
  // and minor 0.
  Devfs with(true);
  auto fb0 = with.lookup("fb0").metadata().unwrap();
  EXPECT_EQ(fb0.rdev.value, 0x1d00u);
}

// ---- The simple devices ----

TEST(SimpleDevices, ReadsAndWrites) {
  memspace_test::ensure_heap();
  uint8_t buf[64];
  // Fills the buffer with a nonzero pattern before a read, so that zeros found afterwards were
  // written by that read and are not left over from the one before.
  auto fill = [&] { std::memset(buf, 0xAA, sizeof(buf)); };
  auto all_zero = [&] {
    for (uint8_t b : buf)
      if (b != 0) return false;
    return true;
  };
  const auto data = bytes("hello");
  Null null;
  fill();
  // The offset 7 is deliberate: the end of file shows at any offset, not only at 0.
  EXPECT_EQ(null.read_at(lib::Slice<uint8_t>(buf, 64), 7).unwrap(), 0u);
  EXPECT_EQ(null.write_at(data, 0).unwrap(), 5u);
  Zero zero;
  fill();
  EXPECT_EQ(zero.read_at(lib::Slice<uint8_t>(buf, 64), 0).unwrap(), 64u);
  EXPECT_TRUE(all_zero());
  EXPECT_EQ(zero.write_at(data, 0).unwrap(), 5u);
  Full full;
  fill();
  EXPECT_EQ(full.read_at(lib::Slice<uint8_t>(buf, 64), 0).unwrap(), 64u);
  EXPECT_TRUE(all_zero());
  // Full reads like Zero and differs in its writes, which fail with StorageFull.
  EXPECT_EQ(full.write_at(data, 0).unwrap_err(), err(KErrorKind::StorageFull));
  CpuDmaLatency lat;
  // Even a buffer of four bytes, the size of one 32-bit value, is refused; only writes are
  // accepted.
  EXPECT_EQ(lat.read_at(lib::Slice<uint8_t>(buf, 4), 0).unwrap_err(),
            err(KErrorKind::InvalidInput));
  EXPECT_EQ(lat.write_at(data, 0).unwrap(), 5u);
  Rtc rtc;
  // The clock has no byte stream: a read or a write succeeds with 0 bytes, and the time comes
  // through the ioctl alone.
  EXPECT_EQ(rtc.read_at(lib::Slice<uint8_t>(buf, 64), 0).unwrap(), 0u);
  EXPECT_EQ(rtc.write_at(data, 0).unwrap(), 0u);
  // No user page is mapped in this test. The call still gives NotATty and not BadAddress, because
  // the command is checked before the pointer is used.
  EXPECT_EQ(rtc.ioctl(0x1234, U).unwrap_err(), err(KErrorKind::NotATty));
}

// Each Random seeds a generator of its own. Two reads of one device and a read of another must
// therefore all differ; 32 equal bytes would by chance turn up once in 2^256 tries.
TEST(SimpleDevices, RandomDevicesAreIndependentAndNeverRepeat) {
  memspace_test::ensure_heap();
  Random a, b;
  uint8_t x[32], y[32], z[32];
  EXPECT_EQ(a.read_at(lib::Slice<uint8_t>(x, 32), 0).unwrap(), 32u);
  EXPECT_EQ(a.read_at(lib::Slice<uint8_t>(y, 32), 0).unwrap(), 32u);
  EXPECT_EQ(b.read_at(lib::Slice<uint8_t>(z, 32), 0).unwrap(), 32u);
  EXPECT_NE(std::memcmp(x, y, 32), 0);
  EXPECT_NE(std::memcmp(x, z, 32), 0);
  EXPECT_NE(std::memcmp(y, z, 32), 0);
  // Odd lengths are filled to the end.
  uint8_t odd[13] = {};
  std::memset(odd, 0, sizeof(odd));
  int nonzero_tail = 0;
  for (int round = 0; round < 8; ++round) {
    EXPECT_EQ(a.read_at(lib::Slice<uint8_t>(odd, 13), 0).unwrap(), 13u);
    // Looks at the last of 13 bytes, which a fill working in whole 4- or 8-byte words would leave
    // at zero. One round may draw a zero there by chance, but eight in a row have odds of 1 in
    // 2^64.
    nonzero_tail += odd[12] != 0;
  }
  EXPECT_GT(nonzero_tail, 0);
  // The written bytes are accepted in full, and the count is that of the input.
  EXPECT_EQ(a.write_at(bytes("seed?"), 0).unwrap(), 5u);
}

TEST(SimpleDevices, RtcFieldsMatchGmtime) {
  // Chosen at the edges: the first and last second of a day, both ends of 29 February 2000, the
  // first second of 2100 and of 1900, the last of 2199, and moments before 1970. The largest,
  // times 1000000000 plus 999999999, still fits in a signed 64-bit count of nanoseconds.
  const int64_t times[] = {0,          1,          86399, 86400,  951782400,   951868799,
                           1700000000, 4102444800, -1,    -86401, -2208988800, 7258118399};
  for (int64_t t : times) {
    struct tm g;
    time_t tt = time_t(t);
    ASSERT_NE(gmtime_r(&tt, &g), nullptr);
    // `r` lies off the whole second: almost a full second later for t >= 0, and 1 ns earlier for
    // negative t, which falls in the second before. That is why its check below is limited to t >=
    // 0.
    const RtcTime r = rtc_time_from_ns(t * 1000000000 + (t < 0 ? -1 : 999999999));
    const RtcTime s = rtc_time_from_ns(t * 1000000000);
    EXPECT_EQ(s.tm_sec, g.tm_sec) << t;
    EXPECT_EQ(s.tm_min, g.tm_min) << t;
    EXPECT_EQ(s.tm_hour, g.tm_hour) << t;
    EXPECT_EQ(s.tm_mday, g.tm_mday) << t;
    EXPECT_EQ(s.tm_mon, g.tm_mon) << t;
    EXPECT_EQ(s.tm_year, g.tm_year) << t;
    // gmtime_r fills in the weekday and the day of the year, but rtc_time_from_ns leaves them at
    // zero, so these are compared with 0 and not with `g`.
    EXPECT_EQ(s.tm_wday, 0);
    EXPECT_EQ(s.tm_yday, 0);
    EXPECT_EQ(s.tm_isdst, 0);
    if (t >= 0) EXPECT_EQ(r.tm_sec, g.tm_sec) << t;  // the fraction never rounds up
  }
}

TEST(SimpleDevices, RtcIoctlWritesTheRecord) {
  UserMem mem;
  Rtc rtc;
  // Sets the clock that Rtc::ioctl reads. The 5 ns are below a second and must vanish from the
  // record.
  g_test_wall_ns = 1700000000ull * 1000000000ull + 5;  // 2023-11-14 22:13:20 UTC
  // The record is made of 32-bit fields and needs 4-byte alignment: U + 2 is mapped but
  // misaligned, 0x500000 is not mapped, and U + 4 satisfies both rules.
  EXPECT_EQ(rtc.ioctl(RTC_RD_TIME, U + 2).unwrap_err(), err(KErrorKind::BadAddress));
  EXPECT_EQ(rtc.ioctl(RTC_RD_TIME, 0x500000).unwrap_err(), err(KErrorKind::BadAddress));
  EXPECT_EQ(rtc.ioctl(RTC_RD_TIME, U + 4).unwrap(), 0u);
  const RtcTime t = mem.get<RtcTime>(U + 4);
  // Years count from 1900 and months from 0: 2023 is 123 and November is 10.
  EXPECT_EQ(t.tm_year, 123);
  EXPECT_EQ(t.tm_mon, 10);
  EXPECT_EQ(t.tm_mday, 14);
  EXPECT_EQ(t.tm_hour, 22);
  EXPECT_EQ(t.tm_min, 13);
  EXPECT_EQ(t.tm_sec, 20);
}

// ---- Frame buffer ----

struct FakeFb final : FbSource {
  // Backs the fake display. `inf` holds the address of this storage, so the vector must not be
  // resized once the constructor has run.
  std::vector<uint8_t> mem;
  display::DisplayInfo inf;
  FakeFb(uint32_t w, uint32_t h) : mem(size_t(w) * h * 4, 0) {
    inf = {w, h, reinterpret_cast<uintptr_t>(mem.data()), mem.size()};
  }
  display::DisplayInfo info() override { return inf; }
  // Maps the start of the buffer to physical 0x80000000 and keeps offsets, so the tests can
  // predict both smem_start and the mmap range.
  uint64_t phys_of(uintptr_t v) override { return v - inf.fb_base_vaddr + 0x80000000; }
};

TEST(FrameBuffer, RecordsFor1280x800) {
  // The base address may be 0 here, since the record builders only calculate and never touch the
  // pixels.
  const display::DisplayInfo info{1280, 800, 0, 1280 * 800 * 4};
  const FbVarScreeninfo v = fb::var_screeninfo(info);
  EXPECT_EQ(v.xres, 1280u);
  EXPECT_EQ(v.yres_virtual, 800u);
  EXPECT_EQ(v.bits_per_pixel, 32u);
  EXPECT_EQ(v.red.offset, 16u);
  EXPECT_EQ(v.green.offset, 8u);
  EXPECT_EQ(v.blue.offset, 0u);
  EXPECT_EQ(v.transp.offset, 24u);
  EXPECT_EQ(v.transp.length, 8u);
  EXPECT_EQ(v.pixclock, 10000000u / 1280 * 1000u / 800);  // 9765
  EXPECT_EQ(v.left_margin, (1280u >> 3) & 0xf8);          // 160
  EXPECT_EQ(v.hsync_len, 160u);
  EXPECT_EQ(v.right_margin, 32u);
  EXPECT_EQ(v.upper_margin, 16u);
  EXPECT_EQ(v.lower_margin, 4u);
  EXPECT_EQ(v.vsync_len, 4u);
  const FbFixScreeninfo f = fb::fix_screeninfo(info, 0xC0000000);
  // The text has 15 characters, so with its terminator it fills the 16-byte id exactly.
  EXPECT_STREQ(f.id, "Virtio Framebuf");
  EXPECT_EQ(f.smem_start, 0xC0000000u);
  EXPECT_EQ(f.smem_len, 1280u * 800 * 4);
  // 4096000 bytes over 800 rows.
  EXPECT_EQ(f.line_length, 5120u);
  EXPECT_EQ(f.visual, 2u);
}

TEST(FrameBuffer, ReadWriteIoctlAndMap) {
  UserMem mem;
  auto src = lib::Arc<FakeFb>::make(16, 8);
  FrameBuffer fbdev{lib::Arc<FbSource>(src)};
  const size_t size = 16 * 8 * 4;
  // The buffer holds 512 bytes. Eight bytes written at 508 are cut to the four that fit, and the
  // count says so.
  EXPECT_EQ(fbdev.write_at(bytes("ABCDEFGH"), size - 4).unwrap(), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(src->mem.data() + size - 4), 4), "ABCD");
  EXPECT_EQ(fbdev.write_at(bytes("A"), size).unwrap_err(), err(KErrorKind::StorageFull));
  uint8_t buf[8];
  EXPECT_EQ(fbdev.read_at(lib::Slice<uint8_t>(buf, 8), size).unwrap(), 0u);
  // At 510 two bytes are left, the "CD" of the text written above.
  EXPECT_EQ(fbdev.read_at(lib::Slice<uint8_t>(buf, 8), size - 2).unwrap(), 2u);
  EXPECT_EQ(buf[0], 'C');

  // The variable record has 32-bit fields, so U + 2 is refused but U + 4 would do. The fixed
  // record has 64-bit fields, for which U + 4 is misaligned too.
  EXPECT_EQ(fbdev.ioctl(fb::FBIOGET_VSCREENINFO, U + 2).unwrap_err(), err(KErrorKind::BadAddress));
  EXPECT_EQ(fbdev.ioctl(fb::FBIOGET_FSCREENINFO, U + 4).unwrap_err(), err(KErrorKind::BadAddress));
  // The page still holds zeros here. They are accepted as a screen mode because the command
  // ignores its argument, and the next query still reports 32 bits per pixel and a width of 16.
  EXPECT_EQ(fbdev.ioctl(fb::FBIOPUT_VSCREENINFO, U).unwrap(), 0u);
  EXPECT_EQ(fbdev.ioctl(fb::FBIOGET_VSCREENINFO, U).unwrap(), 0u);
  EXPECT_EQ(mem.get<FbVarScreeninfo>(U).bits_per_pixel, 32u);
  EXPECT_EQ(mem.get<FbVarScreeninfo>(U).xres, 16u);
  // Placed 256 bytes on, beyond the 160 bytes of the variable record.
  EXPECT_EQ(fbdev.ioctl(fb::FBIOGET_FSCREENINFO, U + 256).unwrap(), 0u);
  EXPECT_EQ(mem.get<FbFixScreeninfo>(U + 256).smem_start, 0x80000000u);
  // 512 bytes over 8 rows.
  EXPECT_EQ(mem.get<FbFixScreeninfo>(U + 256).line_length, 64u);
  EXPECT_EQ(fbdev.ioctl(fb::FBIOPAN_DISPLAY, U).unwrap_err(), err(KErrorKind::InvalidInput));
  EXPECT_EQ(fbdev.ioctl(fb::FBIOBLANK, 0).unwrap_err(), err(KErrorKind::InvalidInput));
  // A frame-buffer style number that the switch does not list: it gets NotATty, unlike the listed
  // but refused commands above with InvalidInput.
  EXPECT_EQ(fbdev.ioctl(0x4603, U).unwrap_err(), err(KErrorKind::NotATty));
  auto m = fbdev.mmap();
  ASSERT_EQ(m.kind(), kcore::vfs::DeviceMmap::Kind::Physical);
  // The range starts at what phys_of gives for the base and covers the whole buffer.
  EXPECT_EQ(m.range().start.raw(), 0x80000000u);
  EXPECT_EQ(m.range().size(), size);
}

// ---- Input event devices ----

struct FakeInput {
  std::string nm = "QEMU Virtio Keyboard";
  // Makes the device report the left mouse button, by which build_input_dir tells a mouse from a
  // keyboard.
  bool left_button = false;
  // Not owned: the test keeps the queue, so it can push events after the device has been moved
  // into an EventDev. The queue must outlive the device.
  std::deque<input::Event>* queue;
  lib::StrView name() const { return lib::StrView(nm.data(), nm.size()); }
  driver_base::DeviceKind device_kind() const { return driver_base::DeviceKind::Input; }
  lib::Option<size_t> irq() const { return lib::None; }
  input::InputDeviceId device_id() const { return {6, 0x627, 1, 1}; }
  lib::StrView physical_location() const { return "virtio0/input0"; }
  lib::StrView unique_id() const { return "virtio"; }
  driver_base::DevResult<bool> get_event_bits(input::EventType t, lib::Slice<uint8_t> bits) {
    if (t == input::EventType::Key) {
      // The caller's slice may be shorter than the bitmap, so each store checks the size first.
      if (bits.size() > 2) bits[2] = 0x40;  // KEY_A... (code 22)
      // Code 0x110 is 272, which is bit 0 of byte 34.
      if (left_button && bits.size() > 0x110 / 8) bits[0x110 / 8] |= 1;
      return true;
    }
    if (t == input::EventType::Led) {
      if (bits.size() > 0) bits[0] = 0x7;
      return true;
    }
    // False stands for an event type the device does not have; the slice is left as it was.
    return false;
  }
  driver_base::DevResult<input::Event> read_event() {
    // An empty queue is reported as WouldBlock, which read_at passes on when it has no record to
    // give.
    if (queue->empty()) return lib::Err(driver_base::DriverError::WouldBlock);
    input::Event e = queue->front();
    queue->pop_front();
    return e;
  }
};
// Checks at compile time that the fake meets the driver interface; a gap shows here, not deep
// inside the EventDev template.
static_assert(input::InputDriverOps<FakeInput>);

TEST(EventDevice, ReadsWholeRecordsAndTracksKeys) {
  UserMem mem;
  std::deque<input::Event> q;
  EventDev<FakeInput> dev(FakeInput{.queue = &q}, 0x3);
  uint8_t buf[80];
  EXPECT_EQ(dev.read_at(lib::Slice<uint8_t>(buf, 0), 0).unwrap(), 0u);
  // A record takes 24 bytes. A buffer of 23 cannot hold one and is an error, whereas the empty
  // buffer above simply reads 0 bytes. With 24 the size is right, and the empty queue decides the
  // answer.
  EXPECT_EQ(dev.read_at(lib::Slice<uint8_t>(buf, 23), 0).unwrap_err(),
            err(KErrorKind::InvalidInput));
  EXPECT_EQ(dev.read_at(lib::Slice<uint8_t>(buf, 24), 0).unwrap_err(), err(KErrorKind::WouldBlock));
  EXPECT_EQ(dev.poll(), kpoll::IoEvents());
  // The 123456789 ns past the second must come out as 123456 microseconds, cut and not rounded.
  g_test_wall_ns = 1700000000ull * 1000000000ull + 123456789;
  // In the order type, code, value: key 30 pressed, a sync event, key 30 repeating, key 30
  // released, then a press of code 800.
  q.push_back({1, 30, 1});
  q.push_back({0, 0, 0});
  q.push_back({1, 30, 2});
  q.push_back({1, 30, 0});
  q.push_back({1, 800, 1});
  EXPECT_EQ(dev.poll(), kpoll::IoEvents::IN);  // fetched into the read-ahead
  // Key state follows the fetch and not the read: the poll above took the press from the device,
  // so the key counts as down before a reader has seen the record.
  EXPECT_TRUE(dev.key_down(30));
  // 71 bytes have room for two records of 24; the remaining 23 bytes stay unused.
  EXPECT_EQ(dev.read_at(lib::Slice<uint8_t>(buf, 71), 0).unwrap(), 48u);  // two whole records
  InputEvent e;
  std::memcpy(&e, buf, sizeof(e));
  EXPECT_EQ(e.tv_sec, 1700000000);
  EXPECT_EQ(e.tv_usec, 123456);
  EXPECT_EQ(e.type, 1);
  EXPECT_EQ(e.code, 30);
  EXPECT_EQ(e.value, 1);
  EXPECT_EQ(dev.read_at(lib::Slice<uint8_t>(buf, 24), 0).unwrap(), 24u);  // auto-repeat
  // Value 2 is a repeat and keeps the key down; only value 0 releases it.
  EXPECT_TRUE(dev.key_down(30));
  // There is room for three records, but two are left. The read returns these 48 bytes and does
  // not fail for want of a third.
  EXPECT_EQ(dev.read_at(lib::Slice<uint8_t>(buf, 80), 0).unwrap(), 48u);  // release, code 800
  EXPECT_FALSE(dev.key_down(30));
  std::memcpy(&e, buf + 24, sizeof(e));
  // Code 800 lies past the 768 key codes that the 96-byte key bitmap covers. It still reaches the
  // reader, though no key state can be kept for it.
  EXPECT_EQ(e.code, 800);
  EXPECT_EQ(dev.write_at(bytes("x"), 0).unwrap_err(), err(KErrorKind::InvalidInput));
}

TEST(EventDevice, Ioctls) {
  UserMem mem;
  // One key press waits in the queue; it is read further down to set the key state.
  std::deque<input::Event> q{{1, 30, 1}};
  EventDev<FakeInput> dev(FakeInput{.queue = &q}, 0x20003);
  EXPECT_EQ(dev.ioctl(evdev::EVIOCGVERSION, U).unwrap(), 0u);
  EXPECT_EQ(mem.get<uint32_t>(U), 0x10001u);
  EXPECT_EQ(dev.ioctl(evdev::EVIOCGID, U).unwrap(), 0u);
  // The id record is four 16-bit fields, so U + 2 holds the second one, 0x627 in the fake.
  EXPECT_EQ(mem.get<uint16_t>(U + 2), 0x627);
  EXPECT_EQ(dev.ioctl(evdev::EVIOCGRAB, 1).unwrap(), 0u);
  // The length is part of the command. Four bytes cut the name to "QEMU" without a terminator, and
  // the result is the number of bytes copied; with 256 the result is the name's own 20.
  EXPECT_EQ(dev.ioctl(EVIOCGNAME(4), U).unwrap(), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&fakevm::at(U)), 4), "QEMU");
  EXPECT_EQ(dev.ioctl(EVIOCGNAME(256), U).unwrap(), 20u);
  EXPECT_EQ(dev.ioctl(EVIOCGPHYS(256), U).unwrap(), 14u);
  EXPECT_EQ(dev.ioctl(EVIOCGUNIQ(3), U).unwrap(), 3u);
  EXPECT_EQ(dev.ioctl(EVIOCGPROP(8), U).unwrap(), 0u);
  // Eight bytes are offered, but the result is the size of the bitmap itself: 2 bytes for LEDs, 1
  // for sounds, 3 for switches.
  EXPECT_EQ(dev.ioctl(EVIOCGLED(8), U).unwrap(), 2u);
  EXPECT_EQ(dev.ioctl(EVIOCGSND(8), U).unwrap(), 1u);
  EXPECT_EQ(dev.ioctl(EVIOCGSW(8), U).unwrap(), 3u);
  EXPECT_EQ(dev.ioctl(EVIOCGABS(0), U).unwrap(), 0u);
  // Key state after the press.
  uint8_t buf[24];
  (void)dev.read_at(lib::Slice<uint8_t>(buf, 24), 0);
  EXPECT_EQ(dev.ioctl(EVIOCGKEY(96), U).unwrap(), 96u);
  // Key 30 is bit 6 of byte 3, so that byte reads 0x40.
  EXPECT_EQ(fakevm::at(U + 30 / 8), 1u << (30 % 8));
  // Type bitmap, and a type bitmap the device fills partly: the rest stays the caller's.
  EXPECT_EQ(dev.ioctl(EVIOCGBIT(0, 4), U).unwrap(), 4u);
  // The bitmap handed to the constructor comes back unchanged: bits 0, 1 and 17, for sync, key and
  // LED events.
  EXPECT_EQ(mem.get<uint32_t>(U), 0x20003u);
  // The pattern 0x55 reveals which bytes the next two calls write.
  std::memset(&fakevm::at(U), 0x55, 100);
  // The result is 2, the size of the LED bitmap, although the fake sets only the first byte. The
  // count does not tell how many bytes the device filled.
  EXPECT_EQ(dev.ioctl(EVIOCGBIT(EV_LED, 100), U).unwrap(), 2u);
  EXPECT_EQ(fakevm::at(U), 0x7);
  EXPECT_EQ(fakevm::at(U + 1), 0x55);
  // The fake returns false for this type. The call succeeds all the same, with the full 8 bytes as
  // its result and the user's bytes untouched.
  EXPECT_EQ(dev.ioctl(EVIOCGBIT(EV_ABS, 100), U).unwrap(), 8u);  // nothing reported
  EXPECT_EQ(fakevm::at(U + 2), 0x55);
  // Linux defines no event type 7, so this is refused as a command and not answered with an empty
  // bitmap.
  EXPECT_EQ(dev.ioctl(EVIOCGBIT(7, 8), U).unwrap_err(), err(KErrorKind::InvalidInput));
  EXPECT_EQ(dev.ioctl(EVIOCGBIT(EV_KEY, 96), 0x500000).unwrap_err(), err(KErrorKind::BadAddress));
  // Other commands of type 'E', other directions, other types.
  EXPECT_EQ(dev.ioctl(EVIOCSREP, U).unwrap_err(), err(KErrorKind::InvalidInput));
  EXPECT_EQ(dev.ioctl(EVIOCGMASK, U).unwrap_err(), err(KErrorKind::InvalidInput));
  // Emptied first, so the text found below must come from this one call. 21505 is 0x5401 in
  // decimal.
  memspace_test::clear_log();
  EXPECT_EQ(dev.ioctl(0x5401, 7).unwrap_err(), err(KErrorKind::InvalidInput));
  EXPECT_NE(memspace_test::log_text().find("unknown ioctl for evdev: 21505 7"), std::string::npos);
}

// Checks names and numbers together: the device with a left button becomes "mice", and the others
// are numbered as event0, event1 without a gap where the mouse stood.
TEST(EventDevice, NodesAreNamedByTheLeftButton) {
  memspace_test::ensure_heap();
  std::deque<input::Event> q;
  auto fs = lib::Arc<kcore::vfs::SimpleFs>::make("devfs", DEVFS_MAGIC);
  lib::Vec<FakeInput> devs;
  devs.push(FakeInput{.queue = &q});
  devs.push(FakeInput{.left_button = true, .queue = &q});
  devs.push(FakeInput{.queue = &q});
  auto map = build_input_dir(fs, std::move(devs));
  std::vector<std::string> names;
  for (const lib::String& n : map->child_names().unwrap())
    names.emplace_back(n.as_str().data(), n.size());
  EXPECT_EQ(names, (std::vector<std::string>{"event0", "event1", "mice"}));
  auto minor = [&](const char* n) {
    auto child = map->lookup_child(n).unwrap();
    return child.file()->metadata().unwrap().rdev;
  };
  // Minors follow the position in the vector, counted from 1, and not the number in the name: the
  // mouse, second in line, takes 2, and so event1 has 3.
  EXPECT_EQ(minor("event0").value, fs_ng_vfs::DeviceId::make(13, 1).value);
  EXPECT_EQ(minor("mice").value, fs_ng_vfs::DeviceId::make(13, 2).value);
  EXPECT_EQ(minor("event1").value, fs_ng_vfs::DeviceId::make(13, 3).value);
}

// ---- Loop devices ----

struct LoopRig : vfs_test::Tree {
  fs_ng_vfs::Location file = touch(root, "disk", "");
  LoopRig() {
    // 4796 bytes: nine whole sectors of 512, which are 4608 bytes, and 188 left over, so that the
    // size ioctls have something to round down.
    std::string content(4096 + 700, 'x');
    // Each byte follows from its offset, so a read shows where it came from. No byte is zero,
    // which lets the content pass through c_str() in full.
    for (size_t i = 0; i < content.size(); ++i) content[i] = char('a' + i % 26);
    write(file, content.c_str());
  }
  // Builds what loop_source_of_fd would return for a descriptor, with the access mode chosen by
  // the test.
  LoopSource source(bool writable, bool path_only = false) {
    return LoopSource{kfs::FileBackend::direct(file), path_only, writable};
  }
};

TEST(LoopDevice, DetachedAndAttached) {
  UserMem mem;
  LoopRig rig;
  // The number 3 comes back as lo_number in the status record below.
  LoopDevice dev(3);
  uint8_t buf[8];
  EXPECT_EQ(dev.read_at(lib::Slice<uint8_t>(buf, 8), 0).unwrap_err(),
            err(KErrorKind::OperationNotPermitted));
  EXPECT_EQ(dev.write_at(bytes("a"), 0).unwrap_err(), err(KErrorKind::OperationNotPermitted));
  // Errno 6 is ENXIO, which the ioctls give on a detached device; reads and writes answer
  // OperationNotPermitted instead.
  EXPECT_EQ(dev.ioctl(loop::LOOP_GET_STATUS, U).unwrap_err().to_errno().value(), 6);
  EXPECT_EQ(dev.ioctl(loop::LOOP_CLR_FD, 0).unwrap_err().to_errno().value(), 6);
  EXPECT_EQ(dev.ioctl(loop::BLKGETSIZE64, U).unwrap_err().to_errno().value(), 6);
  EXPECT_EQ(dev.mmap().kind(), kcore::vfs::DeviceMmap::Kind::None);
  EXPECT_EQ(dev.ioctl(loop::LOOP_SET_FD, uint32_t(-1)).unwrap_err(),
            err(KErrorKind::BadFileDescriptor));
  // A path-only descriptor is refused even if marked writable, and the failure leaves the device
  // free: the attach below succeeds.
  EXPECT_EQ(dev.attach(rig.source(true, true)).unwrap_err(), err(KErrorKind::BadFileDescriptor));

  ASSERT_TRUE(dev.attach(rig.source(true)).is_ok());
  // The second source is refused and the first stays in place, as the reads that follow show.
  EXPECT_EQ(dev.attach(rig.source(true)).unwrap_err(), err(KErrorKind::ResourceBusy));
  EXPECT_EQ(dev.read_at(lib::Slice<uint8_t>(buf, 4), 27).unwrap(), 4u);
  // Offset 27 is 27 % 26 = 1, the letter 'b'.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "bcde");
  EXPECT_EQ(dev.write_at(bytes("ZZ"), 1).unwrap(), 2u);
  EXPECT_EQ(dev.read_at(lib::Slice<uint8_t>(buf, 3), 0).unwrap(), 3u);
  // The write began at offset 1, so the first byte keeps its old value.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "aZZ");
  EXPECT_EQ(dev.ioctl(loop::BLKGETSIZE64, U).unwrap(), 0u);
  EXPECT_EQ(mem.get<uint64_t>(U), 4608u);
  // The 64-bit size needs 8-byte alignment; U + 4 would be enough for the 32-bit BLKGETSIZE.
  EXPECT_EQ(dev.ioctl(loop::BLKGETSIZE64, U + 4).unwrap_err(), err(KErrorKind::BadAddress));
  EXPECT_EQ(dev.ioctl(loop::BLKGETSIZE, U).unwrap(), 0u);
  EXPECT_EQ(mem.get<uint32_t>(U), 9u);
  // Dirties the user's memory, so the zeros found below prove that the whole record was written
  // and not just the fields that are set.
  std::memset(&fakevm::at(U), 0x77, sizeof(LoopInfo));
  EXPECT_EQ(dev.ioctl(loop::LOOP_GET_STATUS, U).unwrap(), 0u);
  LoopInfo info = mem.get<LoopInfo>(U);
  EXPECT_EQ(info.lo_number, 3);
  EXPECT_EQ(info.lo_rdevice, 0x700u);
  EXPECT_EQ(info.lo_device, 0u);
  EXPECT_EQ(info.lo_name[0], 0);
  EXPECT_EQ(dev.ioctl(loop::LOOP_SET_STATUS, U).unwrap(), 0u);
  EXPECT_EQ(dev.ioctl(loop::LOOP_SET_STATUS, U + 4).unwrap_err(), err(KErrorKind::BadAddress));
  // The 64-bit status commands are not in the switch, so they end in its default case; the literal
  // is used because the device header's constants are in scope only under `loop`.
  EXPECT_EQ(dev.ioctl(0x4c04 /* LOOP_SET_STATUS64 */, U).unwrap_err(), err(KErrorKind::NotATty));
  EXPECT_EQ(dev.ioctl(0x1261 /* BLKFLSBUF */, U).unwrap_err(), err(KErrorKind::NotATty));
  EXPECT_EQ(dev.ioctl(loop::LOOP_CLR_FD, 0).unwrap(), 0u);
  EXPECT_EQ(dev.read_at(lib::Slice<uint8_t>(buf, 8), 0).unwrap_err(),
            err(KErrorKind::OperationNotPermitted));
}

TEST(LoopDevice, ReadOnlyFlagAndReadAhead) {
  UserMem mem;
  LoopRig rig;
  LoopDevice dev(0);
  EXPECT_EQ(dev.ioctl(loop::BLKRAGET, U).unwrap(), 0u);
  // The read-ahead value a new device starts with. It can be read and set without a file attached.
  EXPECT_EQ(mem.get<uint32_t>(U), 512u);
  EXPECT_EQ(dev.ioctl(loop::BLKRASET, 256).unwrap(), 0u);
  EXPECT_EQ(dev.ioctl(loop::BLKRAGET, U).unwrap(), 0u);
  EXPECT_EQ(mem.get<uint32_t>(U), 256u);
  mem.put<uint32_t>(U, 2);
  // Only 0 and 1 are valid. The value is checked before the store, so the flag keeps its state.
  EXPECT_EQ(dev.ioctl(loop::BLKROSET, U).unwrap_err(), err(KErrorKind::InvalidInput));
  mem.put<uint32_t>(U, 1);
  EXPECT_EQ(dev.ioctl(loop::BLKROSET, U).unwrap(), 0u);
  EXPECT_EQ(dev.ioctl(loop::BLKROGET, U + 8).unwrap(), 0u);
  EXPECT_EQ(mem.get<uint32_t>(U + 8), 1u);
  // Nothing is attached, yet the answer is ReadOnlyFilesystem: the flag is tested before the
  // attachment.
  EXPECT_EQ(dev.write_at(bytes("a"), 0).unwrap_err(), err(KErrorKind::ReadOnlyFilesystem));
  mem.put<uint32_t>(U, 0);
  EXPECT_EQ(dev.ioctl(loop::BLKROSET, U).unwrap(), 0u);
  // A file that was not opened for writing attaches read-only: it cannot be written through
  // the device, not even after BLKROSET 0.
  ASSERT_TRUE(dev.attach(rig.source(false)).is_ok());
  EXPECT_TRUE(dev.read_only());
  EXPECT_EQ(dev.ioctl(loop::BLKROGET, U + 8).unwrap(), 0u);
  EXPECT_EQ(mem.get<uint32_t>(U + 8), 1u);
  EXPECT_EQ(dev.write_at(bytes("Q"), 0).unwrap_err(), err(KErrorKind::ReadOnlyFilesystem));
  // U still holds the 0 put there above, as the query in between wrote to U + 8. The flag is
  // cleared again, and the file's own access mode still refuses the write.
  EXPECT_EQ(dev.ioctl(loop::BLKROSET, U).unwrap(), 0u);
  EXPECT_EQ(dev.write_at(bytes("Q"), 0).unwrap_err(), err(KErrorKind::ReadOnlyFilesystem));
  uint8_t b;
  EXPECT_EQ(dev.read_at(lib::Slice<uint8_t>(&b, 1), 0).unwrap(), 1u);
  EXPECT_EQ(b, 'a');
  // Detached, and a writable file attached: writes go through.
  ASSERT_TRUE(dev.detach().is_ok());
  // The read-only state came from the attachment alone, so it ends with the detach.
  EXPECT_FALSE(dev.read_only());
  ASSERT_TRUE(dev.attach(rig.source(true)).is_ok());
  EXPECT_EQ(dev.write_at(bytes("Q"), 0).unwrap(), 1u);
}

// ---- Attestation ----

struct RecordingFw final : csv_firmware::CsvFirmware {
  // What the fake returns; 0 means success and is the only value for which it writes a report.
  int64_t answer = 0;
  // The length of each request that got this far. If it is empty, the device refused the request
  // on its own.
  std::vector<uint64_t> lens;
  // The whole page as it was on arrival, including the part beyond the request.
  std::vector<uint8_t> seen;
  int64_t attestation_request(uint64_t pa, uint64_t len) override {
    lens.push_back(len);
    auto* page = reinterpret_cast<uint8_t*>(kplat::memory::p2v(memaddr::PhysAddr(pa)).raw());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(page) % 4096, 0u);
    // Copied before the answer is written, because the report goes into the same page and would
    // overwrite the input.
    seen.assign(page, page + 4096);
    // The report pattern always has its top bit set, so none of its bytes is zero and the zeroed
    // key range stands out.
    if (answer == 0)
      for (size_t i = 0; i < 4096; ++i) page[i] = uint8_t(0x80 | (i & 0x7f));
    return answer;
  }
  const char* name() const override { return "recording"; }
};

// Adds an installed firmware and a device to the user pages. The request record lies at U and the
// report buffer in the two pages after it, so writing the one cannot disturb the other.
struct CsvRig : UserMem {
  RecordingFw fw;
  CsvGuestDevice dev;
  static constexpr uintptr_t BUF = U + 4096;
  CsvRig() {
    csv_firmware::install_firmware(&fw);
    // A known pattern over both pages: seven is odd, so 256 neighbouring bytes all differ and a
    // shifted copy would be noticed.
    for (size_t i = 0; i < 8192; ++i) fakevm::at(BUF + i) = uint8_t(i * 7 + 1);
  }
  // Takes the pointer out of the global slot before `fw`, a member of this object, is destroyed.
  ~CsvRig() { csv_firmware::install_firmware(nullptr); }
  KResult<size_t> request(uint32_t len) {
    put(U, CsvReportReq{BUF, len, 0});
    return dev.ioctl(csv_guest::CSV_GET_REPORT, U);
  }
};

TEST(CsvGuest, LengthRules) {
  CsvRig rig;
  // Just outside the limits: 111 is one below the minimum of 112, and 4097 one above a page.
  for (uint32_t len : {0u, 111u, 4097u}) {
    EXPECT_EQ(rig.request(len).unwrap_err(), err(KErrorKind::InvalidInput)) << len;
  }
  // The lengths were refused before any request went to the firmware.
  EXPECT_TRUE(rig.fw.lens.empty());
  EXPECT_NE(memspace_test::log_text().find(
                "csv-guest: buffer too small for legacy attestation request: 111 (min 112)"),
            std::string::npos);
  // The edges of the valid range: the smallest length, one short of the 132 bytes of input,
  // exactly 132, and a full page.
  for (uint32_t len : {112u, 131u, 132u, 4096u}) {
    ASSERT_EQ(rig.request(len).unwrap(), 0u) << len;
    EXPECT_EQ(rig.fw.lens.back(), len);
    // At most 132 bytes of the buffer are passed on. The rest of the page must arrive as zeros,
    // even for a length of 4096, so later bytes of the user's buffer do not leak into the request.
    const size_t in = len < 132 ? len : 132;
    for (size_t i = 0; i < 4096; ++i)
      ASSERT_EQ(rig.fw.seen[i], i < in ? uint8_t(i * 7 + 1) : 0) << len << " at " << i;
    // The report comes back over the buffer, len bytes, the sealing key zeroed.
    for (size_t i = 0; i < 4096 + 16; ++i) {
      uint8_t want = uint8_t(i * 7 + 1);
      // Within the first `len` bytes the report shows, except for the 32 key bytes from 2484 to
      // 2515. Of the lengths tried only 4096 reaches them. Past `len` the old pattern must remain,
      // also in the 16 bytes checked beyond the page.
      if (i < len) want = (i >= 2484 && i < 2516) ? 0 : uint8_t(0x80 | (i & 0x7f));
      ASSERT_EQ(fakevm::at(CsvRig::BUF + i), want) << len << " at " << i;
    }
    // The report has overwritten the buffer; the next length again expects the pattern as its
    // input.
    for (size_t i = 0; i < 8192; ++i) fakevm::at(CsvRig::BUF + i) = uint8_t(i * 7 + 1);
  }
}

TEST(CsvGuest, FailuresLeaveTheBufferAlone) {
  CsvRig rig;
  rig.fw.answer = -1;
  EXPECT_EQ(rig.request(4096).unwrap_err().to_errno().value(), 5);  // EIO
  // With a failed call nothing is copied back, so the caller's own input is still there.
  for (size_t i = 0; i < 4096; ++i) ASSERT_EQ(fakevm::at(CsvRig::BUF + i), uint8_t(i * 7 + 1));
  EXPECT_NE(memspace_test::log_text().find("csv-guest: hypercall failed with error: -1"),
            std::string::npos);
  // The layer without a firmware answers -1 as well.
  csv_firmware::install_firmware(nullptr);
  EXPECT_EQ(rig.request(112).unwrap_err().to_errno().value(), 5);
  csv_firmware::install_firmware(&rig.fw);
  // The firmware would now succeed, so the errors that follow come from the device's own checks.
  rig.fw.answer = 0;
  EXPECT_EQ(rig.dev.ioctl(0xC0104402, U).unwrap_err(), err(KErrorKind::InvalidInput));
  // Two separate pointers can fail: here the request record itself is unmapped; below, the record
  // is readable but the buffer address inside it is not mapped.
  EXPECT_EQ(rig.dev.ioctl(csv_guest::CSV_GET_REPORT, 0x500000).unwrap_err(),
            err(KErrorKind::BadAddress));
  rig.put(U, CsvReportReq{0x700000, 200, 0});
  EXPECT_EQ(rig.dev.ioctl(csv_guest::CSV_GET_REPORT, U).unwrap_err(), err(KErrorKind::BadAddress));
  uint8_t b;
  EXPECT_EQ(rig.dev.read_at(lib::Slice<uint8_t>(&b, 1), 0).unwrap_err(),
            err(KErrorKind::InvalidInput));
  EXPECT_EQ(rig.dev.write_at(bytes("x"), 0).unwrap_err(), err(KErrorKind::InvalidInput));
}

// ---- /dev/log text ----

TEST(DevLog, TrimEscapeAndReplace) {
  struct Case {
    std::string in, out;
  };
  // Trailing space is cut, but \v does not count as space and is escaped. In the UTF-8 cases, e2
  // 82 is the valid start of a cut sequence and gives one replacement. c0 can start no sequence
  // and af is a stray continuation byte, which makes two. After ed the byte a0 is out of range, so
  // ed, a0 and 80 are replaced one by one, which makes three.
  const Case cases[] = {
      {"hello\n", "hello"},
      {"a b \t\r\n", "a b"},
      {"keep\v", "keep\\x0b"},
      {" \n\t\f\r", ""},
      {"", ""},
      {"<13>user: x", "<13>user: x"},
      {"tab\tinside", "tab\tinside"},
      {"\x1b[2J\x1b[31mred", "\\x1b[2J\\x1b[31mred"},
      {"forged\nkernel: line", "forged\\x0akernel: line"},
      {"bell\x07\x7f", "bell\\x07\\x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff!", "bad\xef\xbf\xbd!"},
      {"cut\xe2\x82", "cut\xef\xbf\xbd"},
      {"over\xc0\xaf", "over\xef\xbf\xbd\xef\xbf\xbd"},
      {"sur\xed\xa0\x80", "sur\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"nul\0x", "nul\\x00x"},
  };
  for (const Case& c : cases) {
    std::string in = c.in;
    // The literal in the table ends at its zero byte when it becomes a string, so this input is
    // rebuilt with an explicit length of 5; the case is recognised by its expected output.
    if (c.out == "nul\\x00x") in = std::string("nul\0x", 5);
    lib::String got = dev_log_text(bytes(in));
    EXPECT_EQ(std::string(got.as_str().data(), got.size()), c.out) << c.in;
  }
}

// ---- mount_at ----

TEST(MountAt, CreatesTheMountPointAndRefusesASecondMount) {
  memspace_test::ensure_heap();
  vfs_test::Tree tree;
  kfs::FsContext ctx(tree.root);
  Devfs d(false);
  memspace_test::clear_log();
  // The tree has no /dev yet, so mount_at first creates the directory and then resolves the path
  // again.
  ASSERT_TRUE(kapi::vfs::mount_at(ctx, "/dev", d.handle).is_ok());
  EXPECT_NE(memspace_test::log_text().find("Mounted devfs at /dev"), std::string::npos);
  auto dev_dir = ctx.resolve("/dev").unwrap();
  // Resolving the path now ends at the root of the mounted file system, and this is the very
  // condition by which the second mount is refused.
  EXPECT_TRUE(dev_dir.is_root_of_mount());
  EXPECT_EQ(dev_dir.filesystem().stat().unwrap().fs_type, DEVFS_MAGIC);
  EXPECT_TRUE(ctx.resolve("/dev/null").is_ok());
  EXPECT_EQ(kapi::vfs::mount_at(ctx, "/dev", d.handle).unwrap_err(), err(KErrorKind::ResourceBusy));
  // The directory made underneath has mode 0o755.
  EXPECT_EQ(tree.root.lookup_no_follow("dev").unwrap().metadata().unwrap().mode.bits, 0755u);
  // Only the last component is created. With its parent /no missing, the call fails, where
  // create_dirs in mount.cc would make each level.
  EXPECT_EQ(kapi::vfs::mount_at(ctx, "/no/such", d.handle).unwrap_err(), err(KErrorKind::NotFound));
  (void)tree.root.unmount_all();
}

}  // namespace
