// The persistent-object calls as a trusted application makes them: user memory (the fake
// accessor), one fake session, and the REE back end over a host directory. Status tables of
// the calls' checks, data streams, enumerators, the sharing rule with the disk left as it
// was, creates that fail at every storage write, renames, and the persistent branches of
// the object calls.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>

#include "cryp_fixture.h"
#include "ree_fs_host.h"
#include "tee_kernel/tee_fs_key_manager.h"
#include "tee_kernel/tee_obj.h"
#include "tee_kernel/tee_pobj.h"
#include "tee_kernel/tee_ree_fs.h"
#include "tee_kernel/tee_svc_storage.h"

namespace tee_kernel::test {
namespace {

using namespace host_store;

constexpr uint32_t RD = 0x1, WR = 0x2, META = 0x4, SR = 0x10, SW = 0x20, OVW = 0x400;
constexpr uint32_t ACCESS_CONFLICT = 0xFFFF0003, BAD_FORMAT = 0xFFFF0005, GENERIC = 0xFFFF0000,
                   OVERFLOW = 0xFFFF300F, CORRUPT = 0xF0100001, NO_STORAGE = 0xF0100003,
                   NO_SPACE = 0xFFFF3041;
constexpr uint32_t DATA_TYPE = 0xA00000BF, AES = 0xA0000010;
const Bytes KEY16 = hex("000102030405060708090a0b0c0d0e0f");

class Storage : public CrypFixture {
 protected:
  void SetUp() override {
    CrypFixture::SetUp();
    char tmpl[] = "/tmp/tee-storage-calls-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    store = std::make_unique<HostStore>(root);
    FIRMWARE.base = 0x20;
    csv_firmware::install_firmware(&FIRMWARE);
    tee_kernel::testing::reset_ssk();
    tee_kernel::testing::set_ree_fs_store(store.get());
    g_budget = -1;
    base = tee_pobj_count();
  }
  void TearDown() override {
    for (uint32_t h = 1; h <= 64; h++) (void)tee_obj_close(h);
    for (uint64_t e = 0; e < 16; e++) (void)H::syscall_storage_free_enum(e);
    EXPECT_EQ(tee_pobj_count(), base) << "records left in the registry";
    g_budget = -1;
    g_disk_full = false;
    tee_kernel::testing::set_ree_fs_store(nullptr);
    csv_firmware::install_firmware(nullptr);
    tee_kernel::testing::reset_ssk();
    (void)system(("rm -rf " + root).c_str());
    CrypFixture::TearDown();
  }

  // ---- calls ----
  uint32_t create(const std::string& id, uint64_t flags, const Bytes& data, uint32_t* h = nullptr,
                  uint64_t attr = 0, uint64_t storage = 1) {
    const uintptr_t out = h ? word(0) : 0;
    const uint32_t r =
        st(H::syscall_storage_obj_create(storage, put(str(id)), id.size(), flags, attr,
                                         data.empty() ? 0 : put(data), data.size(), out));
    if (h) *h = uint32_t(u64(out));
    return r;
  }
  uint32_t open(const std::string& id, uint64_t flags, uint32_t* h = nullptr,
                uint64_t storage = 1) {
    const uintptr_t out = word(0);
    const uint32_t r =
        st(H::syscall_storage_obj_open(storage, put(str(id)), id.size(), flags, out));
    if (h) *h = uint32_t(u64(out));
    return r;
  }
  uint32_t read(uint32_t h, size_t n, Bytes* out = nullptr) {
    const uintptr_t buf = alloc(n), count = word(0xAAAA);
    const uint32_t r = st(H::syscall_storage_obj_read(h, buf, n, count));
    if (out) *out = r == 0 ? get(buf, u64(count)) : Bytes();
    return r;
  }
  Bytes read_all(uint32_t h, size_t n) {
    Bytes b;
    EXPECT_EQ(read(h, n, &b), 0u);
    return b;
  }
  uint32_t write(uint32_t h, const Bytes& b) {
    return st(H::syscall_storage_obj_write(h, b.empty() ? 0 : put(b), b.size()));
  }
  uint32_t seek(uint32_t h, int64_t off, uint64_t whence) {
    return st(H::syscall_storage_obj_seek(h, off, whence));
  }
  uint32_t trunc(uint32_t h, uint64_t len) { return st(H::syscall_storage_obj_trunc(h, len)); }
  uint32_t del(uint32_t h) { return st(H::syscall_storage_obj_del(h)); }
  uint32_t rename(uint32_t h, const std::string& id) {
    return st(H::syscall_storage_obj_rename(h, put(str(id)), id.size()));
  }
  uint32_t close(uint32_t h) { return st(H::syscall_cryp_obj_close(h)); }
  size_t position(uint32_t h) { return (*tee_obj_get(h))->lock()->info.dataPosition; }

  uint32_t alloc_enum(uint32_t* e) {
    const uintptr_t a = word(0xFFFF);
    const uint32_t r = st(H::syscall_storage_alloc_enum(a));
    *e = uint32_t(u64(a));
    return r;
  }
  struct Next {
    uint32_t status;
    tee_raw_sys::utee_object_info info;
    std::string id;
  };
  Next next(uint32_t e) {
    const uintptr_t info = alloc(sizeof(tee_raw_sys::utee_object_info)), id = alloc(64),
                    len = word(0xFFFF);
    Next n{st(H::syscall_storage_next_enum(e, info, id, len)), {}, {}};
    if (n.status == 0) {
      Bytes b = get(info, sizeof(n.info));
      memcpy(&n.info, b.data(), sizeof(n.info));
      Bytes i = get(id, u64(len));
      n.id.assign(i.begin(), i.end());
    }
    return n;
  }
  // Every id the enumerator lists from its start.
  std::vector<std::string> list(uint32_t e) {
    std::vector<std::string> out;
    EXPECT_EQ(st(H::syscall_storage_start_enum(e, 1)), 0u);
    for (;;) {
      Next n = next(e);
      if (n.status != 0) {
        EXPECT_EQ(n.status, NOT_FOUND);
        break;
      }
      out.push_back(n.id);
    }
    return out;
  }

  // The whole data of a stored object, read through a fresh handle.
  Bytes stored(const std::string& id) {
    uint32_t h = 0;
    if (open(id, RD | SR | SW, &h) != 0) return {'?', 'm', 'i', 's', 's', 'i', 'n', 'g'};
    Bytes b = read_all(h, 1 << 16);
    EXPECT_EQ(close(h), 0u);
    return b;
  }

