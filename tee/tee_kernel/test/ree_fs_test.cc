// The directory file and the REE file-system back end over a host directory standing in for
// the kernel's file system: the catalogue's tables, the back end's operations and commit
// orders (a failure injected at every storage write, then a "reboot"), keys, and the
// independent reader tools/tee-storage-read over what the back end left; the
// persistent-object registry and the persistent branch of closing a handle.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "csv_firmware/csv_firmware.h"
#include "fake_session.h"
#include "gtest/gtest.h"
#include "ree_fs_host.h"
#include "tee_kernel/hygon_csv.h"
#include "tee_kernel/tee_fs_key_manager.h"
#include "tee_kernel/tee_obj.h"
#include "tee_kernel/tee_pobj.h"
#include "tee_kernel/tee_ree_fs.h"

// Host builds: kernel virtual addresses are the physical ones.
extern "C" size_t __HwMemory_v2p(size_t vaddr) { return vaddr; }
// The self-test images' echo entry, present here too.
extern "C" const char* ree_fs_echo() { return "TeeFileOperations->echo"; }

namespace tee_kernel {
namespace {

using Bytes = std::vector<uint8_t>;
using fs_htree::BLOCK_SIZE;

using namespace host_store;

const TEE_UUID UUID_A{0x00000001, 0x0002, 0x0003, {4, 4, 4, 4, 4, 4, 4, 4}};
const TEE_UUID UUID_B{0x8aaaf200, 0x2450, 0x11e4, {0xab, 0xe2, 0x00, 0x02, 0xa5, 0xd5, 0xc5, 0x1b}};

tee_pobj pobj(const TEE_UUID& u, const std::string& id) {
  tee_pobj p;
  p.uuid = u;
  p.obj_id = lib::Vec<uint8_t>::from_slice(
      lib::Slice<const uint8_t>(reinterpret_cast<const uint8_t*>(id.data()), id.size()));
  p.obj_id_len = uint32_t(id.size());
  p.fops = &REE_FS_OPS;
  return p;
}

lib::Slice<const uint8_t> sl(const Bytes& b) { return {b.data(), b.size()}; }
lib::Slice<const uint8_t> sl(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 7 + seed);
  return b;
}

class ReeFs : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tee-ree-fs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    store = std::make_unique<HostStore>(root);
    FIRMWARE.base = 0x20;
    csv_firmware::install_firmware(&FIRMWARE);
    testing::reset_ssk();
    testing::set_ree_fs_store(store.get());
    g_budget = -1;
  }
  void TearDown() override {
    g_budget = -1;
    testing::set_ree_fs_store(nullptr);
    csv_firmware::install_firmware(nullptr);
    testing::reset_ssk();
    system(("rm -rf " + root).c_str());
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
        struct stat st {};
        stat((root + p).c_str(), &st);
        if (S_ISDIR(st.st_mode)) {
          out[p + "/"] = {};
          walk(p);
        } else {
          out[p] = read_file(root + p);
        }
      }
      closedir(d);
    };
    walk("");
    return out;
  }
  static Bytes read_file(const std::string& p) {
    Bytes b;
    FILE* f = fopen(p.c_str(), "rb");
    if (f == nullptr) return b;
    int c;
    while ((c = fgetc(f)) != EOF) b.push_back(uint8_t(c));
    fclose(f);
    return b;
  }
  size_t file_size(const std::string& name) const {
    struct stat st {};
    if (stat((root + "/tee/" + name).c_str(), &st) != 0) return SIZE_MAX;
    return size_t(st.st_size);
  }

  lib::Box<TeeFsFd> create(const tee_pobj& po, const Bytes& data, bool overwrite = false) {
    auto r = REE_FS_OPS.create(po, overwrite, {}, {}, sl(data), {}, data.size());
    EXPECT_TRUE(r.is_ok()) << std::hex << (r.is_err() ? to_u32(r.unwrap_err()) : 0);
    return r.is_ok() ? std::move(*r) : lib::Box<TeeFsFd>();
  }
  // The whole content of an object, or the status of the failing step.
  TeeResult<Bytes> content(const tee_pobj& po) {
    size_t size = 0;
    auto fh = TRY(REE_FS_OPS.open(po, &size, {}));
    Bytes b(size);
    size_t len = size;
    auto r = REE_FS_OPS.read(*fh, 0, {b.data(), b.size()}, {}, &len);
    REE_FS_OPS.close(&fh);
    TRY(std::move(r));
    if (len != size) return lib::Err(TeeError::Generic);
    return b;
  }
  // Drops every in-memory state, as a reboot does.
  void reboot() { testing::reset_ree_fs(); }

  std::string root;
  std::unique_ptr<HostStore> store;
};

// ---- names ----

TEST(DirfileNames, FileNamesAndDirectoryNames) {
  struct C {
    bool dirf;
    uint32_t n;
    size_t buf;
    const char* want;  // nullptr: ShortBuffer
  } cases[] = {{true, 0, 7, "dirf.db"},     {true, 0, 6, nullptr},
               {false, 0, 2, "0"},          {false, 0xFFFFFFFF, 8, "ffffffff"},
               {false, 0xABCD, 4, "abcd"},  {false, 0xABCDEF, 7, "abcdef"},
               {false, 0x1234, 3, nullptr}, {false, 0x1234, 0, nullptr}};
  for (auto& c : cases) {
    char buf[16];
    memset(buf, 'X', sizeof(buf));
    TeeFsDirfileFileh dfh;
    dfh.file_number = c.n;
    auto r = c.dirf ? tee_fs_dirfile_fileh_to_fname(lib::None, {buf, c.buf})
                    : tee_fs_dirfile_fileh_to_fname(dfh, {buf, c.buf});
    if (c.want == nullptr) {
      EXPECT_EQ(r.unwrap_err(), TeeError::ShortBuffer) << c.n;
      continue;
    }
    ASSERT_TRUE(r.is_ok()) << c.n;
    EXPECT_EQ(std::string(buf, *r), c.want);
    EXPECT_EQ(buf[*r < sizeof(buf) ? *r : 0], *r < c.buf ? 'X' : buf[*r]);  // no zero written
  }
  char d[40];
  const TEE_UUID u{0x12345678, 0x9ABC, 0xDEF0, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}};
  EXPECT_EQ(tee_svc_storage_create_dirname({d, 0}, u).unwrap_err(), TeeError::ShortBuffer);
  EXPECT_EQ(tee_svc_storage_create_dirname({d, 33}, u).unwrap_err(), TeeError::ShortBuffer);
  ASSERT_TRUE(tee_svc_storage_create_dirname({d, 34}, u).is_ok());
  EXPECT_STREQ(d, "/78563412BC9AF0DE1122334455667788");
  TEE_UUID seq;
  for (int i = 0; i < 16; i++) reinterpret_cast<uint8_t*>(&seq)[i] = uint8_t(i + 1);
  ASSERT_TRUE(tee_svc_storage_create_dirname({d, 34}, seq).is_ok());
  EXPECT_STREQ(d, "/0102030405060708090A0B0C0D0E0F10");
  ASSERT_TRUE(tee_svc_storage_create_dirname({d, 34}, TEE_UUID{}).is_ok());
  EXPECT_EQ(std::string(d), "/" + std::string(32, '0'));
  EXPECT_EQ(d[33], 0);
}

// ---- the directory file's tables ----

