#include "foundation/record_pack.h"

#include <algorithm>
#include <cstring>

#include "foundation/crc32.h"
#include "foundation/encrypt.h"

namespace {

using kvw::kRecHeaderSize;

constexpr uint32_t kMaxCompLen = 0xFFFF;
// Scramble byte: marker 1 in bits 0-2, mode in bits 3-7.
constexpr uint8_t kScrambleMarker = 1;
constexpr uint8_t kScrambledMode2 = kScrambleMarker | (2 << 3);
// An expansion that ran out of input is kept when it got this far.
constexpr size_t kMinAbortedPrefix = 300;

RecBuffHdr_t ReadHeader(const unsigned char* p) {
  RecBuffHdr_t h;
  std::memcpy(&h, p, sizeof h);
  return h;
}

uint32_t DataLen(const RecBuffHdr_t& h) { return uint32_t{h.dataLenHigh} << 16 | h.dataLenLow; }

template <typename T>
void Store(T* out, T value) {
  if (out != nullptr) *out = value;
}

bool Fail(int* outErr, int code) {
  Store(outErr, code);
  return false;
}

}  // namespace

int32_t KVW_FLAT_GetDataLenFromHeader(const void* header) {
  if (header == nullptr) return 0;
  return static_cast<int32_t>(DataLen(ReadHeader(static_cast<const unsigned char*>(header))));
}

int KVW_FLAT_SetDataLenInHeader(void* header, int32_t length) {
  if (header == nullptr) return 0;
  auto* p = static_cast<unsigned char*>(header);
  const auto v = static_cast<uint32_t>(length);
  const auto low = static_cast<uint16_t>(v);
  std::memcpy(p + offsetof(RecBuffHdr_t, dataLenLow), &low, 2);
  p[offsetof(RecBuffHdr_t, dataLenHigh)] = static_cast<uint8_t>(v >> 16);
  return 1;
}

int CompBuff(const unsigned char* src, unsigned int srcLen, unsigned char* dst, unsigned int dstCap,
             unsigned int* outLen) {
  if (src == nullptr || dst == nullptr) return 0;
  const size_t n = kvw::dcl::Compress(src, srcLen, dst, dstCap);
  if (n == kvw::dcl::kNoMemory) return 0;
  Store(outLen, static_cast<unsigned int>(std::min<size_t>(n, dstCap)));
  return 1;
}

int DecompBuff(const unsigned char* src, unsigned int srcLen, unsigned char* dst,
               unsigned int dstCap, unsigned int* outLen, int* outErr) {
  if (src == nullptr || dst == nullptr) {
    Store(outLen, 0u);
    Store(outErr, kvw::kPackNoBuffer);
    return 0;
  }
  const kvw::dcl::ExpandResult r = kvw::dcl::Expand(src, srcLen, dst, dstCap);
  Store(outLen, static_cast<unsigned int>(r.written));
  Store(outErr, r.code);
  return r.code == kvw::dcl::kOk ? 1 : 0;
}

bool PackRecBuff(const unsigned char* src, unsigned char* dst, unsigned int dstCap,
                 unsigned int* outLen, bool scramble, int* outErr) {
  if (dst == nullptr || src == nullptr) return Fail(outErr, 0);
  if (dstCap < kRecHeaderSize) return Fail(outErr, kvw::kPackNoRoom);
  RecBuffHdr_t h = ReadHeader(src);
  const uint32_t len = DataLen(h);
  const unsigned char* payload = src + kRecHeaderSize;
  h.crc = kvw::Crc32(payload, len);

  const size_t room = dstCap - kRecHeaderSize;
  const size_t c = kvw::dcl::Compress(payload, len, dst + kRecHeaderSize, room);
  if (c == kvw::dcl::kNoMemory) return Fail(outErr, 0);
  // A cut stream, or one whose length the header cannot hold, could never be
  // unpacked again: refuse it rather than let it be stored.
  if (c > room) return Fail(outErr, kvw::kPackNoRoom);
  if (c > kMaxCompLen) return Fail(outErr, kvw::kPackTooLong);
  h.compLen = static_cast<uint16_t>(c);
  h.compressed = 1;

  int code = kvw::kScrambleOk;
  if (scramble && g_pCEncrypt != nullptr) {
    h.scramble = kScrambledMode2;
    code = g_pCEncrypt->Apply(dst + kRecHeaderSize, static_cast<unsigned int>(c), 2);
  } else {
    // A marker left over from the buffer's previous life would have the
    // reader descramble a payload that is plain.
    h.scramble = 0;
  }
  std::memcpy(dst, &h, sizeof h);
  Store(outLen, static_cast<unsigned int>(c + kRecHeaderSize));
  Store(outErr, code);
  return code == kvw::kScrambleOk;
}

