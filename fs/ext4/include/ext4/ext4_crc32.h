// Checksums of ext4 metadata.
#pragma once

#include <cstdint>

// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), continuing from `crc`, without
// the final inversion. Metadata checksums start from 0xFFFFFFFF.
uint32_t ext4_crc32c(uint32_t crc, const void* buf, uint32_t size);

// What XOR-ing `diff` (len bytes) into a message at `tail` bytes before its end does to the
// message's CRC-32C (the CRC is linear in the message): the new CRC is the old one XOR this.
// Costs about len byte steps plus one matrix step per set bit of `tail`.
uint32_t ext4_crc32c_delta(const uint8_t* diff, uint32_t len, uint32_t tail);

// CRC-16 with the reflected polynomial 0xA001 (the CRC-16/ARC table), continuing from
// `crc`, without inversion; group descriptors under gdt_csum start from 0xFFFF.
uint16_t ext4_bg_crc16(uint16_t crc, const void* buf, uint32_t size);
