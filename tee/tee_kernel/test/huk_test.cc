// The key chain over a recording firmware: the sealing key from the report, the HUK and the
// subkeys against python3-cryptography's HKDF(SM3) and HMAC(SM3) (values below), the length
// rules, the echo check, and that every freed key buffer was wiped.
#include <cstring>
#include <string>
#include <vector>

#include "csv_firmware/csv_firmware.h"
#include "gtest/gtest.h"
#include "tee_kernel/huk_subkey.h"
#include "tee_kernel/hygon_csv.h"

// Host builds: kernel virtual addresses are the physical ones.
extern "C" size_t __HwMemory_v2p(size_t vaddr) { return vaddr; }

namespace tee_kernel {
namespace {

using namespace hygon_csv;

std::vector<uint8_t> unhex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < h.size(); i += 2)
    out.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
  return out;
}

// A firmware that answers with a report holding a fixed sealing key (0x20..0x3F) and, unless
// told otherwise, echoes the request.
struct RecordingFirmware final : csv_firmware::CsvFirmware {
  int calls = 0;
  int64_t answer = 0;
  bool corrupt_echo = false;
  bool corrupt_nonce = false;
  uint64_t last_len = 0;
  int64_t attestation_request(uint64_t pa, uint64_t len) override {
    ++calls;
    last_len = len;
    if (answer != 0) return answer;
    auto* page = reinterpret_cast<uint8_t*>(pa);
    csv_guest_user_data_attestation req;
    std::memcpy(&req, page, sizeof(req));
    std::memset(page, 0, len);
    auto* rep = reinterpret_cast<csv_attestation_report*>(page);
    std::memcpy(rep->tee_info.user_data, req.user_data, 64);
    std::memcpy(rep->tee_info.mnonce, req.mnonce, 16);
    if (corrupt_echo) rep->tee_info.user_data[10] ^= 1;
    if (corrupt_nonce) rep->tee_info.mnonce[15] ^= 0x80;
    for (int i = 0; i < 32; i++) rep->sealing_key[i] = uint8_t(0x20 + i);
    return 0;
  }
  const char* name() const override { return "recording"; }
};

RecordingFirmware FW;
std::vector<std::vector<uint8_t>> FREED;

class KeyChain : public ::testing::Test {
 protected:
  void SetUp() override {
    FW = RecordingFirmware{};
    FREED.clear();
    csv_firmware::install_firmware(&FW);
    testing::on_wiped_free = [](const void* p, size_t len) {
      FREED.emplace_back(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + len);
    };
  }
  void TearDown() override {
    csv_firmware::install_firmware(nullptr);
    testing::on_wiped_free = nullptr;
  }
};

TEST_F(KeyChain, SealingKeyFromTheReport) {
  auto k = get_sealing_key();
  ASSERT_TRUE(k.is_ok());
  ASSERT_EQ(k->len(), 32u);
  EXPECT_EQ(k->data()[0], 0x20);
  EXPECT_EQ(k->data()[31], 0x3F);
  EXPECT_EQ(FW.last_len, 4096u);
  // The 4096-byte page was wiped before it went back to the heap.
  ASSERT_EQ(FREED.size(), 1u);
  EXPECT_EQ(FREED[0], std::vector<uint8_t>(4096, 0));
}