  // Every file below the root with its bytes.
  std::map<std::string, Bytes> snapshot() const {
    std::map<std::string, Bytes> out;
    std::function<void(const std::string&)> walk = [&](const std::string& rel) {
      DIR* d = opendir((root + rel).c_str());
      if (d == nullptr) return;
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        std::string p = rel + "/" + n;
        struct stat s {};
        stat((root + p).c_str(), &s);
        if (S_ISDIR(s.st_mode)) {
          walk(p);
        } else {
          FILE* f = fopen((root + p).c_str(), "rb");
          Bytes b;
          for (int c; f && (c = fgetc(f)) != EOF;) b.push_back(uint8_t(c));
          if (f) fclose(f);
          out[p] = b;
        }
      }
      closedir(d);
    };
    walk("");
    return out;
  }

  std::string root;
  std::unique_ptr<HostStore> store;
  size_t base = 0;
};

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 7 + seed);
  return b;
}

// ---- argument checks ----

TEST_F(Storage, OpenAndCreateStatusTable) {
  ASSERT_EQ(create("obj", RD | WR | META, str("data")), 0u);
  struct C {
    bool is_create;
    uint64_t storage;
    uint64_t flags;
    std::string id;
    uint32_t want;
  } cases[] = {
      {false, 1, RD, "obj", 0},
      {false, 0x80000000, RD, "obj", 0},
      {false, 0x80000100, RD, "obj", NOT_FOUND},
      {false, 0x0000000700000001, RD, "obj", 0},  // the upper half is ignored
      {false, 0xFFFFFFFF80000000, RD, "obj", 0},
      {false, 2, RD, "obj", NOT_FOUND},
      {false, 1, OVW, "obj", BAD_PARAMETERS},
      {false, 1, RD | 0x100000000, "obj", BAD_PARAMETERS},
      {false, 1, RD | 0x80, "obj", BAD_PARAMETERS},
      {false, 1, RD, "missing", NOT_FOUND},
      {false, 1, RD, std::string(65, 'x'), BAD_PARAMETERS},
      {true, 0x80000100, RD, "new", NOT_FOUND},
      {true, 0x100000001, RD, "n1", 0},
      {true, 1, RD | 0x8000000000000000, "new", BAD_PARAMETERS},
      {true, 0x80000100, RD | 0x800, "new", BAD_PARAMETERS},  // flags are tested first
      {true, 1, RD | OVW, "n2", 0},
      {true, 1, RD, std::string(64, 'L'), 0},
      {true, 1, RD, std::string(65, 'L'), BAD_PARAMETERS},
      {true, 1, RD, "obj", ACCESS_CONFLICT},  // stored, no overwrite: the back end refuses
  };
  for (const C& c : cases) {
    uint32_t h = 0;
    const uint32_t got = c.is_create ? create(c.id, c.flags, {}, &h, 0, c.storage)
                                     : open(c.id, c.flags, &h, c.storage);
    EXPECT_EQ(got, c.want) << (c.is_create ? "create " : "open ") << c.id << " storage " << std::hex
                           << c.storage << " flags " << c.flags;
    if (got == 0) EXPECT_EQ(close(h), 0u);
  }
  EXPECT_EQ(stored("obj"), str("data"));
  EXPECT_EQ(stored(std::string(64, 'L')), Bytes());
  // Data 0 with a length; a 65-byte id given to open with a valid flag set.
  EXPECT_EQ(st(H::syscall_storage_obj_create(1, put(str("z")), 1, RD, 0, 0, 4, word(0))),
            BAD_PARAMETERS);
  // A user address the caller does not have.
  EXPECT_EQ(st(H::syscall_storage_obj_open(1, 0x10, 3, RD, word(0))), BAD_PARAMETERS);
}

TEST_F(Storage, EmptyIdIsDeletedAndRenamedLikeAnyOther) {
  uint32_t h = 0, h2 = 0;
  ASSERT_EQ(create("", RD | WR | META, str("e"), &h), 0u);
  EXPECT_EQ(del(h), 0u);
  EXPECT_EQ(st(tee_obj_get(h)), NOT_FOUND);  // deleting closed the handle
  EXPECT_EQ(open("", RD), NOT_FOUND);
  // Nothing of it is left holding the id: a create without OVERWRITE takes it again.
  ASSERT_EQ(create("", RD | META, str("f"), &h), 0u);
  EXPECT_EQ(rename(h, "named"), 0u);
  EXPECT_EQ(open("", RD), NOT_FOUND);
  EXPECT_EQ(rename(h, ""), 0u);  // and back to the empty id
  EXPECT_EQ(open("named", RD), NOT_FOUND);
  EXPECT_EQ(close(h), 0u);
  ASSERT_EQ(open("", RD, &h2), 0u);
  EXPECT_EQ(read_all(h2, 8), str("f"));
}

// ---- the life of a data object ----

TEST_F(Storage, DataStreamLife) {
  uint32_t h = 0;
  ASSERT_EQ(create("life", RD | WR | META | OVW, str("test_data"), &h), 0u);
  EXPECT_EQ((*tee_obj_get(h))->lock()->ds_pos, 24u);
  EXPECT_EQ(read_all(h, 9), str("test_data"));
  EXPECT_EQ(write(h, str("TEST_DATA")), 0u);
  EXPECT_EQ(seek(h, -9, 1), 0u);
  EXPECT_EQ(read_all(h, 9), str("TEST_DATA"));
  // Truncation keeps the position, even beyond the end.
  EXPECT_EQ(trunc(h, 9), 0u);
  EXPECT_EQ(position(h), 18u);
  EXPECT_EQ(read_all(h, 4), Bytes());
  EXPECT_EQ(seek(h, 0, 0), 0u);
  EXPECT_EQ(read_all(h, 9), str("test_data"));
  EXPECT_EQ(read_all(h, 1), Bytes());  // at the end: count 0
  EXPECT_EQ(seek(h, 5, 0), 0u);
  EXPECT_EQ(read_all(h, 10), str("data"));  // 10 asked, 4 left
  EXPECT_EQ(position(h), 9u);
  EXPECT_EQ(write(h, {}), 0u);  // nothing written, nothing moves
  EXPECT_EQ(position(h), 9u);
  // A write past the end fills the gap with zeros and sets the size.
  EXPECT_EQ(seek(h, 12, 0), 0u);
  EXPECT_EQ(write(h, str("xy")), 0u);
  auto i = info(h);
  EXPECT_EQ(i.data_size, 14u);
  EXPECT_EQ(i.data_pos, 14u);
  EXPECT_EQ(i.obj_type, DATA_TYPE);
  EXPECT_EQ(i.obj_usage, 0xFFFFFFFFu);
  EXPECT_EQ(i.handle_flags, 0x30000u | RD | WR | META | OVW);
  EXPECT_EQ(seek(h, 0, 0), 0u);
  Bytes want = str("test_data");
  want.insert(want.end(), {0, 0, 0, 'x', 'y'});
  EXPECT_EQ(read_all(h, 100), want);
  // Truncate to 0 keeps the position; the next write extends from there again.
  EXPECT_EQ(trunc(h, 0), 0u);
  EXPECT_EQ(seek(h, 3, 0), 0u);
  EXPECT_EQ(read_all(h, 4), Bytes());
  EXPECT_EQ(write(h, str("z")), 0u);
  EXPECT_EQ(info(h).data_size, 4u);
  // Renamed, then deleted: the handle goes too.
  EXPECT_EQ(rename(h, "life_new"), 0u);
  EXPECT_EQ(open("life", RD), NOT_FOUND);
  EXPECT_EQ(del(h), 0u);
  EXPECT_EQ(st(tee_obj_get(h)), NOT_FOUND);
  EXPECT_EQ(open("life_new", RD), NOT_FOUND);
}

