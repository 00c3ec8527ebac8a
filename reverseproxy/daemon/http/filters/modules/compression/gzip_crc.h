// The CRC-32 of RFC 1952 members (zlib's crc32 values): with carry-less multiplication where
// the processor has it (about three times zlib's table-driven speed), else zlib's.
#pragma once

#include <cstddef>
#include <cstdint>

// The running CRC of the bytes before, continued over length bytes (0 to start).
uint32_t gzip_crc32(uint32_t crc, const unsigned char* data, size_t length);