TEST_F(KeyChain, HukAndSubkeysMatchTheReference) {
  TeeHwUniqueKey huk;
  ASSERT_TRUE(tee_otp_get_hw_unique_key(huk).is_ok());
  EXPECT_EQ(std::vector<uint8_t>(huk.data, huk.data + 16),
            unhex("b54ab9f271b586fe72fd8422fe201c0e"));

  const char* want[5] = {
      "545e7444a848a6abbd12538b5fc3dcf05151983499c4419e4933dd128f3e1c42",
      "c97e0af03529e60aa1c6094260fcb11ae5be9481be21ec6f9cf7636226627051",
      "09a086bda73ea9440940e2ca9678cc0a092426c8bd8989fb06b66252ac568682",
      "836a4244453a395023101aa15b45cd599b1838769138e83f3024414afadaeb32",
      "57b59802926a9e02a7162eae34fefff0c4974bda4d99a2a56999ca088b648d66",
  };
  for (uint32_t u = 0; u < 5; u++) {
    uint8_t sub[32] = {};
    ASSERT_TRUE(
        huk_subkey_derive(HukSubkeyUsage(u), lib::None, lib::Slice<uint8_t>(sub, 32)).is_ok());
    EXPECT_EQ(std::vector<uint8_t>(sub, sub + 32), unhex(want[u])) << u;
  }
  const uint8_t cd[] = "test_const_data";
  uint8_t sub[32] = {};
  ASSERT_TRUE(huk_subkey_derive(HukSubkeyUsage::Ssk, lib::Slice<const uint8_t>(cd, 15),
                                lib::Slice<uint8_t>(sub, 32))
                  .is_ok());
  EXPECT_EQ(std::vector<uint8_t>(sub, sub + 32),
            unhex("fa619b691907f369dbfdd61b442ec24864250920aeaa81d08e6ab24dd7ccc89c"));
  // Empty constant data is the same as none.
  uint8_t none[32], empty[32];
  ASSERT_TRUE(
      huk_subkey_derive(HukSubkeyUsage::Ssk, lib::None, lib::Slice<uint8_t>(none, 32)).is_ok());
  ASSERT_TRUE(huk_subkey_derive(HukSubkeyUsage::Ssk, lib::Slice<const uint8_t>(cd, 0),
                                lib::Slice<uint8_t>(empty, 32))
                  .is_ok());
  EXPECT_EQ(0, std::memcmp(none, empty, 32));
  // Every freed key buffer (report pages, sealing keys) read back zero.
  EXPECT_FALSE(FREED.empty());
  for (const auto& b : FREED) EXPECT_EQ(b, std::vector<uint8_t>(b.size(), 0));
}

TEST_F(KeyChain, SubkeyLengthRules) {
  uint8_t big[33], small[16];
  EXPECT_EQ(
      huk_subkey_derive(HukSubkeyUsage::Ssk, lib::None, lib::Slice<uint8_t>(big, 33)).unwrap_err(),
      TeeError::BadParameters);
  EXPECT_EQ(FW.calls, 0);
  EXPECT_EQ(huk_subkey_derive(HukSubkeyUsage::Ssk, lib::None, lib::Slice<uint8_t>(small, 16))
                .unwrap_err(),
            TeeError::BadParameters);
  EXPECT_EQ(FW.calls, 1);
}

TEST_F(KeyChain, RefusedOrForeignReportsGiveNoKey) {
  FW.answer = -1;
  EXPECT_EQ(get_sealing_key().unwrap_err(), TeeError::BadState);
  uint8_t sub[32];
  EXPECT_EQ(
      huk_subkey_derive(HukSubkeyUsage::Ssk, lib::None, lib::Slice<uint8_t>(sub, 32)).unwrap_err(),
      TeeError::BadState);
  FW.answer = 0;
  FW.corrupt_echo = true;
  EXPECT_EQ(get_sealing_key().unwrap_err(), TeeError::BadState);
  FW.corrupt_echo = false;
  FW.corrupt_nonce = true;
  EXPECT_EQ(get_sealing_key().unwrap_err(), TeeError::BadState);
  // No firmware at all (a plain virtual machine).
  csv_firmware::install_firmware(nullptr);
  EXPECT_EQ(get_sealing_key().unwrap_err(), TeeError::BadState);
}

TEST_F(KeyChain, RequestsAreFreshAndDigested) {
  auto a = construct_user_data();
  auto b = construct_user_data();
  ASSERT_TRUE(a.is_ok() && b.is_ok());
  EXPECT_NE(0, std::memcmp(a->user_data, b->user_data, 64));
  EXPECT_NE(0, std::memcmp(a->mnonce, b->mnonce, 16));
  EXPECT_NE(0, std::memcmp(a->hash, b->hash, 32));
}

}  // namespace
}  // namespace tee_kernel