TEST_F(Storage, EmptyObjectAndCreateWithoutHandle) {
  // Data 0 and length 0: an empty data object; without a handle to give back the object is
  // made final and closed; a later open finds it.
  ASSERT_EQ(create("empty", RD | WR, {}), 0u);
  EXPECT_EQ(tee_pobj_count(), base);
  uint32_t h = 0;
  ASSERT_EQ(open("empty", RD, &h), 0u);
  auto i = info(h);
  EXPECT_EQ(i.data_size, 0u);
  EXPECT_EQ(i.obj_type, DATA_TYPE);
  EXPECT_EQ(i.obj_usage, 0xFFFFFFFFu);
  EXPECT_EQ((*tee_obj_get(h))->lock()->ds_pos, 24u);
}

TEST_F(Storage, SeekAndPositionLimits) {
  uint32_t h = 0;
  ASSERT_EQ(create("seek", RD | WR, pattern(10, 1), &h), 0u);
  struct C {
    int64_t off;
    uint64_t whence;
    uint32_t want;
    size_t pos;  // position afterwards
  } cases[] = {
      {-5, 0, 0, 0},  // below the start: 0
      {4, 0, 0, 4},
      {0, 1, 0, 4},
      {-2, 2, 0, 8},
      {100, 2, 0, 110},  // beyond the end is allowed
      {0, 3, BAD_PARAMETERS, 110},
      {0, 0xFFFFFFFF, BAD_PARAMETERS, 110},
      {1, 0x100000000, BAD_PARAMETERS, 110},  // the whole origin counts
      {1, (uint64_t(1) << 40) + 2, BAD_PARAMETERS, 110},
      {1, 0, 0, 1},
      {0x7FFFFFFF, 0, 0, 0x7FFFFFFF},
      {0x7FFFFFFF, 1, 0, 0xFFFFFFFE},
      {1, 1, 0, 0xFFFFFFFF},
      {1, 1, OVERFLOW, 0xFFFFFFFF},                 // 0x100000000
      {int64_t(1) << 40, 0, OVERFLOW, 0xFFFFFFFF},  // not cut to its low 32 bits (0)
  };
  for (const C& c : cases) {
    EXPECT_EQ(seek(h, c.off, c.whence), c.want) << c.off << " " << c.whence;
    EXPECT_EQ(position(h), c.pos) << c.off << " " << c.whence;
  }
  // At GlobalPlatform's largest position nothing more is written, and no length beyond it
  // is truncated to; nothing on disk changes.
  const auto before = snapshot();
  EXPECT_EQ(write(h, str("a")), OVERFLOW);
  EXPECT_EQ(seek(h, -16, 1), 0u);
  EXPECT_EQ(write(h, pattern(17, 0)), OVERFLOW);
  EXPECT_EQ(trunc(h, 0x100000000), OVERFLOW);
  EXPECT_EQ(trunc(h, ~0ull), OVERFLOW);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(info(h).data_size, 10u);
}

TEST_F(Storage, AccessAndHandleChecks) {
  uint32_t r = 0, w = 0;
  ASSERT_EQ(create("acc", WR | SR | SW, str("abc"), &w), 0u);
  ASSERT_EQ(open("acc", RD | SR | SW, &r), 0u);
  struct C {
    const char* what;
    std::function<uint32_t()> call;
    uint32_t want;
  } cases[] = {
      {"read without read access", [&] { return read(w, 1); }, ACCESS_CONFLICT},
      {"write without write access", [&] { return write(r, str("x")); }, ACCESS_CONFLICT},
      {"truncate without write access", [&] { return trunc(r, 0); }, ACCESS_CONFLICT},
      {"delete without write-meta", [&] { return del(r); }, ACCESS_CONFLICT},
      {"rename without write-meta", [&] { return rename(w, "x"); }, ACCESS_CONFLICT},
      {"read of handle 0", [&] { return read(0, 1); }, NOT_FOUND},
      {"seek of a closed handle", [&] { return seek(40, 0, 0); }, NOT_FOUND},
  };
  for (const C& c : cases) EXPECT_EQ(c.call(), c.want) << c.what;
  EXPECT_EQ(read_all(r, 3), str("abc"));  // both handles stayed open
  // A transient object is not a data stream.
  const uint32_t t = alloc_obj(AES, 128);
  EXPECT_EQ(read(t, 1), BAD_STATE);
  EXPECT_EQ(write(t, str("x")), BAD_STATE);
  EXPECT_EQ(trunc(t, 0), BAD_STATE);
  EXPECT_EQ(seek(t, 0, 0), BAD_STATE);
  EXPECT_EQ(rename(t, "x"), BAD_STATE);
  EXPECT_EQ(del(t), ACCESS_CONFLICT);
  // A count the caller cannot receive: the status, and the position stays.
  EXPECT_EQ(seek(r, 0, 0), 0u);
  EXPECT_EQ(st(H::syscall_storage_obj_read(r, alloc(4), 2, 0x10)), BAD_PARAMETERS);
  EXPECT_EQ(position(r), 0u);
  // A destination the caller does not have.
  EXPECT_EQ(st(H::syscall_storage_obj_read(r, 0x10, 2, word(0))), BAD_PARAMETERS);
  EXPECT_EQ(position(r), 0u);
}

// ---- sharing ----

