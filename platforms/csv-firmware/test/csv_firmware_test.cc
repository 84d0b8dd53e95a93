/*
 * Tests guest detection against a scripted processor, and the replacement of the firmware layer
 * with one that records its arguments. The installed layer is global state, so the last test puts
 * the default back before it ends.
 */
#include "csv_firmware/csv_firmware.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using csv_firmware::CpuProbe;

// The defaults describe an active CSV guest, so a case has to change only what should make
// detection fail.
struct FakeCpu final : CpuProbe {
  std::string vendor = "HygonGenuine";
  uint32_t max_ext = 0x80000020;
  uint32_t leaf_1f_eax = 0x2;
  uint64_t sev_status = 0x1;
  std::vector<uint32_t> msrs_read;

  Leaf cpuid(uint32_t leaf) override {
    Leaf l{};
    if (leaf == 0) {
      l.eax = 0x10;
      // The vendor text is spread over ebx, edx, ecx in that order, four bytes each, so vendor
      // must hold at least 12 characters.
      std::memcpy(&l.ebx, vendor.data(), 4);
      std::memcpy(&l.edx, vendor.data() + 4, 4);
      std::memcpy(&l.ecx, vendor.data() + 8, 4);
    } else if (leaf == 0x80000000) {
      l.eax = max_ext;
    } else if (leaf == 0x8000001F && max_ext >= 0x8000001F) {
      l.eax = leaf_1f_eax;
      l.ebx = 47;
    }
    return l;
  }
  uint64_t rdmsr(uint32_t msr) override {
    msrs_read.push_back(msr);
    return msr == 0xC0010131 ? sev_status : 0;
  }
};

TEST(CsvFirmware, HygonCsvGuestIsDetected) {
  FakeCpu cpu;
  EXPECT_TRUE(csv_firmware::runs_in_csv_guest(cpu));
  EXPECT_EQ(cpu.msrs_read, std::vector<uint32_t>{0xC0010131});
}

TEST(CsvFirmware, AnythingElseIsNotAndNeverReadsTheMsr) {
  struct Case {
    const char* what;
    const char* vendor;
    uint32_t max_ext, eax;
    uint64_t status;
    bool msr_read;
  };
  // The AMD row differs from a real CSV guest in its vendor alone, and 0x8000001E is one below the
  // leaf needed. Only the last row passes all CPUID tests, so it alone reads the MSR and fails on
  // bit 0.
  const Case cases[] = {
      {"AMD with SEV", "AuthenticAMD", 0x80000020, 0x2, 1, false},
      {"Intel", "GenuineIntel", 0x80000008, 0, 0, false},
      {"Hygon without the leaf", "HygonGenuine", 0x8000001E, 0x2, 1, false},
      {"Hygon without SEV", "HygonGenuine", 0x80000020, 0x1, 1, false},
      {"Hygon, encryption not active", "HygonGenuine", 0x80000020, 0x2, 0, true},
  };
  for (const auto& c : cases) {
    FakeCpu cpu;
    cpu.vendor = c.vendor;
    cpu.max_ext = c.max_ext;
    cpu.leaf_1f_eax = c.eax;
    cpu.sev_status = c.status;
    EXPECT_FALSE(csv_firmware::runs_in_csv_guest(cpu)) << c.what;
    EXPECT_EQ(!cpu.msrs_read.empty(), c.msr_read) << c.what;
  }
}

struct Recording final : csv_firmware::CsvFirmware {
  uint64_t pa = 0, len = 0;
  int64_t attestation_request(uint64_t p, uint64_t l) override {
    pa = p;
    len = l;
    return 0;
  }
  const char* name() const override { return "recording"; }
};

TEST(CsvFirmware, DefaultAnswersMinusOneAndInstallReplacesIt) {
  EXPECT_EQ(csv_firmware::firmware().attestation_request(0x1000, 4096), -1);
  Recording rec;
  csv_firmware::install_firmware(&rec);
  EXPECT_EQ(csv_firmware::firmware().attestation_request(0x2000, 112), 0);
  EXPECT_EQ(rec.pa, 0x2000u);
  EXPECT_EQ(rec.len, 112u);
  // The layer keeps a pointer to rec, a local, so it must be removed before the test returns.
  csv_firmware::install_firmware(nullptr);
  EXPECT_STREQ(csv_firmware::firmware().name(), "none");
}

}  // namespace