TEST_F(ReeFs, DirectoryFileTables) {
  ReeDirfOps ops;
  auto opened = tee_fs_dirfile_open(true, lib::None, ops);
  ASSERT_TRUE(opened.is_ok());
  TeeFsDirfileDirh& d = **opened;
  EXPECT_EQ(d.ndents, 0u);
  TeeFsDirfileFileh a, b, c;
  ASSERT_TRUE(tee_fs_dirfile_get_tmp(d, a).is_ok());
  ASSERT_TRUE(tee_fs_dirfile_get_tmp(d, b).is_ok());
  EXPECT_EQ(a.file_number, 0u);
  EXPECT_EQ(b.file_number, 1u);
  a.idx = b.idx = -1;
  a.hash[0] = 0xAA;
  ASSERT_TRUE(tee_fs_dirfile_rename(d, UUID_A, a, sl(std::string("alpha"))).is_ok());
  ASSERT_TRUE(tee_fs_dirfile_rename(d, UUID_A, b, sl(std::string(""))).is_ok());
  EXPECT_EQ(a.idx, 0);
  EXPECT_EQ(b.idx, 1);
  EXPECT_EQ(d.ndents, 2u);
  // 65 bytes: refused before anything is written.
  TeeFsDirfileFileh x;
  x.idx = -1;
  EXPECT_EQ(tee_fs_dirfile_rename(d, UUID_A, x, sl(std::string(65, 'x'))).unwrap_err(),
            TeeError::BadParameters);
  EXPECT_EQ(d.ndents, 2u);

  // The empty id: marker byte, found, not listed.
  DirFileEntry e;
  ASSERT_TRUE(read_dent(d, 1, e).is_ok());
  EXPECT_EQ(e.oid[0], 1);
  EXPECT_EQ(e.oid_len, 0u);
  auto f = tee_fs_dirfile_find(d, UUID_A, sl(std::string("")));
  ASSERT_TRUE(f.is_ok());
  EXPECT_EQ(f->idx, 1);
  EXPECT_EQ(tee_fs_dirfile_find(d, UUID_B, sl(std::string("alpha"))).unwrap_err(),
            TeeError::ItemNotFound);
  f = tee_fs_dirfile_find(d, UUID_A, sl(std::string("alpha")));
  ASSERT_TRUE(f.is_ok());
  EXPECT_EQ(f->hash[0], 0xAA);

  uint8_t id[64];
  int32_t idx = -1;
  EXPECT_EQ(tee_fs_dirfile_get_next(d, UUID_A, &idx, {id, 4}).unwrap_err(), TeeError::ShortBuffer);
  EXPECT_EQ(idx, -1);
  auto n = tee_fs_dirfile_get_next(d, UUID_A, &idx, {id, 5});
  ASSERT_TRUE(n.is_ok());
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(idx, 0);
  EXPECT_EQ(tee_fs_dirfile_get_next(d, UUID_A, &idx, {id, 64}).unwrap_err(),
            TeeError::ItemNotFound);
  idx = INT32_MAX;  // past the largest index: from 0 again
  EXPECT_TRUE(tee_fs_dirfile_get_next(d, UUID_A, &idx, {id, 64}).is_ok());

  // A handle that does not match its entry changes nothing.
  TeeFsDirfileFileh stale = *f;
  stale.file_number = 7;
  EXPECT_EQ(tee_fs_dirfile_remove(d, stale).unwrap_err(), TeeError::BadState);
  EXPECT_EQ(tee_fs_dirfile_update_hash(d, stale).unwrap_err(), TeeError::BadState);
  ASSERT_TRUE(tee_fs_dirfile_find(d, UUID_A, sl(std::string("alpha"))).is_ok());

  // Removing frees the number and the slot; a free entry is removed again without a write.
  ASSERT_TRUE(tee_fs_dirfile_remove(d, *f).is_ok());
  ASSERT_TRUE(tee_fs_dirfile_remove(d, *f).is_ok());
  ASSERT_TRUE(tee_fs_dirfile_get_tmp(d, c).is_ok());
  EXPECT_EQ(c.file_number, 0u);
  c.idx = -1;
  ASSERT_TRUE(tee_fs_dirfile_rename(d, UUID_B, c, sl(std::string("beta"))).is_ok());
  EXPECT_EQ(c.idx, 0);  // the lowest free slot
  // An existing id with a negative index: that entry is replaced.
  TeeFsDirfileFileh r;
  ASSERT_TRUE(tee_fs_dirfile_get_tmp(d, r).is_ok());
  EXPECT_EQ(r.file_number, 2u);
  r.idx = -1;
  ASSERT_TRUE(tee_fs_dirfile_rename(d, UUID_B, r, sl(std::string("beta"))).is_ok());
  EXPECT_EQ(r.idx, 0);
  // A new id with no free slot is appended.
  TeeFsDirfileFileh g;
  ASSERT_TRUE(tee_fs_dirfile_get_tmp(d, g).is_ok());
  g.idx = -1;
  ASSERT_TRUE(tee_fs_dirfile_rename(d, UUID_B, g, sl(std::string("gamma"))).is_ok());
  EXPECT_EQ(g.idx, 2);

  // Two entries with one file number, and a partial trailing record: after a reopen the
  // later entry is cleared and the partial record is not counted.
  DirFileEntry dup{};
  dup.uuid = UUID_B;
  memcpy(dup.oid, "dup", 3);
  dup.oid_len = 3;
  dup.file_number = 2;  // that of "beta" at index 0
  ASSERT_TRUE(ops.write(*d.fh, 3 * 120, {reinterpret_cast<uint8_t*>(&dup), 120}).is_ok());
  ASSERT_TRUE(ops.write(*d.fh, 4 * 120, {reinterpret_cast<uint8_t*>(&dup), 50}).is_ok());
  ASSERT_TRUE(tee_fs_dirfile_commit_writes(d, lib::None).is_ok());
  uint8_t h[32];
  ASSERT_TRUE(tee_fs_dirfile_commit_writes(d, lib::Slice<uint8_t>(h)).is_ok());
  EXPECT_EQ(0, memcmp(h, d.fh->dfh.hash, 32));
  opened = lib::Err(TeeError::Generic);

  auto again = tee_fs_dirfile_open(false, lib::None, ops);
  ASSERT_TRUE(again.is_ok());
  TeeFsDirfileDirh& d2 = **again;
  EXPECT_EQ(d2.ndents, 4u);
  ASSERT_TRUE(read_dent(d2, 3, e).is_ok());
  EXPECT_FALSE(e.in_use());
  EXPECT_EQ(tee_fs_dirfile_find(d2, UUID_B, sl(std::string("dup"))).unwrap_err(),
            TeeError::ItemNotFound);
  // Numbers 1 ("" of A), 2 and 3 are in use; 0 is free.
  TeeFsDirfileFileh t;
  ASSERT_TRUE(tee_fs_dirfile_get_tmp(d2, t).is_ok());
  EXPECT_EQ(t.file_number, 0u);
  ASSERT_TRUE(tee_fs_dirfile_get_tmp(d2, t).is_ok());
  EXPECT_EQ(t.file_number, 4u);
}

// The directory file's reads counted (each one decrypts up to a window of entries).
class CountingOps final : public TeeFsDirfileOperations {
 public:
  TeeResult<lib::Box<TeeFsFd>> open(bool create, lib::Option<lib::Slice<uint8_t>> hash,
                                    lib::Option<const TEE_UUID&> uuid,
                                    lib::Option<const TeeFsDirfileFileh&> dfh) override {
    return ops.open(create, hash, uuid, dfh);
  }
  TeeResult<void> read(TeeFsFd& fh, size_t pos, lib::Slice<uint8_t> buf, size_t* len) override {
    reads++;
    return ops.read(fh, pos, buf, len);
  }
  TeeResult<void> write(TeeFsFd& fh, size_t pos, lib::Slice<const uint8_t> buf) override {
    return ops.write(fh, pos, buf);
  }
  TeeResult<void> commit_writes(TeeFsFd& fh, lib::Option<lib::Slice<uint8_t>> hash) override {
    return ops.commit_writes(fh, hash);
  }
  ReeDirfOps ops;
  size_t reads = 0;
};