TEST_F(Storage, SharingRuleLeavesTheDiskAlone) {
  ASSERT_EQ(create("s", RD | WR | META, str("shared")), 0u);
  struct C {
    uint64_t first;
    uint64_t second;
    bool second_is_create;
    uint32_t want;
  } cases[] = {
      {RD | SR, RD | SR, false, 0},
      {RD, RD, false, ACCESS_CONFLICT},
      {RD | SR, RD, false, ACCESS_CONFLICT},
      {RD, RD | SR, false, ACCESS_CONFLICT},
      {RD | WR | SR | SW, RD | WR | SR | SW, false, 0},
      {RD | SR, WR | SR | SW, false, ACCESS_CONFLICT},
      {META, RD | SR | SW, false, ACCESS_CONFLICT},
      {RD | SR | SW, META | SR | SW, false, ACCESS_CONFLICT},
      {SR | SW, META | SR | SW, false, ACCESS_CONFLICT},
      {RD | SR | SW, RD | WR | META | OVW, true, ACCESS_CONFLICT},
      {RD | SR | SW, RD | WR | SR | SW | OVW, true, ACCESS_CONFLICT},
      {RD | SR | SW, RD, true, ACCESS_CONFLICT},
  };
  for (const C& c : cases) {
    uint32_t a = 0, b = 0;
    ASSERT_EQ(open("s", c.first, &a), 0u) << std::hex << c.first;
    const auto before = snapshot();
    const uint32_t got =
        c.second_is_create ? create("s", c.second, str("other"), &b) : open("s", c.second, &b);
    EXPECT_EQ(got, c.want) << std::hex << c.first << " then " << c.second;
    if (got != 0) EXPECT_EQ(snapshot(), before) << std::hex << c.first << " then " << c.second;
    if (got == 0) EXPECT_EQ(close(b), 0u);
    EXPECT_EQ(close(a), 0u);
  }
  EXPECT_EQ(stored("s"), str("shared"));
  // With no handle open, a create with overwrite replaces the object.
  ASSERT_EQ(create("s", WR | OVW, str("fresh")), 0u);
  EXPECT_EQ(stored("s"), str("fresh"));
}

TEST_F(Storage, UsageNarrowedThroughOneHandleIsSeenByTheOther) {
  uint32_t k = 0;
  const uint32_t key = secret_key(AES, KEY16);
  ASSERT_EQ(create("key", RD | WR | META, {}, &k, key), 0u);
  ASSERT_EQ(close(k), 0u);
  uint32_t a = 0, b = 0;
  ASSERT_EQ(open("key", RD | SR | SW, &a), 0u);
  ASSERT_EQ(open("key", RD | SR | SW, &b), 0u);
  EXPECT_EQ(info(a).obj_usage, 0xFFFFFFFFu);
  // 525 on a persistent object: the shared usage and the stored head narrow together.
  ASSERT_EQ(st(H::syscall_cryp_obj_restrict_usage(a, 0xFFFFFFFE)), 0u);
  EXPECT_EQ(info(b).obj_usage, 0xFFFFFFFEu);  // 524 reads the shared usage
  EXPECT_EQ(info(b).obj_type, AES);
  EXPECT_EQ(info(b).obj_size, 128u);
  // 526: no longer extractable, so the secret stays in.
  const uintptr_t buf = alloc(16), size = word(16);
  EXPECT_EQ(st(H::syscall_cryp_obj_get_attr(b, 0xC0000000, buf, size)), BAD_PARAMETERS);
  // 531 from a persistent source takes the shared usage.
  const uint32_t dst = alloc_obj(AES, 128);
  ASSERT_EQ(st(H::syscall_cryp_obj_copy(dst, b)), 0u);
  EXPECT_EQ(info(dst).obj_usage, 0xFFFFFFFEu);
  // 528 closes persistent handles; the record goes with the last one; the head keeps the
  // usage for the next open.
  ASSERT_EQ(close(a), 0u);
  ASSERT_EQ(close(b), 0u);
  EXPECT_EQ(tee_pobj_count(), base);
  uint32_t c = 0;
  ASSERT_EQ(open("key", RD, &c), 0u);
  EXPECT_EQ(info(c).obj_usage, 0xFFFFFFFEu);
  // A key object read back from storage works as a key: its secret matches.
  ASSERT_EQ(st(H::syscall_cryp_obj_restrict_usage(c, 0xFFFFFFFF)), 0u);
  uint32_t extractable = 0;
  ASSERT_EQ(create("key2", RD | WR | META, {}, &extractable, key), 0u);
  const uintptr_t sz = word(16), out = alloc(16);
  ASSERT_EQ(st(H::syscall_cryp_obj_get_attr(extractable, 0xC0000000, out, sz)), 0u);
  EXPECT_EQ(get(out, 16), KEY16);
}

// ---- create ----

TEST_F(Storage, CreateFromKeyObjects) {
  // A persistent key as the source: the new object takes its usage (not 0).
  uint32_t p = 0, q = 0;
  const uint32_t key = secret_key(AES, KEY16);
  ASSERT_EQ(st(H::syscall_cryp_obj_restrict_usage(key, 0x0000F00F)), 0u);
  ASSERT_EQ(create("p", RD | WR | META, {}, &p, key), 0u);
  EXPECT_EQ(info(p).obj_usage, 0x0000F00Fu);
  ASSERT_EQ(create("q", RD | WR | META, str("d"), &q, p), 0u);
  EXPECT_EQ(info(q).obj_usage, 0x0000F00Fu);
  EXPECT_EQ(info(q).obj_size, 128u);
  ASSERT_EQ(close(q), 0u);
  ASSERT_EQ(open("q", RD, &q), 0u);
  EXPECT_EQ(info(q).obj_usage, 0x0000F00Fu);
  EXPECT_EQ(read_all(q, 4), str("d"));
  // An allocated key never populated is refused, and nothing is stored.
  const auto before = snapshot();
  EXPECT_EQ(create("r", RD, {}, nullptr, alloc_obj(AES, 128)), BAD_PARAMETERS);
  EXPECT_EQ(create("r", RD, {}, nullptr, 77), NOT_FOUND);
  EXPECT_EQ(snapshot(), before);

  // A transient key without a handle to give back becomes the persistent object.
  const uint32_t t = secret_key(AES, KEY16);
  ASSERT_EQ(st(H::syscall_cryp_obj_restrict_usage(t, 0x0000000F)), 0u);
  ASSERT_EQ(create("conv", RD | WR | META, str("cd"), nullptr, t), 0u);
  auto i = info(t);
  EXPECT_EQ(i.handle_flags, 0x30000u | RD | WR | META);
  EXPECT_EQ(i.obj_usage, 0x0000000Fu);  // now the record's
  EXPECT_EQ((*tee_obj_get(t))->lock()->info.objectUsage, 0u);
  EXPECT_EQ(read_all(t, 4), str("cd"));
  // Still being created while that handle is open.
  EXPECT_EQ(open("conv", RD | SR | SW), ACCESS_CONFLICT);
  ASSERT_EQ(close(t), 0u);
  uint32_t c = 0;
  ASSERT_EQ(open("conv", RD, &c), 0u);
  EXPECT_EQ(info(c).obj_usage, 0x0000000Fu);
}

