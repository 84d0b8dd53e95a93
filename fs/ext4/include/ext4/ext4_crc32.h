// Checksums of ext4 metadata.
#pragma once

#include <cstdint>

// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), continuing from `crc`, without
// the final inversion. Metadata checksums start from 0xFFFFFFFF.
uint32_t ext4_crc32c(uint32_t crc, const void* buf, uint32_t size);

// CRC-16 with the reflected polynomial 0xA001 (the CRC-16/ARC table), continuing from
// `crc`, without inversion; group descriptors under gdt_csum start from 0xFFFF.
uint16_t ext4_bg_crc16(uint16_t crc, const void* buf, uint32_t size);
