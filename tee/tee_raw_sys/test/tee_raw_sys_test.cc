// Record layouts at the user boundary and the debug forms of the records.
#include <cstddef>
#include <string>

#include "gtest/gtest.h"
#include "lib/fmt.h"
#include "tee_raw_sys/tee_api_types.h"
#include "tee_raw_sys/tee_error.h"
#include "tee_raw_sys/utee_types.h"

namespace tee_raw_sys {
namespace {

// Formats v through {:?} and copies the result by pointer and length into a std::string, which
// gtest can compare with a literal and print when they differ.
template <class T>
std::string debug(const T& v) {
  lib::String s = lib::format("{:?}", v);
  return std::string(s.as_str().data(), s.as_str().size());
}

// Padding counts in these sizes: utee_attribute is 8 + 8 + 4 bytes plus 4 of explicit padding, 24
// in all, and utee_object_info is seven 32-bit fields, 28 bytes.
TEST(TeeRecords, SizesAndOffsets) {
  EXPECT_EQ(sizeof(TEE_UUID), 16u);
  EXPECT_EQ(sizeof(TEE_Identity), 20u);
  EXPECT_EQ(sizeof(TeeTime), 8u);
  EXPECT_EQ(sizeof(utee_params), 72u);
  EXPECT_EQ(sizeof(utee_attribute), 24u);
  EXPECT_EQ(sizeof(utee_object_info), 28u);
  EXPECT_EQ(offsetof(TEE_Identity, uuid), 4u);
  EXPECT_EQ(offsetof(utee_attribute, attribute_id), 16u);
  EXPECT_EQ(offsetof(utee_object_info, handle_flags), 24u);
}

TEST(TeeRecords, StatusCodesAreTheGlobalPlatformValues) {
  EXPECT_EQ(to_u32(TeeError::NotSupported), 0xFFFF000Au);
  EXPECT_EQ(to_u32(TeeError::BadParameters), 0xFFFF0006u);
  EXPECT_EQ(to_u32(TeeError::CorruptObject), 0xF0100001u);
  EXPECT_EQ(to_u32(TeeError::TimeNotSet), 0xFFFF5000u);
  // The enum's fixed uint32_t base keeps a status at 32 bits, so to_u32 loses nothing.
  static_assert(sizeof(TeeError) == 4);
}

TEST(TeeRecords, AttributeDebugFormsFollowBit29) {
  TEE_Attribute v{};
  // The top hex digit F is 1111 in binary, so bit 29 is set and the two values are printed.
  v.attributeID = 0xF0000441;
  v.content.value.a = 1;
  v.content.value.b = 0x20;
  EXPECT_EQ(debug(v),
            "TEE_Attribute{attributeID: 0xf0000441, content: value: a=0x00000001, b=0x00000020}");
  TEE_Attribute r{};
  // The top digit D is 1101, so bit 29 is clear and the same record prints as an address and a
  // length, with size 16 shown as 0x00000010.
  r.attributeID = 0xD0000130;
  r.content.memref.buffer = reinterpret_cast<void*>(0x1000);
  r.content.memref.size = 16;
  EXPECT_EQ(debug(r),
            "TEE_Attribute{attributeID: 0xd0000130, content: memref: 0x00001000, 0x00000010}");
  EXPECT_EQ(debug(utee_attribute{5, 6, 0xF0000441, 0}),
            "utee_attribute::VALUE {a: 0x00000005, b: 0x00000006, attribute_id: 0xf0000441}");
  EXPECT_EQ(debug(utee_attribute{0x7000, 6, 0xD0000130, 0}),
            "utee_attribute::REF {a: 0x00007000, b: 0x00000006, attribute_id: 0xd0000130}");
}

TEST(TeeRecords, ObjectInfoDebugForm) {
  // The initializers follow the declaration order of the fields. The dataSize of 0x123456789 needs
  // nine hex digits, one more than the padded width gives, and so shows that a 64-bit size is
  // printed whole.
  TEE_ObjectInfo i{1, 0xA0000010, 128, 256, 0xFFFFFFFF, 0x123456789, 2, 0};
  EXPECT_EQ(debug(i),
            "TEE_ObjectInfo{objectId: 0x00000001, objectType: 0xa0000010, objectSize: "
            "0x00000080, maxObjectSize: 0x00000100, objectUsage: 0xffffffff, dataSize: "
            "0x123456789, dataPosition: 0x00000002, handleFlags: 0x00000000}");
}

}  // namespace
}  // namespace tee_raw_sys