// Every lookup's answer as a scan of the table from entry 0 gives it (the lowest matching
// entry, as the reads show it).
TeeResult<TeeFsDirfileFileh> scan_find(TeeFsDirfileDirh& d, const TEE_UUID& u,
                                       const std::string& id) {
  for (int32_t n = 0;; n++) {
    DirFileEntry e;
    TRY(read_dent(d, n, e));
    if (!e.in_use() || e.uuid != u || e.oid_len != id.size() || memcmp(e.oid, id.data(), id.size()))
      continue;
    TeeFsDirfileFileh f;
    memcpy(f.hash, e.hash, sizeof(f.hash));
    f.file_number = e.file_number;
    f.idx = n;
    return f;
  }
}

// A catalogue of 600 entries: a lookup reads at most one window of entries, wherever its
// entry stands (an open costs the same in a catalogue of any size), and answers as a scan of
// the table would, after removes, renames and new entries, while a change's commit is under
// way (the committed entries), and in a stored table that repeats an id (no index then).
TEST_F(ReeFs, CatalogueIndexAnswersAsAScanInOneRead) {
  CountingOps ops;
  std::vector<std::string> ids;
  {
    auto made = tee_fs_dirfile_open(true, lib::None, ops);
    ASSERT_TRUE(made.is_ok());
    for (int k = 0; k < 600; k++) {
      TeeFsDirfileFileh f;
      ASSERT_TRUE(tee_fs_dirfile_get_tmp(**made, f).is_ok());
      f.idx = -1;
      f.hash[0] = uint8_t(k);
      ids.push_back("id-" + std::to_string(k));
      // Every tenth entry's id under a second owner too, and one empty id.
      const std::string id = k == 300 ? std::string() : ids.back();
      ASSERT_TRUE(tee_fs_dirfile_rename(**made, k % 10 == 9 ? UUID_B : UUID_A, f, sl(id)).is_ok());
    }
    ASSERT_TRUE(tee_fs_dirfile_commit_writes(**made, lib::None).is_ok());
  }
  auto opened = tee_fs_dirfile_open(false, lib::None, ops);
  ASSERT_TRUE(opened.is_ok());
  TeeFsDirfileDirh& d = **opened;
  ASSERT_TRUE(d.indexed);
  const std::vector<std::string> asked = {
      "id-0", "id-298", "id-300", "", "id-599", "id-9", "id-600", "nothing", std::string(64, 'x')};
  auto agree = [&](const char* when) {
    for (const TEE_UUID* u : {&UUID_A, &UUID_B})
      for (const std::string& id : asked) {
        ops.reads = 0;
        auto got = tee_fs_dirfile_find(d, *u, sl(id));
        EXPECT_LE(ops.reads, 1u) << when << " " << id;
        auto want = scan_find(d, *u, id);
        ASSERT_EQ(got.is_ok(), want.is_ok()) << when << " " << id;
        if (got.is_err()) {
          EXPECT_EQ(got.unwrap_err(), want.unwrap_err()) << when << " " << id;
          continue;
        }
        EXPECT_EQ(got->idx, want->idx) << when << " " << id;
        EXPECT_EQ(got->file_number, want->file_number) << when << " " << id;
        EXPECT_EQ(got->hash[0], want->hash[0]) << when << " " << id;
      }
  };
  agree("opened");
  DirFileEntry first;
  ASSERT_TRUE(read_dent(d, 0, first).is_ok());  // the window at the table's start
  ops.reads = 0;
  auto last = tee_fs_dirfile_find(d, UUID_B, sl(std::string("id-599")));
  ASSERT_TRUE(last.is_ok());
  EXPECT_EQ(last->idx, 599);
  EXPECT_EQ(ops.reads, 1u);  // the window holding entry 599 alone

  // Changes: a removed entry, a renamed one (onto the removed id), a new one in the lowest
  // free slot.
  auto f0 = tee_fs_dirfile_find(d, UUID_A, sl(std::string("id-0")));
  ASSERT_TRUE(tee_fs_dirfile_remove(d, *f0).is_ok());
  auto f5 = tee_fs_dirfile_find(d, UUID_A, sl(std::string("id-5")));
  ASSERT_TRUE(tee_fs_dirfile_rename(d, UUID_A, *f5, sl(std::string("id-0"))).is_ok());
  TeeFsDirfileFileh fresh;
  ASSERT_TRUE(tee_fs_dirfile_get_tmp(d, fresh).is_ok());
  fresh.idx = -1;
  ASSERT_TRUE(tee_fs_dirfile_rename(d, UUID_B, fresh, sl(std::string("id-600"))).is_ok());
  EXPECT_EQ(fresh.idx, 0);
  agree("changed");

  // A change under way: the reads and the lookups show the committed entries.
  ASSERT_TRUE(tee_fs_dirfile_commit_writes(d, lib::None).is_ok());
  tee_fs_dirfile_end_change(d, true);
  tee_fs_dirfile_begin_change(d);
  auto f7 = tee_fs_dirfile_find(d, UUID_A, sl(std::string("id-7")));
  ASSERT_TRUE(tee_fs_dirfile_remove(d, *f7).is_ok());
  auto f298 = tee_fs_dirfile_find(d, UUID_A, sl(std::string("id-298")));
  ASSERT_TRUE(tee_fs_dirfile_rename(d, UUID_A, *f298, sl(std::string("nothing"))).is_ok());
  ASSERT_TRUE(tee_fs_dirfile_show_committed(d));
  EXPECT_EQ(tee_fs_dirfile_find(d, UUID_A, sl(std::string("id-7")))->idx, 7);
  EXPECT_EQ(tee_fs_dirfile_find(d, UUID_A, sl(std::string("id-298")))->idx, 298);
  EXPECT_EQ(tee_fs_dirfile_find(d, UUID_A, sl(std::string("nothing"))).unwrap_err(),
            TeeError::ItemNotFound);
  agree("committed view");
  tee_fs_dirfile_end_change(d, true);
  EXPECT_EQ(tee_fs_dirfile_find(d, UUID_A, sl(std::string("id-7"))).unwrap_err(),
            TeeError::ItemNotFound);
  EXPECT_EQ(tee_fs_dirfile_find(d, UUID_A, sl(std::string("nothing")))->idx, 298);
  agree("committed");

  // A stored table that names one id twice (written past the catalogue): no index, and the
  // lookups answer with the first entry as before.
  DirFileEntry dup{};
  dup.uuid = UUID_A;
  memcpy(dup.oid, "id-8", 4);
  dup.oid_len = 4;
  dup.file_number = 4000;
  ASSERT_TRUE(ops.write(*d.fh, 600 * 120, {reinterpret_cast<uint8_t*>(&dup), 120}).is_ok());
  ASSERT_TRUE(tee_fs_dirfile_commit_writes(d, lib::None).is_ok());
  opened = lib::Err(TeeError::Generic);
  auto again = tee_fs_dirfile_open(false, lib::None, ops);
  ASSERT_TRUE(again.is_ok());
  EXPECT_FALSE((*again)->indexed);
  EXPECT_EQ(tee_fs_dirfile_find(**again, UUID_A, sl(std::string("id-8")))->idx, 8);
}

