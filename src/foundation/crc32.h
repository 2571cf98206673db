// CRC-32 with the zip polynomial (reflected 0xEDB88320), as stored in every
// record header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvw {

// Runs the register over n bytes without pre- or post-conditioning: the zip
// checksum of a buffer is ~Crc32Update(0xFFFFFFFF, data, n), and a checksum
// can be carried over several pieces by feeding the register back in.
uint32_t Crc32Update(uint32_t reg, const void* data, size_t n);

// The zip checksum of one buffer (0 for no bytes).
inline uint32_t Crc32(const void* data, size_t n) { return ~Crc32Update(0xFFFFFFFFu, data, n); }

}  // namespace kvw