bool UnpackRecBuff(unsigned char* src, unsigned int srcLen, unsigned char* dst, unsigned int dstCap,
                   unsigned int* outLen, int* outErr) {
  Store(outLen, 0u);
  if (dst == nullptr || dstCap < kRecHeaderSize || src == nullptr || srcLen < kRecHeaderSize) {
    return Fail(outErr, kvw::kPackNoBuffer);
  }
  const RecBuffHdr_t h = ReadHeader(src);
  const uint32_t len = DataLen(h);
  std::memcpy(dst, src, kRecHeaderSize);
  unsigned char* payload = src + kRecHeaderSize;
  const uint32_t avail = srcLen - kRecHeaderSize;
  const bool compressed = h.compressed != 0;
  const uint32_t p = std::min<uint32_t>(compressed ? h.compLen : len, avail);

  // 9 until something is descrambled.
  int code = kvw::kPackNoBuffer;
  const unsigned mode = h.scramble >> 3;
  if (g_pCEncrypt != nullptr && (h.scramble & 7) == kScrambleMarker && (mode == 1 || mode == 2)) {
    code = g_pCEncrypt->Apply(payload, p, static_cast<int>(mode));
    // Cleared only once undone: a payload still scrambled keeps its marker.
    if (code == kvw::kScrambleOk) src[offsetof(RecBuffHdr_t, scramble)] = 0;
  }

  size_t total;
  if ((compressed && code == kvw::kScrambleOk) || code == kvw::kPackNoBuffer) {
    // A source whose flag was cleared by an earlier unpack still holds its
    // stream: give the expander all of it (the stream ends itself).
    const uint32_t streamLen = compressed ? p : avail;
    const kvw::dcl::ExpandResult r =
        kvw::dcl::Expand(payload, streamLen, dst + kRecHeaderSize, dstCap - kRecHeaderSize);
    if (r.code == kvw::dcl::kOk) {
      src[offsetof(RecBuffHdr_t, compressed)] = 0;
      total = r.written + kRecHeaderSize;
    } else if (r.code == kvw::dcl::kBadData && len == 0) {
      // The empty record: its 4-byte stream reads as bad data.
      src[offsetof(RecBuffHdr_t, compressed)] = 0;
      total = kRecHeaderSize;
    } else if (r.code == kvw::dcl::kAborted && r.written >= kMinAbortedPrefix) {
      size_t n = std::min<size_t>(r.written, len) + kRecHeaderSize;
      if (n >= dstCap - 2) n = dstCap - 2;
      dst[n] = 0;
      Store(outLen, static_cast<unsigned int>(n));
      Store(outErr, 0);
      return true;
    } else {
      return Fail(outErr, r.code);
    }
    code = kvw::kScrambleOk;
  } else if (!compressed) {
    total = std::min<size_t>({size_t{len} + kRecHeaderSize, srcLen, dstCap});
    std::memcpy(dst, src, total);
  } else {
    return Fail(outErr, code);
  }

  Store(outLen, static_cast<unsigned int>(total));
  if (kvw::Crc32(dst + kRecHeaderSize, total - kRecHeaderSize) != h.crc) {
    return Fail(outErr, kvw::kPackBadCrc);
  }
  Store(outErr, code);
  return true;
}