// Every storage write of a create with overwrite fails in turn: the object stored before is
// never lost; after the "crash" either the old or the new object is there, whole.
TEST_F(Storage, FailedCreatesNeverLoseThePublishedObject) {
  const Bytes old_data = pattern(6000, 3), new_data = pattern(9000, 5);
  ASSERT_EQ(create("pub", RD | WR | META, old_data), 0u);
  g_writes = 0;
  ASSERT_EQ(create("probe", RD | WR | META | OVW, new_data), 0u);
  const long writes = g_writes;
  ASSERT_GT(writes, 2);
  int failed = 0;
  for (long k = 0; k < writes; k++) {
    g_budget = k;
    const uint32_t r = create("pub", RD | WR | META | OVW, new_data);
    g_budget = -1;
    tee_kernel::testing::reset_ree_fs();  // a reboot
    EXPECT_EQ(tee_pobj_count(), base) << k;
    const Bytes now = stored("pub");
    if (r != 0) {
      failed++;
      EXPECT_EQ(now, old_data) << "write " << k << " failed with " << std::hex << r;
    } else {
      EXPECT_EQ(now, new_data) << k;
    }
    // Back to the old object for the next round.
    if (now != old_data) ASSERT_EQ(create("pub", RD | WR | META | OVW, old_data), 0u);
  }
  EXPECT_GT(failed, 0);
  // The handle cannot be given back: the call fails before anything is made, and the stored
  // object stays as it was.
  EXPECT_EQ(st(H::syscall_storage_obj_create(1, put(str("pub")), 3, RD | WR | META | OVW, 0,
                                             put(new_data), new_data.size(), 0x10)),
            BAD_PARAMETERS);
  EXPECT_EQ(tee_pobj_count(), base);
  EXPECT_EQ(stored("pub"), old_data);
  ASSERT_EQ(create("pub", RD | WR | META | OVW, old_data), 0u);
  // A create without overwrite of the stored object is refused by the back end: the object
  // stays, and the status reaches the caller unchanged.
  EXPECT_EQ(create("pub", RD | WR, new_data), ACCESS_CONFLICT);
  EXPECT_EQ(stored("pub"), old_data);
}

// A second creator of the same id comes in while the first is inside the back end: the
// registry refuses it, so there is one record and one stored object.
TEST_F(Storage, TwoCreatorsOfOneIdMakeOneObject) {
  for (uint64_t second_flags : {uint64_t(RD | WR | META), uint64_t(RD | WR | META | OVW)}) {
    uint32_t second = 0xFFFF, first = 0;
    store->on_create = [&] {
      EXPECT_EQ(tee_pobj_count(), base + 1);
      second = create("twin", second_flags, str("second"));
    };
    ASSERT_EQ(create("twin", RD | WR | META, str("first"), &first), 0u);
    EXPECT_EQ(second, ACCESS_CONFLICT);
    EXPECT_EQ(tee_pobj_count(), base + 1);
    ASSERT_EQ(close(first), 0u);
    uint32_t e = 0;
    ASSERT_EQ(alloc_enum(&e), 0u);
    EXPECT_EQ(list(e), std::vector<std::string>{"twin"});
    EXPECT_EQ(st(H::syscall_storage_free_enum(e)), 0u);
    EXPECT_EQ(stored("twin"), str("first"));
    uint32_t h = 0;
    ASSERT_EQ(open("twin", RD | WR | META, &h), 0u);
    ASSERT_EQ(del(h), 0u);
  }
}

// A thread that ends with objects open gives them back: they open again, exclusively.
TEST_F(Storage, ObjectsLeftOpenAreGivenBackWhenTheSessionEnds) {
  uint32_t h = 0, e = 0;
  ASSERT_EQ(create("left", RD | WR | META, str("kept"), &h), 0u);
  ASSERT_EQ(create("left2", RD | SR, {}), 0u);
  ASSERT_EQ(open("left2", RD | SR), 0u);
  ASSERT_EQ(alloc_enum(&e), 0u);
  ASSERT_EQ(st(H::syscall_storage_start_enum(e, 1)), 0u);
  EXPECT_EQ(tee_pobj_count(), base + 2);
  fake_session::reset();
  EXPECT_EQ(tee_pobj_count(), base);
  ASSERT_EQ(open("left", RD | WR | META, &h), 0u);
  EXPECT_EQ(read_all(h, 8), str("kept"));
  ASSERT_EQ(open("left2", RD | WR | META), 0u);
}

// ---- rename and delete ----

TEST_F(Storage, RenameRefusalsLeaveTheOldName) {
  uint32_t a = 0, b = 0;
  ASSERT_EQ(create("a", RD | WR | META, str("A"), &a), 0u);
  ASSERT_EQ(create("b", RD | SR, str("B"), &b), 0u);
  const auto before = snapshot();
  EXPECT_EQ(rename(a, "a"), ACCESS_CONFLICT);  // its own id
  EXPECT_EQ(rename(a, "b"), ACCESS_CONFLICT);  // another object's (open elsewhere)
  EXPECT_EQ(rename(a, std::string(65, 'n')), BAD_PARAMETERS);
  EXPECT_EQ(close(b), 0u);
  EXPECT_EQ(rename(a, "b"), ACCESS_CONFLICT);  // stored, open nowhere
  // An id someone is creating.
  auto creating =
      tee_pobj_get(*Uuid::parse_str(lib::StrView("00000001-0002-0003-0404-040404040404")),
                   lib::Slice<const uint8_t>(reinterpret_cast<const uint8_t*>("c"), 1), WR,
                   TeePobjUsage::Create, &REE_FS_OPS);
  ASSERT_TRUE(creating.is_ok());
  EXPECT_EQ(rename(a, "c"), ACCESS_CONFLICT);
  tee_pobj_release(std::move(*creating), WR, TeePobjUsage::Create);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(tee_pobj_count(), base + 1);  // no record of a new id stays
  EXPECT_EQ(read_all(a, 4), str("A"));
  // A rename the back end fails to commit: after a reboot the old name still holds.
  g_budget = 0;
  EXPECT_NE(rename(a, "c"), 0u);
  g_budget = -1;
  tee_kernel::testing::reset_ree_fs();
  EXPECT_EQ(open("c", RD), NOT_FOUND);
  EXPECT_EQ(tee_pobj_count(), base + 1);
  // The rename that goes through: the old id is free, the object answers to the new one.
  EXPECT_EQ(rename(a, "c"), 0u);
  EXPECT_EQ(open("a", RD), NOT_FOUND);
  EXPECT_EQ(write(a, str("+")), 0u);
  ASSERT_EQ(close(a), 0u);
  EXPECT_EQ(stored("c"), str("A+"));
  EXPECT_EQ(stored("b"), str("B"));
}