// The index's keys are keyed digests under a secret drawn at every open of the catalogue:
// the same entries get other keys at the next open, and none is the digest anyone can
// compute (under which a TA could store two ids of equal key and turn the index off).
TEST_F(ReeFs, CatalogueIndexKeysAreSecretAndDrawnAtEachOpen) {
  CountingOps ops;
  const std::vector<std::string> ids = {"", "a", "id-1", std::string(64, 'z')};
  {
    auto made = tee_fs_dirfile_open(true, lib::None, ops);
    ASSERT_TRUE(made.is_ok());
    for (const std::string& id : ids) {
      TeeFsDirfileFileh f;
      ASSERT_TRUE(tee_fs_dirfile_get_tmp(**made, f).is_ok());
      f.idx = -1;
      ASSERT_TRUE(tee_fs_dirfile_rename(**made, UUID_A, f, sl(id)).is_ok());
    }
    ASSERT_TRUE(tee_fs_dirfile_commit_writes(**made, lib::None).is_ok());
  }
  auto one = tee_fs_dirfile_open(false, lib::None, ops);
  auto two = tee_fs_dirfile_open(false, lib::None, ops);
  ASSERT_TRUE(one.is_ok() && two.is_ok());
  ASSERT_TRUE((*one)->indexed && (*two)->indexed);
  ASSERT_EQ((*one)->keys.size(), ids.size());
  for (size_t n = 0; n < ids.size(); n++) {
    std::string plain(reinterpret_cast<const char*>(&UUID_A), sizeof(TEE_UUID));
    plain += ids[n];
    const uint64_t unkeyed = lib::hash_bytes(plain.data(), plain.size()) | (uint64_t{1} << 63);
    EXPECT_NE((*one)->keys[n], unkeyed) << n;
    EXPECT_NE((*one)->keys[n], (*two)->keys[n]) << n;
    EXPECT_EQ(tee_fs_dirfile_find(**two, UUID_A, sl(ids[n]))->idx, int32_t(n));
  }
}

// ---- the back end ----

TEST_F(ReeFs, TableAndPrimitiveReadWrite) {
  EXPECT_STREQ(REE_FS_OPS.name, "REE_FS_OPS");
  ASSERT_NE(REE_FS_OPS.echo, nullptr);
  EXPECT_STREQ(REE_FS_OPS.echo(), "TeeFileOperations->echo");
  TeeFsDirfileFileh dfh;
  dfh.file_number = 0x12345678;
  dfh.idx = 1;
  auto fh = ree_fs_open_primitive(true, lib::Slice<uint8_t>(dfh.hash), UUID_A, dfh);
  ASSERT_TRUE(fh.is_ok());
  EXPECT_EQ((*fh)->dfh.file_number, 0x12345678u);
  EXPECT_EQ((*fh)->uuid, UUID_A);
  const std::string t1 =
      "Hello, TEE World! This is a test message for ree_fs_primitive operations.";
  const std::string t2 = " Additional data appended to the file.";
  ASSERT_EQ(t1.size(), 73u);
  ASSERT_TRUE(ree_fs_write_primitive(**fh, 0, sl(t1), {}, t1.size()).is_ok());
  char buf[200];
  struct R {
    size_t pos, len;
  } reads[] = {{0, 73}, {0, 10}, {10, 15}};
  for (auto& r : reads) {
    size_t len = r.len;
    ASSERT_TRUE(ree_fs_read_primitive(**fh, r.pos, {reinterpret_cast<uint8_t*>(buf), len}, {}, &len)
                    .is_ok());
    EXPECT_EQ(std::string(buf, len), t1.substr(r.pos, r.len));
  }
  ASSERT_TRUE(ree_fs_write_primitive(**fh, 73, sl(t2), {}, t2.size()).is_ok());
  size_t len = sizeof(buf);
  ASSERT_TRUE(
      ree_fs_read_primitive(**fh, 0, {reinterpret_cast<uint8_t*>(buf), len}, {}, &len).is_ok());
  EXPECT_EQ(std::string(buf, len), t1 + t2);
  EXPECT_EQ(file_size("12345678") != SIZE_MAX, true);
}

