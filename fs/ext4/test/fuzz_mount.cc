// libFuzzer target: damage described by the input (offset and byte pairs) applied to a
// small image made by mke2fs at start-up, then the engine driven over it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ext4_exercise.h"
#include "ext4_test_util.h"

namespace {

// Two images: 1 KiB blocks with metadata checksums, 4 KiB blocks without (so damage
// reaches descriptors, bitmaps and inodes unchecked).
std::vector<uint8_t>* pristine[2];
std::vector<uint8_t>* work[2];

void make(int i, const std::string& dir, const std::string& opts, const std::string& size) {
  // A directory big enough to carry a hashed index, and a file whose holes give it an
  // extent tree of depth 1.
  std::string src = dir + "/src" + std::to_string(i);
  std::string img = dir + "/fuzz" + std::to_string(i) + ".img";
  std::string out;
  int rc = ext4test::run(
      "mkdir -p '" + src + "/idx' && head -c 24000 /usr/sbin/mke2fs > '" + dir + "/data'", &out);
  for (int k = 0; rc == 0 && k < 150; k++) {
    char name[64];
    std::snprintf(name, sizeof(name), "/idx/indexed-entry-name-%04d-xxxxxxxx", k);
    FILE* f = std::fopen((src + name).c_str(), "w");
    if (f) std::fclose(f);
  }
  if (rc == 0)
    rc =
        ext4test::run("E2FSPROGS_FAKE_TIME=1700000000 /usr/sbin/mke2fs -q -F " + opts + " -d '" +
                          src + "' '" + img + "' " + size + " && (/usr/sbin/e2fsck -fyD '" + img +
                          "' || true) && printf 'mkdir d\\nwrite /etc/hostname d/f\\nwrite " + dir +
                          "/data s\\npunch s 1 1\\npunch s 3 3\\npunch s 5 5\\npunch s 7 "
                          "7\\npunch s 9 9\\n' | /usr/sbin/debugfs -w -f - '" +
                          img + "'",
                      &out);
  if (rc != 0) {
    std::fprintf(stderr, "image set-up failed: %s\n", out.c_str());
    std::abort();
  }
  pristine[i] = new std::vector<uint8_t>(ext4test::read_file(img));
  work[i] = new std::vector<uint8_t>(*pristine[i]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string dir = ext4test::temp_dir();
  make(0, dir, "-t ext4 -b 1024 -I 256 -g 512 -N 256", "2M");
  make(1, dir, "-t ext4 -b 4096 -O ^metadata_csum,^has_journal -g 1024 -N 256", "8M");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t>& image = *work[mode >> 7];
  const std::vector<uint8_t>& base = *pristine[mode >> 7];
  ext4test::Touched touched;
  // Each 4-byte record: 3 bytes of offset, 1 value. The offsets fall into the first
  // 128 KiB (the metadata) or, with bit 6 of the mode, into the first 2 MiB (directory,
  // index and extent blocks too).
  const size_t meta = std::min<size_t>(image.size(), (mode & 0x40 ? 2048 : 128) * 1024);
  for (size_t i = 1; i + 4 <= size; i += 4) {
    size_t off = (data[i] | data[i + 1] << 8 | (data[i + 2] & 0x1F) << 16) % meta;
    image[off] = data[i + 3];
    touched.push_back({off, 1});
  }
  if (mode & 3) ext4test::refresh_checksums(image, (mode & 3) >= 2, &touched);
  ext4test::exercise_image(image, (mode >> 2) & 0xF, &touched);
  ext4test::restore(image, base, touched);
  return 0;
}