TEST_F(Storage, DeleteNeedsWriteMetaAndClosesTheHandle) {
  uint32_t r = 0, m = 0;
  ASSERT_EQ(create("d", RD | SR, str("x"), &r), 0u);
  EXPECT_EQ(del(r), ACCESS_CONFLICT);
  EXPECT_EQ(read_all(r, 1), str("x"));  // still open
  ASSERT_EQ(close(r), 0u);
  ASSERT_EQ(open("d", META, &m), 0u);
  EXPECT_EQ(del(m), 0u);
  EXPECT_EQ(st(tee_obj_get(m)), NOT_FOUND);
  EXPECT_EQ(open("d", RD), NOT_FOUND);
}

// ---- enumerators ----

TEST_F(Storage, Enumerators) {
  uint32_t e0 = 9, e1 = 9;
  ASSERT_EQ(alloc_enum(&e0), 0u);
  ASSERT_EQ(alloc_enum(&e1), 0u);
  EXPECT_EQ(e0, 0u);
  EXPECT_EQ(e1, 1u);
  EXPECT_EQ(next(e0).status, NOT_FOUND);  // never started
  // No objects: start fails in the back end and leaves the enumerator half-started.
  EXPECT_EQ(st(H::syscall_storage_start_enum(e0, 1)), NOT_FOUND);
  EXPECT_EQ(next(e0).status, BAD_STATE);
  EXPECT_EQ(st(H::syscall_storage_reset_enum(e0)), BAD_STATE);
  EXPECT_EQ(st(H::syscall_storage_free_enum(e0)), BAD_STATE);
  EXPECT_EQ(st(H::syscall_storage_free_enum(e0)), NOT_FOUND);  // gone all the same
  EXPECT_EQ(st(H::syscall_storage_start_enum(e1, 0x80000100)), NOT_FOUND);

  uint32_t open_h = 0;
  ASSERT_EQ(create("one", RD | WR | META, pattern(10, 0)), 0u);
  ASSERT_EQ(create("abc", RD | WR | META | SR, pattern(33, 0), &open_h), 0u);
  ASSERT_EQ(create("three", RD | WR | META, {}), 0u);
  EXPECT_EQ(list(e1), (std::vector<std::string>{"one", "abc", "three"}));
  // Start again lists from the beginning; the info of an object open elsewhere.
  ASSERT_EQ(st(H::syscall_storage_start_enum(e1, 0x80000000)), 0u);
  EXPECT_EQ(next(e1).id, "one");
  Next n = next(e1);
  ASSERT_EQ(n.status, 0u);
  EXPECT_EQ(n.id, "abc");
  EXPECT_EQ(n.info.data_size, 33u);
  EXPECT_EQ(n.info.data_pos, 0u);
  EXPECT_EQ(n.info.obj_type, DATA_TYPE);
  EXPECT_EQ(n.info.obj_usage, 0xFFFFFFFFu);
  EXPECT_EQ(n.info.handle_flags, 0x30000u | RD | WR | META | SR);
  // Reset: idle again.
  EXPECT_EQ(st(H::syscall_storage_reset_enum(e1)), 0u);
  EXPECT_EQ(next(e1).status, NOT_FOUND);
  EXPECT_EQ(st(H::syscall_storage_reset_enum(e1)), 0u);
  // An object of another TA is not listed.
  fake_session::set_uuid_text("8aaaf200-2450-11e4-abe2-0002a5d5c51b");
  uint32_t e2 = 0;
  ASSERT_EQ(alloc_enum(&e2), 0u);
  EXPECT_EQ(st(H::syscall_storage_start_enum(e2, 1)), NOT_FOUND);
  ASSERT_EQ(create("other", RD, {}), 0u);
  EXPECT_EQ(list(e2), std::vector<std::string>{"other"});
  // Ids of 64 bytes and with zero bytes come back whole, with their lengths.
  const std::string long_id(64, 'q'), zeros("a\0b\0", 4);
  ASSERT_EQ(create(long_id, RD, {}), 0u);
  ASSERT_EQ(create(zeros, RD, {}), 0u);
  EXPECT_EQ(list(e2), (std::vector<std::string>{"other", long_id, zeros}));
  fake_session::set_uuid_text("not a uuid");
  EXPECT_EQ(st(H::syscall_storage_start_enum(e2, 1)), BAD_FORMAT);
  EXPECT_EQ(open("other", RD), BAD_FORMAT);
  fake_session::set_uuid_text("00000001-0002-0003-0404-040404040404");
  // Nothing is held once a listing is done.
  EXPECT_EQ(tee_pobj_count(), base + 1);
  EXPECT_EQ(close(open_h), 0u);
  EXPECT_EQ(st(H::syscall_storage_free_enum(e1)), 0u);
}

// ---- corrupt objects ----

// Stores a stream as it stands, past the calls' checks.
void store_raw(const std::string& id, const Bytes& head, const Bytes& blob, bool overwrite) {
  tee_pobj p;
  p.uuid = *Uuid::parse_str(lib::StrView("00000001-0002-0003-0404-040404040404"));
  p.obj_id = lib::Vec<uint8_t>::from_slice(
      lib::Slice<const uint8_t>(reinterpret_cast<const uint8_t*>(id.data()), id.size()));
  p.obj_id_len = uint32_t(id.size());
  p.fops = &REE_FS_OPS;
  auto fh = REE_FS_OPS.create(p, overwrite, {head.data(), head.size()}, {blob.data(), blob.size()},
                              {}, {}, 0);
  ASSERT_TRUE(fh.is_ok());
  REE_FS_OPS.close(&*fh);
}
// A stored stream whose head names more attribute bytes than it has.
void store_short_stream(const std::string& id) {
  // attr_size 100, type TEE_TYPE_DATA, nothing after the head
  store_raw(id, hex("64000000000000000000000000000000bf0000a000000000"), {}, false);
}