TEST_F(ReeFs, ObjectOperations) {
  const tee_pobj one = pobj(UUID_A, "one"), two = pobj(UUID_A, "two"), other = pobj(UUID_B, "one");
  // An enumeration of a TA without objects.
  EXPECT_EQ(REE_FS_OPS.opendir(UUID_A).unwrap_err(), TeeError::ItemNotFound);

  auto fh = create(one, Bytes{});
  ASSERT_TRUE(fh);
  EXPECT_TRUE(content(one)->empty());
  const auto before = snapshot();
  // Without overwrite: conflict, nothing new on disk.
  Bytes data = pattern(100, 1);
  EXPECT_EQ(REE_FS_OPS.create(one, false, {}, {}, sl(data), {}, data.size()).unwrap_err(),
            TeeError::AccessConflict);
  EXPECT_EQ(snapshot(), before);

  // 1 byte at 10000 of the empty object: zeros before it.
  const uint8_t z = 0x5A;
  ASSERT_TRUE(REE_FS_OPS.write(*fh, 10000, {&z, 1}, {}, 1).is_ok());
  EXPECT_EQ(fh->ht->data.imeta.meta.length, 10001u);
  auto c = content(one);
  ASSERT_TRUE(c.is_ok());
  Bytes want(10001, 0);
  want[10000] = 0x5A;
  EXPECT_EQ(*c, want);
  // Reads at and near the end.
  uint8_t buf[16];
  size_t len = 10;
  ASSERT_TRUE(REE_FS_OPS.read(*fh, 9997, {buf, 16}, {}, &len).is_ok());
  EXPECT_EQ(len, 4u);
  len = 10;
  ASSERT_TRUE(REE_FS_OPS.read(*fh, 10001, {buf, 16}, {}, &len).is_ok());
  EXPECT_EQ(len, 0u);

  // Two writes: both head counters move by two.
  const uint32_t obj0 = fh->ht->data.head.counter;
  uint32_t dir0;
  {
    TeeFsDirfileFileh none;
    (void)none;
    ReeDirfOps ops;
    auto d = tee_fs_dirfile_open(false, lib::None, ops);
    ASSERT_TRUE(d.is_ok());
    dir0 = (*d)->fh->ht->data.head.counter;
  }
  ASSERT_TRUE(REE_FS_OPS.write(*fh, 0, {&z, 1}, {}, 1).is_ok());
  ASSERT_TRUE(REE_FS_OPS.write(*fh, 1, {&z, 1}, {}, 1).is_ok());
  EXPECT_EQ(fh->ht->data.head.counter, obj0 + 2);
  {
    ReeDirfOps ops;
    auto d = tee_fs_dirfile_open(false, lib::None, ops);
    ASSERT_TRUE(d.is_ok());
    EXPECT_EQ((*d)->fh->ht->data.head.counter, dir0 + 2);
  }

  // Truncation: to 5000 keeps blocks 0 and 1 and cuts the file to 32768 bytes; to 8192
  // keeps blocks 0 to 2; longer zero-extends.
  const std::string name = "0";
  ASSERT_EQ(fh->dfh.file_number, 0u);
  ASSERT_TRUE(REE_FS_OPS.truncate(*fh, 5000).is_ok());
  EXPECT_EQ(fh->ht->data.imeta.max_node_id, 2u);
  EXPECT_EQ(file_size(name), 32768u);
  ASSERT_TRUE(REE_FS_OPS.write(*fh, 0, sl(pattern(9000, 3)), {}, 9000).is_ok());
  ASSERT_TRUE(REE_FS_OPS.truncate(*fh, 8192).is_ok());
  EXPECT_EQ(fh->ht->data.imeta.max_node_id, 3u);
  ASSERT_TRUE(REE_FS_OPS.truncate(*fh, 8200).is_ok());
  c = content(one);
  ASSERT_TRUE(c.is_ok());
  want = pattern(8192, 3);
  want.resize(8200, 0);
  EXPECT_EQ(*c, want);

  // Overwriting create: the old file goes once the catalogue names the new one.
  auto fh2 = create(one, data, true);
  ASSERT_TRUE(fh2);
  EXPECT_EQ(file_size(name), SIZE_MAX);
  EXPECT_EQ(*content(one), data);
  REE_FS_OPS.close(&fh);
  EXPECT_FALSE(fh);

  // Enumeration: each id of the TA once, then ItemNotFound.
  auto fh3 = create(two, pattern(10, 9));
  auto fh4 = create(other, pattern(10, 9));
  auto d = REE_FS_OPS.opendir(UUID_A);
  ASSERT_TRUE(d.is_ok());
  std::vector<std::string> ids;
  tee_fs_dirent ent;
  while (REE_FS_OPS.readdir(**d, &ent).is_ok())
    ids.emplace_back(reinterpret_cast<char*>(ent.oid), ent.oid_len);
  EXPECT_EQ(ids, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(REE_FS_OPS.readdir(**d, &ent).unwrap_err(), TeeError::ItemNotFound);
  REE_FS_OPS.closedir(std::move(*d));

  // Rename: the entry takes the new name; onto an existing name without overwrite: conflict.
  const tee_pobj three = pobj(UUID_A, "three");
  EXPECT_EQ(REE_FS_OPS.rename(two, one, false).unwrap_err(), TeeError::AccessConflict);
  ASSERT_TRUE(REE_FS_OPS.rename(two, three, false).is_ok());
  EXPECT_EQ(content(two).unwrap_err(), TeeError::ItemNotFound);
  EXPECT_EQ(*content(three), pattern(10, 9));
  // With overwrite the replaced object's entry and file go in the same step.
  REE_FS_OPS.close(&fh2);
  ASSERT_TRUE(REE_FS_OPS.rename(three, one, true).is_ok());
  EXPECT_EQ(*content(one), pattern(10, 9));
  EXPECT_EQ(content(three).unwrap_err(), TeeError::ItemNotFound);

  // Remove; a file deleted behind the system's back is a corrupt object.
  REE_FS_OPS.close(&fh3);
  ASSERT_TRUE(REE_FS_OPS.remove(one).is_ok());
  EXPECT_EQ(content(one).unwrap_err(), TeeError::ItemNotFound);
  EXPECT_EQ(REE_FS_OPS.remove(one).unwrap_err(), TeeError::ItemNotFound);
  const uint32_t on = fh4->dfh.file_number;
  REE_FS_OPS.close(&fh4);
  char nm[16];
  snprintf(nm, sizeof(nm), "%x", on);
  ASSERT_EQ(unlink((root + "/tee/" + nm).c_str()), 0);
  EXPECT_EQ(content(other).unwrap_err(), TeeError::CorruptObject);
  // Only /tee, dirf.db and no object file remain.
  auto left = snapshot();
  EXPECT_EQ(left.size(), 2u);
  EXPECT_TRUE(left.count("/tee/dirf.db"));
}

TEST_F(ReeFs, OneCatalogueForEveryUser) {
  // Objects created in turn while other handles keep the cached catalogue alive, then a
  // reboot: every entry is on disk.
  std::vector<lib::Box<TeeFsFd>> open;
  for (int i = 0; i < 6; i++) {
    open.push_back(
        create(pobj(i % 2 ? UUID_A : UUID_B, "obj" + std::to_string(i)), pattern(50, uint8_t(i))));
    if (i == 2) reboot();  // a failure elsewhere dropped the cache: handles stay valid
  }
  for (auto& fh : open) REE_FS_OPS.close(&fh);
  reboot();
  for (int i = 0; i < 6; i++) {
    auto c = content(pobj(i % 2 ? UUID_A : UUID_B, "obj" + std::to_string(i)));
    ASSERT_TRUE(c.is_ok()) << i;
    EXPECT_EQ(*c, pattern(50, uint8_t(i)));
  }
}

// A create writes its new file, and removes the file it replaced, without the back end's
// lock: other calls come in meanwhile (a failed open drops the cached catalogue, which the
// next call reads again), and the numbers in use by the create stay taken, so that no other
// object's file gets them.
TEST_F(ReeFs, CallsComeInWhileACreateWorksOnItsFiles) {
  const tee_pobj a = pobj(UUID_A, "a"), b = pobj(UUID_A, "b"), c = pobj(UUID_B, "c");
  const tee_pobj probe = pobj(UUID_A, "probe"), missing = pobj(UUID_A, "missing");
  auto p = create(probe, pattern(10, 1));
  REE_FS_OPS.close(&p);
  lib::Box<TeeFsFd> fb, fc;
  store->on_create = [&] {
    EXPECT_EQ(content(missing).unwrap_err(), TeeError::ItemNotFound);
    fb = create(b, pattern(3000, 2));
    EXPECT_EQ(content(probe).unwrap(), pattern(10, 1));
  };
  auto fa = create(a, pattern(5000, 3));
  ASSERT_TRUE(fa && fb);
  EXPECT_NE(fa->dfh.file_number, fb->dfh.file_number);
  REE_FS_OPS.close(&fb);
  // Replacing `a`: its old file is removed after the catalogue names the new one.
  const uint32_t old_number = fa->dfh.file_number;
  REE_FS_OPS.close(&fa);
  store->on_remove = [&] {
    EXPECT_EQ(content(missing).unwrap_err(), TeeError::ItemNotFound);
    fc = create(c, pattern(700, 4));
  };
  fa = create(a, pattern(100, 5), true);
  ASSERT_TRUE(fa && fc);
  EXPECT_NE(fc->dfh.file_number, old_number);
  EXPECT_NE(fc->dfh.file_number, fa->dfh.file_number);
  // An open hands the stream's first bytes over with the handle.
  size_t size = 0;
  uint8_t head[8] = {};
  auto opened = REE_FS_OPS.open(c, &size, lib::Slice<uint8_t>(head));
  ASSERT_TRUE(opened.is_ok());
  EXPECT_EQ(size, 700u);
  const Bytes c_data = pattern(700, 4);
  EXPECT_EQ(Bytes(head, head + 8), Bytes(c_data.begin(), c_data.begin() + 8));
  REE_FS_OPS.close(&*opened);
  REE_FS_OPS.close(&fa);
  REE_FS_OPS.close(&fc);
  reboot();
  const struct {
    const tee_pobj& po;
    Bytes data;
  } stored[] = {
      {probe, pattern(10, 1)}, {a, pattern(100, 5)}, {b, pattern(3000, 2)}, {c, pattern(700, 4)}};
  for (const auto& o : stored) EXPECT_EQ(content(o.po).unwrap(), o.data);
  char old_name[16];
  snprintf(old_name, sizeof(old_name), "%x", old_number);
  EXPECT_EQ(file_size(old_name), SIZE_MAX);
}

// The catalogue-changing operations over a store holding a (6000 bytes) and b (300), with
// the contents of a, b and c (none: absent) before and after each.
class ReeFsOps : public ReeFs {
 public:
  using O = lib::Option<Bytes>;
  struct Op {
    const char* name;
    std::function<TeeResult<void>()> run;
    std::vector<O> before, after;
  };

  // A fresh store with a and b committed.
  void fresh() {
    system(("rm -rf " + root + "/tee").c_str());
    reboot();
    auto fa = create(a, a0);
    auto fb = create(b, b0);
    REE_FS_OPS.close(&fa);
    REE_FS_OPS.close(&fb);
    reboot();
  }
  std::vector<O> contents() {
    std::vector<O> now;
    for (auto* po : {&a, &b, &c}) {
      auto got = content(*po);
      EXPECT_TRUE(got.is_ok() || got.unwrap_err() == TeeError::ItemNotFound)
          << std::hex << to_u32(got.unwrap_err());
      now.push_back(got.is_ok() ? O(*got) : O());
    }
    return now;
  }
  // The ids a listing of the TA gives, in order.
  std::vector<std::string> listing() {
    std::vector<std::string> ids;
    auto d = REE_FS_OPS.opendir(UUID_A);
    if (d.is_err()) return ids;
    tee_fs_dirent ent;
    while (REE_FS_OPS.readdir(**d, &ent).is_ok())
      ids.emplace_back(reinterpret_cast<char*>(ent.oid), ent.oid_len);
    REE_FS_OPS.closedir(std::move(*d));
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  static std::vector<std::string> names(const std::vector<O>& state) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < state.size(); i++)
      if (state[i].is_some()) ids.push_back(std::string(1, char('a' + i)));
    return ids;
  }
  static bool same(const std::vector<O>& x, const std::vector<O>& y) {
    for (size_t i = 0; i < 3; i++)
      if (x[i].is_some() != y[i].is_some() || (x[i].is_some() && *x[i] != *y[i])) return false;
    return true;
  }

  std::vector<Op> ops() {
    Bytes a_w = a0;
    a_w.resize(9000, 0);
    memcpy(a_w.data() + 4000, patch.data(), patch.size());
    Bytes a_t = a0;
    a_t.resize(2000);
    return {
        {"create new",
         [&]() -> TeeResult<void> {
           auto fh = TRY(REE_FS_OPS.create(c, false, {}, {}, sl(nb), {}, nb.size()));
           REE_FS_OPS.close(&fh);
           return lib::Ok();
         },
         {O(a0), O(b0), O()},
         {O(a0), O(b0), O(nb)}},
        {"create overwrite",
         [&]() -> TeeResult<void> {
           auto fh = TRY(REE_FS_OPS.create(b, true, {}, {}, sl(nb), {}, nb.size()));
           REE_FS_OPS.close(&fh);
           return lib::Ok();
         },
         {O(a0), O(b0), O()},
         {O(a0), O(nb), O()}},
        {"write",
         [&]() -> TeeResult<void> {
           auto fh = TRY(REE_FS_OPS.open(a, nullptr, {}));
           auto r = REE_FS_OPS.write(*fh, 4000, sl(patch), {}, patch.size());
           REE_FS_OPS.close(&fh);
           return r;
         },
         {O(a0), O(b0), O()},
         {O(a_w), O(b0), O()}},
        {"truncate",
         [&]() -> TeeResult<void> {
           auto fh = TRY(REE_FS_OPS.open(a, nullptr, {}));
           auto r = REE_FS_OPS.truncate(*fh, 2000);
           REE_FS_OPS.close(&fh);
           return r;
         },
         {O(a0), O(b0), O()},
         {O(a_t), O(b0), O()}},
        {"rename",
         [&]() -> TeeResult<void> { return REE_FS_OPS.rename(b, c, false); },
         {O(a0), O(b0), O()},
         {O(a0), O(), O(b0)}},
        {"rename overwrite",
         [&]() -> TeeResult<void> { return REE_FS_OPS.rename(b, a, true); },
         {O(a0), O(b0), O()},
         {O(b0), O(), O()}},
        {"remove",
         [&]() -> TeeResult<void> { return REE_FS_OPS.remove(b); },
         {O(a0), O(b0), O()},
         {O(a0), O(), O()}},
    };
  }

  const tee_pobj a = pobj(UUID_A, "a"), b = pobj(UUID_A, "b"), c = pobj(UUID_A, "c");
  const Bytes a0 = pattern(6000, 1), b0 = pattern(300, 2), nb = pattern(7000, 5);
  const Bytes patch = pattern(5000, 9);
};

