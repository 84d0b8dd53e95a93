// libFuzzer target: the first input byte picks the configuration parser, the number
// parser, the kernel placement (over a fake allocator that aborts on any write outside
// the pages it gave) or the Multiboot block (from a firmware map made of the input).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bootloader/config.h"
#include "bootloader/loader.h"
#include "bootloader/multiboot_info.h"
#include "fakes.h"

using namespace bootloader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t which = data[0] % 4;
  ++data, --size;
  const lib::StrView text(reinterpret_cast<const char*>(data), size);
  switch (which) {
    case 0: {
      Config c = Config::defaults();
      (void)parse_config(text, c);
      break;
    }
    case 1:
      (void)parse_number(text);
      break;
    case 2: {
      testing::FakePages pages;
      pages.page_budget = 4096;
      pages.abort_on_violation = true;
      (void)load_kernel_image({data, size}, 0x200000, 0xffff800000000000, pages, pages);
      break;
    }
    case 3: {
      if (size < 1) break;
      const size_t stride = 40 + (data[0] % 3) * 8;
      std::vector<uint8_t> map(data + 1, data + size);
      const size_t count = map.size() / stride;
      static uint8_t block[MB_INFO_BUFFER_SIZE + 64];
      std::memset(block + MB_INFO_BUFFER_SIZE, 0x77, 64);
      (void)build_multiboot_info(block, 0x1000, MemoryMap{map.data(), count, stride});
      for (size_t i = MB_INFO_BUFFER_SIZE; i < sizeof block; ++i) {
        if (block[i] != 0x77) std::abort();
      }
      break;
    }
  }
  return 0;
}
