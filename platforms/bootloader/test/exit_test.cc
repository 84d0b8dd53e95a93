#include "bootloader/exit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace bootloader {
namespace {

// A firmware whose map grows by one descriptor whenever the loader allocates, and whose
// ExitBootServices refuses a key older than the map.
class FakeFirmware : public BootServicesExit {
 public:
  size_t descriptors = 30;
  uint64_t desc_size = 48;
  uint64_t map_key = 100;
  int stale_exits = 0;  // how many exits to refuse, the map changing each time
  std::vector<std::string> calls;
  std::vector<std::vector<uint8_t>> buffers;
  bool console = true;

  efi::Status get_memory_map(uint64_t* size, uint8_t* buf, uint64_t* key,
                             uint64_t* descriptor_size) override {
    calls.push_back(console ? "get_memory_map" : "get_memory_map (console off)");
    const uint64_t need = descriptors * desc_size;
    *descriptor_size = desc_size;
    *key = map_key;
    if (*size < need) {
      *size = need;
      return efi::BUFFER_TOO_SMALL;
    }
    *size = need;
    for (size_t i = 0; i < descriptors; ++i) {
      std::memset(buf + i * desc_size, 0xAB, desc_size);  // junk past the record
      efi::MemoryDescriptor d{7, 0, i * 0x10000, 0, 1, 0};
      std::memcpy(buf + i * desc_size, &d, sizeof d);
    }
    return efi::SUCCESS;
  }
  efi::Result<uint64_t> allocate_pages(uint64_t pages) override {
    calls.push_back("allocate_pages " + std::to_string(pages));
    buffers.emplace_back(pages * 4096);
    ++descriptors, ++map_key;
    return reinterpret_cast<uint64_t>(buffers.back().data());
  }
  efi::Status exit_boot_services(uint64_t key) override {
    calls.push_back("exit_boot_services " + std::to_string(key));
    if (stale_exits > 0) {
      --stale_exits;
      descriptors += 2, ++map_key;  // something ran in between: the key is stale
      return efi::INVALID_PARAMETER;
    }
    return key == map_key ? efi::SUCCESS : efi::INVALID_PARAMETER;
  }
  void console_off() override {
    calls.push_back("console_off");
    console = false;
  }
};

TEST(ExitBootServices, StaleKeyRereadsIntoTheSameBuffer) {
  FakeFirmware fw;
  fw.stale_exits = 2;
  auto map = exit_boot_services(fw);
  ASSERT_TRUE(map.is_ok());
  EXPECT_EQ(fw.calls, (std::vector<std::string>{
                          "get_memory_map",
                          "allocate_pages 2",  // 30 descriptors + 64 spare, 48 bytes each
                          "console_off",
                          "get_memory_map (console off)",
                          "exit_boot_services 101",
                          "get_memory_map (console off)",
                          "exit_boot_services 102",
                          "get_memory_map (console off)",
                          "exit_boot_services 103",
                      }));
  EXPECT_EQ(fw.buffers.size(), 1u);
  EXPECT_EQ(map->descriptor_size, 48u);
  EXPECT_EQ(map->count, 35u);
  EXPECT_EQ(map->buffer, fw.buffers[0].data());
  for (size_t i = 0; i < map->count; ++i) {
    EXPECT_EQ(map->at(i).physical_start, i * 0x10000);
    EXPECT_EQ(map->at(i).type, 7u);
  }
}

TEST(ExitBootServices, Failures) {
  {  // the size query fails: the firmware still runs and the console is on
    struct : FakeFirmware {
      efi::Status get_memory_map(uint64_t*, uint8_t*, uint64_t*, uint64_t*) override {
        return efi::INVALID_PARAMETER;
      }
    } fw;
    auto map = exit_boot_services(fw);
    ASSERT_TRUE(map.is_err());
    EXPECT_TRUE(fw.console);
  }
  {  // a descriptor smaller than the record cannot be walked
    FakeFirmware fw;
    fw.desc_size = 32;
    EXPECT_EQ(exit_boot_services(fw).error(), efi::UNSUPPORTED);
    EXPECT_TRUE(fw.console);
  }
  {  // the map never settles: give up after a bounded number of attempts
    FakeFirmware fw;
    fw.stale_exits = 1000;
    EXPECT_EQ(exit_boot_services(fw).error(), efi::INVALID_PARAMETER);
    EXPECT_FALSE(fw.console);
    EXPECT_LT(fw.calls.size(), 30u);
  }
  {  // a map that outgrew the spare room is an error, the buffer is not overrun
    struct : FakeFirmware {
      efi::Status exit_boot_services(uint64_t key) override {
        descriptors += 200;
        return efi::INVALID_PARAMETER;
      }
    } fw;
    EXPECT_EQ(exit_boot_services(fw).error(), efi::BUFFER_TOO_SMALL);
    EXPECT_FALSE(fw.console);
  }
}

}  // namespace
}  // namespace bootloader