// A failure at every storage write of an operation, then a reboot: the catalogue and the
// objects are at the last committed state, and no entry names a missing or mismatching file.
TEST_F(ReeFsOps, CrashAtEveryWrite) {
  for (auto& op : ops()) {
    for (long n = 0;; n++) {
      fresh();
      g_budget = n;
      auto r = op.run();
      const bool done = r.is_ok();
      g_budget = -1;
      reboot();
      const std::vector<O> now = contents();
      // A reported success must be the new state.
      EXPECT_TRUE(same(now, op.after) || (!done && same(now, op.before))) << op.name << " n=" << n;
      if (done) break;
      ASSERT_LT(n, 200) << op.name;
    }
  }
}

// A catalogue commit writes and syncs its heads with the back end's mutex free: calls that
// only read (opens, reads, listings) come in meanwhile and see the state before the change,
// whole, also when the commit then fails; afterwards the state after it.
TEST_F(ReeFsOps, ReadersSeeTheCommittedStateWhileACommitSyncs) {
  static ReeFsOps* self;
  static std::vector<std::vector<O>> seen;
  static std::vector<std::vector<std::string>> listed;
  static long fail_budget;
  self = this;
  fail_budget = -1;
  testing::set_commit_pause([] {
    seen.push_back(self->contents());
    listed.push_back(self->listing());
    g_budget = fail_budget;  // the storage writes from the heads on
  });
  for (auto& op : ops()) {
    // -1: the commit succeeds; 0: its first head write fails; 1: the second one (a write's
    // or truncate's catalogue head; after the others' commit, the removal of a file).
    for (long n : {-1L, 0L, 1L}) {
      fail_budget = -1;
      fresh();
      seen.clear();
      listed.clear();
      fail_budget = n;
      auto r = op.run();
      fail_budget = -1;
      g_budget = -1;
      if (n < 0) EXPECT_TRUE(r.is_ok()) << op.name;
      ASSERT_EQ(seen.size(), 1u) << op.name;
      EXPECT_TRUE(same(seen[0], op.before)) << op.name << " n=" << n;
      EXPECT_EQ(listed[0], names(op.before)) << op.name << " n=" << n;
      for (int boot = 0; boot < 2; boot++) {
        const std::vector<O> now = contents();
        EXPECT_TRUE(same(now, op.after) || (r.is_err() && same(now, op.before)))
            << op.name << " n=" << n << " boot=" << boot;
        reboot();
      }
    }
  }
  testing::set_commit_pause(nullptr);
}

TEST_F(ReeFs, FailedWriteNeverSurfacesLater) {
  const tee_pobj a = pobj(UUID_A, "a");
  auto fh = create(a, pattern(9000, 1));
  ASSERT_TRUE(fh);
  // The first block write lands, the second fails: the open tree holds a changed block.
  g_budget = 1;
  EXPECT_TRUE(REE_FS_OPS.write(*fh, 0, sl(pattern(9000, 7)), {}, 9000).is_err());
  g_budget = -1;
  const uint8_t z = 0xEE;
  ASSERT_TRUE(REE_FS_OPS.write(*fh, 8999, {&z, 1}, {}, 1).is_ok());
  REE_FS_OPS.close(&fh);
  reboot();
  Bytes want = pattern(9000, 1);
  want[8999] = 0xEE;
  EXPECT_EQ(*content(a), want);
}

// Two handles on one object: each commit through one is seen by the other's next read,
// write or truncation, and nothing the other committed is lost or taken for damage.
TEST_F(ReeFs, HandlesSharingOneObject) {
  const tee_pobj a = pobj(UUID_A, "shared");
  const std::string data = "shared object data";
  auto made = create(a, Bytes(data.begin(), data.end()));
  REE_FS_OPS.close(&made);
  auto open = [&]() {
    auto r = REE_FS_OPS.open(a, nullptr, {});
    EXPECT_TRUE(r.is_ok());
    return r.is_ok() ? std::move(*r) : lib::Box<TeeFsFd>();
  };
  // Two writers: the second writes at the end after the first wrote at the start.
  auto w1 = open(), w2 = open();
  ASSERT_TRUE(w1 && w2);
  ASSERT_TRUE(REE_FS_OPS.write(*w1, 0, sl(std::string("AB")), {}, 2).is_ok());
  ASSERT_TRUE(REE_FS_OPS.write(*w2, data.size(), sl(std::string("CD")), {}, 2).is_ok());
  REE_FS_OPS.close(&w1);
  REE_FS_OPS.close(&w2);
  const std::string both = "ABared object dataCD";
  auto c = content(a);
  ASSERT_TRUE(c.is_ok());
  EXPECT_EQ(*c, Bytes(both.begin(), both.end()));

  // A reader beside a writer that cuts the object and writes again.
  made = create(a, pattern(20000, 5), true);
  REE_FS_OPS.close(&made);
  auto r = open(), w = open();
  ASSERT_TRUE(r && w);
  uint8_t buf[16];
  size_t len = sizeof(buf);
  ASSERT_TRUE(REE_FS_OPS.read(*r, 12000, {buf, sizeof(buf)}, {}, &len).is_ok());
  ASSERT_TRUE(REE_FS_OPS.truncate(*w, 0).is_ok());
  ASSERT_TRUE(REE_FS_OPS.write(*w, 0, sl(std::string("hello")), {}, 5).is_ok());
  len = sizeof(buf);
  auto past = REE_FS_OPS.read(*r, 12000, {buf, sizeof(buf)}, {}, &len);
  EXPECT_TRUE(past.is_ok()) << std::hex << (past.is_err() ? to_u32(past.unwrap_err()) : 0);
  EXPECT_EQ(len, 0u);
  len = sizeof(buf);
  ASSERT_TRUE(REE_FS_OPS.read(*r, 0, {buf, sizeof(buf)}, {}, &len).is_ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), "hello");
  // The reader's truncation builds on the writer's commit too.
  ASSERT_TRUE(REE_FS_OPS.write(*w, 5, sl(std::string(" world")), {}, 6).is_ok());
  EXPECT_TRUE(REE_FS_OPS.truncate(*r, 8).is_ok());
  REE_FS_OPS.close(&r);
  REE_FS_OPS.close(&w);
  reboot();
  const std::string cut = "hello wo";
  c = content(a);
  ASSERT_TRUE(c.is_ok()) << std::hex << to_u32(c.unwrap_err());
  EXPECT_EQ(*c, Bytes(cut.begin(), cut.end()));
}