TEST_F(Storage, CorruptObjects) {
  ASSERT_EQ(create("before", RD, {}), 0u);
  store_short_stream("bad");
  ASSERT_EQ(create("after", RD, {}), 0u);
  // The listing reports the corrupt object and goes on with the next; nothing is removed.
  uint32_t e = 0;
  ASSERT_EQ(alloc_enum(&e), 0u);
  ASSERT_EQ(st(H::syscall_storage_start_enum(e, 1)), 0u);
  EXPECT_EQ(next(e).id, "before");
  EXPECT_EQ(next(e).status, CORRUPT);
  EXPECT_EQ(next(e).id, "after");
  EXPECT_EQ(next(e).status, NOT_FOUND);
  EXPECT_EQ(tee_pobj_count(), base);
  // Open reports it, closes the new handle and leaves the file.
  EXPECT_EQ(open("bad", RD | META), CORRUPT);
  EXPECT_EQ(st(tee_obj_get(1)), NOT_FOUND);
  EXPECT_EQ(open("bad", RD | META), CORRUPT);

  // A data block gone from the file: read reports the corruption and removes the object.
  uint32_t h = 0;
  const auto files = snapshot();
  ASSERT_EQ(create("blocks", RD | WR | META, pattern(3 * 4096, 9), &h), 0u);
  std::string file;
  for (auto& [name, bytes] : snapshot())
    if (!files.count(name) && name.find("dirf.db") == std::string::npos) file = name;
  ASSERT_FALSE(file.empty());
  ASSERT_EQ(truncate((root + file).c_str(), 4 * 4096), 0);
  ASSERT_EQ(seek(h, 2 * 4096, 0), 0u);
  EXPECT_EQ(read(h, 4096), CORRUPT);
  EXPECT_EQ(position(h), 2u * 4096);
  ASSERT_EQ(close(h), 0u);
  EXPECT_EQ(open("blocks", RD), NOT_FOUND);

  // A data block whose bytes were changed fails its tag: CORRUPT_OBJECT (not a MAC status),
  // and the object goes.
  const auto before = snapshot();
  ASSERT_EQ(create("tampered", RD | WR | META, pattern(3 * 4096, 5), &h), 0u);
  file.clear();
  for (auto& [name, bytes] : snapshot())
    if (!before.count(name) && name.find("dirf.db") == std::string::npos) file = name;
  ASSERT_FALSE(file.empty());
  {
    FILE* fp = fopen((root + file).c_str(), "r+b");
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(fseek(fp, -2048, SEEK_END), 0);
    const int c = fgetc(fp);
    ASSERT_EQ(fseek(fp, -2048, SEEK_END), 0);
    fputc(c ^ 0x40, fp);
    fclose(fp);
  }
  ASSERT_EQ(seek(h, 0, 0), 0u);
  EXPECT_EQ(read(h, 3 * 4096), CORRUPT);
  ASSERT_EQ(close(h), 0u);
  EXPECT_EQ(open("tampered", RD), NOT_FOUND);
}

// Tampered object files: another object's file in its place (the catalogue's root hash no
// longer matches) and a changed byte of the stored head (its tag fails). Both are reported
// as CORRUPT_OBJECT, by open and by the listing.
TEST_F(Storage, TamperedObjectsAreCorruptObjects) {
  auto file_of = [&](const std::string& id) {
    const auto before = snapshot();
    EXPECT_EQ(create(id, RD | META, pattern(5000, uint8_t(id[0]))), 0u);
    for (auto& [name, bytes] : snapshot())
      if (!before.count(name) && name.find("dirf.db") == std::string::npos) return name;
    return std::string();
  };
  const std::string a = file_of("a"), b = file_of("b"), c = file_of("c");
  ASSERT_FALSE(a.empty() || b.empty() || c.empty());
  ASSERT_EQ(system(("cp " + root + b + " " + root + a).c_str()), 0);
  {
    FILE* fp = fopen((root + c).c_str(), "r+b");
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(fseek(fp, 40, SEEK_SET), 0);
    const int ch = fgetc(fp);
    ASSERT_EQ(fseek(fp, 40, SEEK_SET), 0);
    fputc(ch ^ 0x01, fp);
    fclose(fp);
  }
  EXPECT_EQ(open("a", RD), CORRUPT);
  EXPECT_EQ(open("c", RD), CORRUPT);
  EXPECT_EQ(stored("b"), pattern(5000, 'b'));
  uint32_t e = 0;
  ASSERT_EQ(alloc_enum(&e), 0u);
  ASSERT_EQ(st(H::syscall_storage_start_enum(e, 1)), 0u);
  EXPECT_EQ(next(e).status, CORRUPT);
  EXPECT_EQ(next(e).id, "b");
  EXPECT_EQ(next(e).status, CORRUPT);
  EXPECT_EQ(next(e).status, NOT_FOUND);
}

// Every handle of a shared object reports the stream as it is now: another handle's append
// and cut show in its info and in a seek from the end.
TEST_F(Storage, InfoOfEveryHandleIsCurrent) {
  uint32_t a = 0, b = 0;
  const uint32_t f = RD | WR | SR | SW;
  ASSERT_EQ(create("shared", f, str("0123456789"), &a), 0u);
  ASSERT_EQ(open("shared", f, &b), 0u);
  ASSERT_EQ(seek(a, 0, 2), 0u);
  ASSERT_EQ(write(a, str("abc")), 0u);
  EXPECT_EQ(info(b).data_size, 13u);
  EXPECT_EQ(info(b).data_pos, 0u);
  ASSERT_EQ(seek(b, -1, 2), 0u);
  EXPECT_EQ(position(b), 12u);
  ASSERT_EQ(trunc(a, 4), 0u);
  EXPECT_EQ(info(b).data_size, 4u);
  EXPECT_EQ(info(a).data_size, 4u);
}

// ---- a full disk ----

// Every call that needs room answers STORAGE_NO_SPACE; the disk is left as it was, the
// objects read as before and nothing of the refused create exists. With room again the
// same calls work.
TEST_F(Storage, FullDiskAnswersNoSpace) {
  uint32_t w = 0, r = 0;
  ASSERT_EQ(create("kept", RD, str("kept data")), 0u);
  ASSERT_EQ(create("w", RD | WR | SR | SW, str("0123456789"), &w), 0u);
  ASSERT_EQ(create("r", RD | WR | META, str("r"), &r), 0u);
  const auto before = snapshot();
  g_disk_full = true;
  EXPECT_EQ(create("new", RD, pattern(20000, 1)), NO_SPACE);
  EXPECT_EQ(create("kept", RD | OVW, str("x")), NO_SPACE);
  ASSERT_EQ(seek(w, 0, 2), 0u);
  EXPECT_EQ(write(w, pattern(8192, 2)), NO_SPACE);
  EXPECT_EQ(position(w), 10u);
  EXPECT_EQ(trunc(w, 100000), NO_SPACE);
  EXPECT_EQ(trunc(w, 2), NO_SPACE);
  EXPECT_EQ(rename(r, "r2"), NO_SPACE);
  EXPECT_EQ(info(w).data_size, 10u);
  EXPECT_EQ(snapshot(), before);
  g_disk_full = false;
  EXPECT_EQ(stored("kept"), str("kept data"));
  EXPECT_EQ(stored("w"), str("0123456789"));
  EXPECT_EQ(open("new", RD), NOT_FOUND);
  EXPECT_EQ(write(w, str("!")), 0u);
  EXPECT_EQ(rename(r, "r2"), 0u);
  EXPECT_EQ(create("new", RD, pattern(20000, 1)), 0u);
  EXPECT_EQ(stored("w"), str("0123456789!"));
}

