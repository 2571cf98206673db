// Packed record buffers: every record kept in a family file section or a
// summary file is an 18-byte header followed by its payload, compressed as an
// implode stream (binary literals, 4,096-byte window), optionally scrambled
// with g_pCEncrypt, and guarded by the CRC-32 of the uncompressed payload.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "foundation/export.h"
#include "kvwflat/kvwflat.h"
#include "foundation/implode.h"

// The header of every plain and every packed record buffer (little-endian).
// The record id and plan id belong to member records; packing carries them,
// and the bytes at 9..11, through unchanged. The struct is packed: copy it
// out of a buffer with memcpy and read its fields by value; a reference or
// pointer to a field may be misaligned.
#pragma pack(push, 1)
struct RecBuffHdr_t {
  int16_t recId;        // 0: member records only
  uint16_t dataLenLow;  // 2: uncompressed payload length, bits 0-15
  uint16_t compLen;     // 4: compressed payload length
  uint8_t compressed;   // 6: 1 = the payload is an implode stream
  uint8_t dataLenHigh;  // 7: uncompressed payload length, bits 16-23
  uint8_t scramble;     // 8: bits 0-2 = 1 marks a scrambled payload, bits 3-7 its mode
  uint8_t reserved[3];  // 9..11
  int16_t planId;       // 12: member records only
  uint32_t crc;         // 14: CRC-32 of the uncompressed payload
};
#pragma pack(pop)
static_assert(sizeof(RecBuffHdr_t) == 18);
static_assert(offsetof(RecBuffHdr_t, recId) == 0);
static_assert(offsetof(RecBuffHdr_t, dataLenLow) == 2);
static_assert(offsetof(RecBuffHdr_t, compLen) == 4);
static_assert(offsetof(RecBuffHdr_t, compressed) == 6);
static_assert(offsetof(RecBuffHdr_t, dataLenHigh) == 7);
static_assert(offsetof(RecBuffHdr_t, scramble) == 8);
static_assert(offsetof(RecBuffHdr_t, reserved) == 9);
static_assert(offsetof(RecBuffHdr_t, planId) == 12);
static_assert(offsetof(RecBuffHdr_t, crc) == 14);
static_assert(std::endian::native == std::endian::little, "the header is stored as laid out");

// The 24-bit uncompressed payload length of a record header (0 for null).
KVW_C_API int32_t KVW_FLAT_GetDataLenFromHeader(const void* header);
// Stores bits 0-15 of length at offset 2 and bits 16-23 at offset 7; 1 (0 for null).
KVW_C_API int KVW_FLAT_SetDataLenInHeader(void* header, int32_t length);

// Compresses srcLen bytes into dst, writing at most dstCap bytes: a stream that
// does not fit is cut at dstCap without an error, so a caller that must keep
// the whole stream sizes dst with kvw::MaxCompressedLen or compares *outLen
// with dstCap. 1, or 0 when src or dst is null (outLen untouched) or no work
// area can be had.
KVW_C_API int CompBuff(const unsigned char* src, unsigned int srcLen, unsigned char* dst,
                       unsigned int dstCap, unsigned int* outLen);

// Expands an implode stream into dst (capacity dstCap; output past it is
// dropped). *outErr: 0, 1 invalid window, 2 invalid literal mode, 3 bad data,
// 4 input ended early, 9 src or dst null. True exactly when the code is 0.
KVW_C_API int DecompBuff(const unsigned char* src, unsigned int srcLen, unsigned char* dst,
                         unsigned int dstCap, unsigned int* outLen, int* outErr);

// Packs the plain record buffer src (header + the header's data length of
// payload) into dst: CRC, compression, and scrambling in mode 2 when asked
// and g_pCEncrypt exists. *outLen = 18 + compressed length. False when dst or
// src is null or the compressor has no memory (code 0), when the packed
// buffer does not fit dstCap (kvw::kPackNoRoom: size dst with
// kvw::MaxPackedLen), when the compressed payload exceeds the 16-bit length
// field (kvw::kPackTooLong), or with the scrambler's code.
extern "C" bool PackRecBuff(const unsigned char* src, unsigned char* dst, unsigned int dstCap,
                            unsigned int* outLen, bool scramble, int* outErr);

// Unpacks the packed buffer src (srcLen bytes) into dst (capacity dstCap):
// descrambles in place in src, expands, checks the CRC. *outLen = 18 + payload.
// The source's scramble byte and compressed flag are cleared as they are
// undone, so the same source unpacks the same way again. *outErr: 0, 9 (no
// usable buffer: null, or shorter than a header), 10 (CRC mismatch), an
// expander code 1-4, or a scrambler code. A stream cut short after at least
// 300 expanded bytes comes back as a zero-terminated prefix with code 0 and no
// CRC check: that is for callers that salvage what they can (the in-place
// unpacking of the control interface). A caller that takes the result as the
// record must see that it is whole: the family record and the member records
// (kvw::codec::UnpackWhole) refuse such a prefix as damaged.
extern "C" bool UnpackRecBuff(unsigned char* src, unsigned int srcLen, unsigned char* dst,
                              unsigned int dstCap, unsigned int* outLen, int* outErr);

namespace kvw {

constexpr unsigned kRecHeaderSize = sizeof(RecBuffHdr_t);

// Codes of the packing functions beside the expander's (1-4) and the
// scrambler's (71, 99). 12 is left out: it is a family file code.
constexpr int kPackNoBuffer = 9;
constexpr int kPackBadCrc = 10;
constexpr int kPackNoRoom = 11;   // the packed buffer is larger than the destination
constexpr int kPackTooLong = 13;  // the compressed payload is over 65,535 bytes

// The largest stream CompBuff can make from n bytes.
constexpr uint64_t MaxCompressedLen(uint64_t n) { return dcl::MaxCompressedSize(n); }
// The largest packed buffer PackRecBuff can make from a payload of dataLen bytes.
constexpr uint64_t MaxPackedLen(uint64_t dataLen) {
  return kRecHeaderSize + MaxCompressedLen(dataLen);
}

}  // namespace kvw