TEST_F(ReeFs, KeysAndNoKey) {
  // No key: every operation answers StorageNotAvailable and the disk stays as it was.
  csv_firmware::install_firmware(nullptr);
  testing::reset_ssk();
  const auto empty = snapshot();
  const tee_pobj a = pobj(UUID_A, "a");
  EXPECT_EQ(REE_FS_OPS.create(a, false, {}, {}, {}, {}, 0).unwrap_err(),
            TeeError::StorageNotAvailable);
  EXPECT_EQ(REE_FS_OPS.open(a, nullptr, {}).unwrap_err(), TeeError::StorageNotAvailable);
  EXPECT_EQ(REE_FS_OPS.opendir(UUID_A).unwrap_err(), TeeError::StorageNotAvailable);
  EXPECT_EQ(REE_FS_OPS.remove(a).unwrap_err(), TeeError::StorageNotAvailable);
  EXPECT_EQ(snapshot(), empty);
  EXPECT_EQ(store->dirs_made, 0);

  csv_firmware::install_firmware(&FIRMWARE);
  for (int i = 0; i < 3; i++) {
    auto fh = create(pobj(UUID_A, "k" + std::to_string(i)), pattern(5000, uint8_t(i)));
    REE_FS_OPS.close(&fh);
  }
  reboot();
  const auto filled = snapshot();
  // Another key: the first operation fails the directory file's head tag; nothing goes.
  FIRMWARE.base = 0x40;
  testing::reset_ssk();
  EXPECT_EQ(REE_FS_OPS.open(pobj(UUID_A, "k0"), nullptr, {}).unwrap_err(), TeeError::MacInvalid);
  EXPECT_EQ(REE_FS_OPS.create(pobj(UUID_A, "new"), false, {}, {}, {}, {}, 0).unwrap_err(),
            TeeError::MacInvalid);
  EXPECT_EQ(snapshot(), filled);
  // The right key reads everything.
  FIRMWARE.base = 0x20;
  testing::reset_ssk();
  reboot();
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(*content(pobj(UUID_A, "k" + std::to_string(i))), pattern(5000, uint8_t(i)));
}

TEST_F(ReeFs, DamagedDirectoryFileIsRefusedCleanly) {
  auto fh = create(pobj(UUID_A, "x"), pattern(10, 1));
  REE_FS_OPS.close(&fh);
  reboot();
  const std::string dirf = root + "/tee/dirf.db";
  Bytes good = read_file(dirf);
  struct Damage {
    const char* what;
    std::function<Bytes(Bytes)> f;
  } damages[] = {
      {"truncated to 100 bytes",
       [](Bytes b) {
         b.resize(100);
         return b;
       }},
      {"empty",
       [](Bytes b) {
         b.clear();
         return b;
       }},
      {"head bytes flipped",
       [](Bytes b) {
         for (size_t i = 0; i < 136; i++) b[i] ^= 0xFF;
         return b;
       }},
      {"block flipped",
       [](Bytes b) {
         for (size_t i = 8192; i < b.size(); i++) b[i] ^= 0x01;
         return b;
       }},
  };
  for (auto& d : damages) {
    Bytes bad = d.f(good);
    FILE* f = fopen(dirf.c_str(), "wb");
    fwrite(bad.data(), 1, bad.size(), f);
    fclose(f);
    reboot();
    auto r = REE_FS_OPS.open(pobj(UUID_A, "x"), nullptr, {});
    EXPECT_TRUE(r.is_err()) << d.what;
    // Nothing removed: the damaged catalogue stays for inspection.
    EXPECT_EQ(read_file(dirf), bad) << d.what;
  }
}