// ---- the enumeration's room ----

// The size word gives the room for the id: too little (0, 4, one byte short) is
// SHORT_BUFFER with the length needed and nothing else written; an id buffer that runs into
// an unmapped page (or is NULL) and a size word half unmapped are BAD_PARAMETERS with nothing
// written. No refused call moves the listing on.
TEST_F(Storage, EnumerationHonoursTheRoomAndKeepsItsPlace) {
  const std::string long_id = "an-object-id-of-thirty-bytes-!";
  ASSERT_EQ(long_id.size(), 30u);
  for (const std::string& id : {long_id, std::string("b2"), std::string("c3")})
    ASSERT_EQ(create(id, RD, {}), 0u);
  uint32_t e = 0;
  ASSERT_EQ(alloc_enum(&e), 0u);
  ASSERT_EQ(st(H::syscall_storage_start_enum(e, 1)), 0u);
  const uintptr_t info = alloc(sizeof(tee_raw_sys::utee_object_info)), id = alloc(65);
  const uintptr_t edge = BASE + SPAN;
  for (uint64_t room : {uint64_t(0), uint64_t(4), uint64_t(29)}) {
    for (uintptr_t at : {id, edge - 4}) {
      const uintptr_t len = word(room);
      fakevm::state().writes.clear();
      EXPECT_EQ(st(H::syscall_storage_next_enum(e, info, at, len)), SHORT_BUFFER) << room;
      EXPECT_EQ(u64(len), 30u);
      ASSERT_EQ(fakevm::state().writes.size(), 1u);
      EXPECT_EQ(fakevm::state().writes[0].start, len);
    }
  }
  struct Bad {
    uintptr_t id, len;
  };
  for (const Bad& b : {Bad{edge - 16, word(64)}, Bad{0, word(64)}, Bad{id, edge - 4}}) {
    fakevm::state().writes.clear();
    EXPECT_EQ(st(H::syscall_storage_next_enum(e, info, b.id, b.len)), BAD_PARAMETERS);
    EXPECT_TRUE(fakevm::state().writes.empty());
  }
  // Exactly the room needed is enough; all three are listed, the long one first.
  const uintptr_t len = word(30);
  ASSERT_EQ(st(H::syscall_storage_next_enum(e, info, edge - 30, len)), 0u);
  EXPECT_EQ(get(edge - 30, 30), str(long_id));
  EXPECT_EQ(next(e).id, "b2");
  EXPECT_EQ(next(e).id, "c3");
  EXPECT_EQ(next(e).status, NOT_FOUND);
}

// A create whose handle cannot be handed back fails before anything is stored.
TEST_F(Storage, CreateWithABadHandlePointerLeavesNothing) {
  const auto before = snapshot();
  const std::string id = "unreachable";
  EXPECT_NE(st(H::syscall_storage_obj_create(1, put(str(id)), id.size(), RD | WR, 0, 0, 0,
                                             BASE + SPAN + 0x10000)),
            0u);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(open(id, RD), NOT_FOUND);
}

// A head that fails to load while the object is open elsewhere leaves the shared usage as
// it was (typing the listed handle does not widen it on the way).
TEST_F(Storage, FailedHeadReadKeepsTheSharedUsage) {
  uint32_t k = 0, a = 0;
  ASSERT_EQ(create("narrow", RD | WR | META, {}, &k, secret_key(AES, KEY16)), 0u);
  ASSERT_EQ(close(k), 0u);
  ASSERT_EQ(open("narrow", RD | SR | SW, &a), 0u);
  ASSERT_EQ(st(H::syscall_cryp_obj_restrict_usage(a, 0xFFFFFFFE)), 0u);
  // The stored key's blob replaced by 4 bytes that do not decode.
  store_raw("narrow", hex("040000008000000080000000ffffffff100000a001000000"), hex("01020304"),
            true);
  uint32_t e = 0;
  ASSERT_EQ(alloc_enum(&e), 0u);
  ASSERT_EQ(st(H::syscall_storage_start_enum(e, 1)), 0u);
  EXPECT_NE(next(e).status, 0u);
  EXPECT_NE(open("narrow", RD | SR | SW), 0u);
  EXPECT_EQ(info(a).obj_usage, 0xFFFFFFFEu);
}

// ---- back-end failures; without the storage key ----

TEST_F(Storage, BackEndStatusesAndNoKey) {
  uint32_t h = 0;
  ASSERT_EQ(create("k", RD | WR | META, str("kept"), &h), 0u);
  // A truncation the back end fails for any other reason is a generic failure.
  g_budget = 0;
  EXPECT_EQ(trunc(h, 1), GENERIC);
  g_budget = -1;
  EXPECT_EQ(read_all(h, 8), str("kept"));
  const auto before = snapshot();
  csv_firmware::install_firmware(nullptr);
  tee_kernel::testing::reset_ssk();
  EXPECT_EQ(create("n", RD, str("x")), NO_STORAGE);
  EXPECT_EQ(open("elsewhere", RD), NO_STORAGE);
  EXPECT_EQ(write(h, str("x")), NO_STORAGE);
  EXPECT_EQ(trunc(h, 1), NO_STORAGE);
  EXPECT_EQ(read(h, 1), NO_STORAGE);
  uint32_t e = 0;
  ASSERT_EQ(alloc_enum(&e), 0u);
  EXPECT_EQ(st(H::syscall_storage_start_enum(e, 1)), NO_STORAGE);
  EXPECT_EQ(rename(h, "k2"), NO_STORAGE);
  EXPECT_EQ(del(h), NO_STORAGE);  // the handle is closed all the same
  EXPECT_EQ(snapshot(), before);
  csv_firmware::install_firmware(&FIRMWARE);
  tee_kernel::testing::reset_ssk();
  EXPECT_EQ(stored("k"), str("kept"));
}

}  // namespace
}  // namespace tee_kernel::test