TEST_F(ReeFs, IndependentReaderDecodesWhatTheBackEndLeft) {
  struct O {
    TEE_UUID u;
    std::string id;
    Bytes data;
  } objs[] = {{UUID_A, "first", pattern(5, 1)},
              {UUID_B, "second object", pattern(3 * BLOCK_SIZE + 100, 2)},
              {UUID_A, "", Bytes{}}};
  for (auto& o : objs) {
    auto fh = create(pobj(o.u, o.id), o.data);
    REE_FS_OPS.close(&fh);
  }
  // A removed entry leaves a free slot the reader skips.
  auto fh = create(pobj(UUID_B, "gone"), pattern(10, 3));
  REE_FS_OPS.close(&fh);
  ASSERT_TRUE(REE_FS_OPS.remove(pobj(UUID_B, "gone")).is_ok());
  const std::string key = root + "/sealing.key";
  {
    FILE* f = fopen(key.c_str(), "wb");
    for (int i = 0; i < 32; i++) fputc(0x20 + i, f);
    fclose(f);
  }
  const std::string cmd = std::string("/usr/bin/python3 ") + TALVEX_SOURCE_DIR +
                          "/tools/tee-storage-read --sealing-key " + key + " " + root + "/tee 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[512];
  while (p != nullptr && fgets(buf, sizeof(buf), p) != nullptr) out += buf;
  int st = p != nullptr ? pclose(p) : -1;
  EXPECT_EQ(st, 0) << out;  // exited with status 0
  for (auto& o : objs) {
    char want[256];
    std::string idhex;
    for (char ch : o.id) {
      char two[3];
      snprintf(two, sizeof(two), "%02x", uint8_t(ch));
      idhex += two;
    }
    snprintf(want, sizeof(want), "id=%s ", o.id.empty() ? "-" : idhex.c_str());
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    snprintf(want, sizeof(want), "length=%zu ", o.data.size());
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
  EXPECT_EQ(out.find("676f6e65"), std::string::npos) << out;  // "gone"
}

// ---- the persistent-object registry ----

constexpr uint32_t RD = TEE_DATA_FLAG_ACCESS_READ, WR = TEE_DATA_FLAG_ACCESS_WRITE,
                   META = TEE_DATA_FLAG_ACCESS_WRITE_META, SR = TEE_DATA_FLAG_SHARE_READ,
                   SW = TEE_DATA_FLAG_SHARE_WRITE, OVW = TEE_DATA_FLAG_OVERWRITE;
using U = TeePobjUsage;

TeeResult<TeePobjRef> get(const std::string& id, uint32_t flags, U u, const TEE_UUID& uuid = UUID_A,
                          const TeeFileOperations* fops = &REE_FS_OPS) {
  return tee_pobj_get(uuid, sl(id), flags, u, fops);
}

TEST(Pobj, RecordsCreationAndRename) {
  const size_t base = tee_pobj_count();
  // Being created: open, create with overwrite and rename to the id conflict; enumeration
  // gets the record.
  auto c = get("x", WR | META, U::Create);
  ASSERT_TRUE(c.is_ok());
  EXPECT_TRUE((*c)->read()->creating);
  EXPECT_EQ(get("x", RD | SR, U::Open).unwrap_err(), TeeError::AccessConflict);
  EXPECT_EQ(get("x", WR | OVW, U::Create).unwrap_err(), TeeError::AccessConflict);
  EXPECT_EQ(get("x", 0, U::Rename).unwrap_err(), TeeError::AccessConflict);
  auto e = get("x", 0, U::Enum);
  ASSERT_TRUE(e.is_ok());
  EXPECT_TRUE(TeePobjRef::ptr_eq(*c, *e));
  EXPECT_EQ(tee_pobj_users(*c), 2u);
  tee_pobj_release(std::move(*e), 0, U::Enum);
  {
    auto w = (*c)->write();
    tee_pobj_create_final(*c, *w);
  }
  EXPECT_FALSE((*c)->read()->creating);
  tee_pobj_release(std::move(*c), WR | META, U::Create);
  EXPECT_EQ(tee_pobj_count(), base);

  // Other UUID, other table, "ab" and "abc": four records; a create without overwrite of an
  // id in use conflicts and counts nothing.
  auto a = get("ab", RD | SR, U::Open);
  auto b = get("abc", RD | SR, U::Open);
  auto d = get("ab", RD | SR, U::Open, UUID_B);
  TeeFileOperations other = REE_FS_OPS;
  auto f = get("ab", RD | SR, U::Open, UUID_A, &other);
  ASSERT_TRUE(a.is_ok() && b.is_ok() && d.is_ok() && f.is_ok());
  EXPECT_EQ(tee_pobj_count(), base + 4);
  EXPECT_EQ(get("ab", WR, U::Create).unwrap_err(), TeeError::AccessConflict);
  EXPECT_EQ(tee_pobj_users(*a), 1u);
  // Rename: refused while others use the record, or for a 65-byte id.
  auto a2 = get("ab", RD | SR, U::Open);
  ASSERT_TRUE(a2.is_ok());
  {
    auto w = (*a)->write();
    EXPECT_EQ(tee_pobj_rename(*a, *w, sl(std::string("new"))).unwrap_err(), TeeError::BadState);
  }
  tee_pobj_release(std::move(*a2), RD | SR, U::Open);
  {
    auto w = (*a)->write();
    EXPECT_EQ(tee_pobj_rename(*a, *w, sl(std::string(65, 'n'))).unwrap_err(),
              TeeError::BadParameters);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(w->obj_id.data()), w->obj_id.size()), "ab");
    ASSERT_TRUE(tee_pobj_rename(*a, *w, sl(std::string("new"))).is_ok());
    EXPECT_EQ(w->obj_id_len, 3u);
  }
  auto n = get("new", RD | SR, U::Open);
  ASSERT_TRUE(n.is_ok());
  EXPECT_TRUE(TeePobjRef::ptr_eq(*a, *n));
  tee_pobj_release(std::move(*n), RD | SR, U::Open);
  // The last user takes the record out; the next get makes a fresh one.
  (*a)->write()->obj_info_usage = 7;
  TeePobjRef keep = *a;
  tee_pobj_release(std::move(*a), RD | SR, U::Open);
  EXPECT_EQ(tee_pobj_users(keep), 0u);
  auto again = get("new", RD, U::Open);
  ASSERT_TRUE(again.is_ok());
  EXPECT_FALSE(TeePobjRef::ptr_eq(*again, keep));
  EXPECT_EQ((*again)->read()->obj_info_usage, 0u);
  tee_pobj_release(std::move(*again), RD, U::Open);
  tee_pobj_release(std::move(*b), RD | SR, U::Open);
  tee_pobj_release(std::move(*d), RD | SR, U::Open);
  tee_pobj_release(std::move(*f), RD | SR, U::Open);
  EXPECT_EQ(tee_pobj_count(), base);
}

TEST(Pobj, SharingRule) {
  struct C {
    uint32_t first;
    U first_use;
    uint32_t second;
    U second_use;
    bool ok;
  } cases[] = {
      {RD | SR, U::Open, RD | SR, U::Open, true},
      {RD, U::Open, RD | SR, U::Open, false},  // the first does not share reading
      {RD | SR, U::Open, RD, U::Open, false},  // the second does not share reading
      {RD | SR | SW, U::Open, WR | SR | SW, U::Open, true},
      {RD | SR, U::Open, WR | SR | SW, U::Open, false},  // writing not shared by the first
      {WR | SR | SW, U::Open, RD | SR, U::Open, false},  // the second does not share writing
      {META | SR | SW, U::Open, RD | SR | SW, U::Open, false},
      {RD | SR | SW, U::Open, META | SR | SW, U::Open, false},
      {0, U::Open, META, U::Open, false},
      {RD | SR, U::Open, WR | OVW, U::Create, false},  // create over an open handle
      {SR | SW, U::Open, SR | SW, U::Open, true},
  };
  for (auto& c : cases) {
    auto a = get("s", c.first, c.first_use);
    ASSERT_TRUE(a.is_ok());
    if (c.first_use == U::Create) {
      auto w = (*a)->write();
      tee_pobj_create_final(*a, *w);
    }
    auto b = get("s", c.second, c.second_use);
    EXPECT_EQ(b.is_ok(), c.ok) << std::hex << c.first << " " << c.second;
    if (!c.ok) EXPECT_EQ(b.unwrap_err(), TeeError::AccessConflict);
    EXPECT_EQ(tee_pobj_users(*a), c.ok ? 2u : 1u);
    if (b.is_ok()) tee_pobj_release(std::move(*b), c.second, c.second_use);
    tee_pobj_release(std::move(*a), c.first, c.first_use);
    // With the first handle gone the second's flags open.
    auto alone = get("s", c.second, U::Open);
    EXPECT_TRUE(alone.is_ok()) << std::hex << c.second;
    if (alone.is_ok()) tee_pobj_release(std::move(*alone), c.second, U::Open);
  }
  // Without the first handle any flags open.
  auto solo = get("s", META | RD | WR, U::Open);
  ASSERT_TRUE(solo.is_ok());
  tee_pobj_release(std::move(*solo), META | RD | WR, U::Open);
}

TEST_F(ReeFs, PersistentHandleCloseAndUsage) {
  fake_session::reset();
  const tee_pobj named = pobj(UUID_A, "h");
  auto po = get("h", RD | WR | META, U::Create);
  ASSERT_TRUE(po.is_ok());
  Bytes head(24, 0);
  auto fh = REE_FS_OPS.create(named, false, sl(head), {}, {}, {}, 0);
  ASSERT_TRUE(fh.is_ok());
  tee_obj o;
  o.info.handleFlags = TEE_HANDLE_FLAG_PERSISTENT | RD | WR | META;
  o.pobj = *po;
  o.fh = std::move(*fh);
  ASSERT_TRUE(tee_svc_storage_write_usage(o, 0x12345).is_ok());
  const uint32_t h = *tee_obj_add(std::move(o));
  EXPECT_EQ(tee_pobj_users(*po), 1u);
  ASSERT_TRUE(tee_obj_close(h).is_ok());
  EXPECT_EQ(tee_pobj_users(*po), 0u);
  EXPECT_EQ(tee_obj_close(h).unwrap_err(), TeeError::ItemNotFound);
  auto c = content(named);
  ASSERT_TRUE(c.is_ok());
  EXPECT_EQ(Bytes(c->begin() + 12, c->begin() + 16), (Bytes{0x45, 0x23, 0x01, 0x00}));
  // Without an open file there is nothing to write to.
  tee_obj bare;
  bare.pobj = *po;
  EXPECT_EQ(tee_svc_storage_write_usage(bare, 1).unwrap_err(), TeeError::BadState);
}

}  // namespace
}  // namespace tee_kernel
