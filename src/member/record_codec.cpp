#include "member/record_codec.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "foundation/crc32.h"
#include "foundation/implode.h"
#include "foundation/record_pack.h"
#include "member/mem_rec.h"

namespace kvw::codec {

uint32_t DataLength(const uint8_t* header) {
  return static_cast<uint32_t>(KVW_FLAT_GetDataLenFromHeader(header));
}

void SetDataLength(uint8_t* header, uint32_t length) {
  KVW_FLAT_SetDataLenInHeader(header, static_cast<int32_t>(length));
}

void PutMemberHeader(uint8_t* header, int recordId, int planId, uint32_t dataLength) {
  RecBuffHdr_t h{};
  h.recId = static_cast<int16_t>(recordId);
  h.planId = static_cast<int16_t>(planId);
  std::memcpy(header, &h, sizeof h);
  SetDataLength(header, dataLength);
}

bool PackForSection(const uint8_t* plain, unsigned plainLength, std::vector<uint8_t>* packed,
                    int* code) {
  *code = 0;
  const uint32_t data_len = DataLength(plain);
  // What could not be unpacked again is refused before anything is written.
  if (data_len > CMemRec::kMaxStoredLength || uint64_t{data_len} + kHeaderSize > plainLength) {
    *code = kMemRecErrTooLarge;
    return false;
  }
  const uint64_t capacity = MaxPackedLen(data_len);
  std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[capacity]);
  if (!out) {
    *code = 99;
    return false;
  }
  unsigned out_len = 0;
  int error = 0;
  if (!PackRecBuff(plain, out.get(), static_cast<unsigned>(capacity), &out_len, true, &error)) {
    // A payload that compresses past the 16-bit length field does not fit the
    // stored format.
    *code = error == kPackTooLong || error == kPackNoRoom ? kMemRecErrTooLarge : error;
    if (*code == 0) *code = 99;
    return false;
  }
  try {
    packed->assign(out.get(), out.get() + out_len);
  } catch (const std::bad_alloc&) {
    *code = 99;
    return false;
  }
  return true;
}

bool Unpack(uint8_t* packed, unsigned packedLength, uint8_t* plain, unsigned capacity,
            unsigned* plainLength, int* code) {
  return UnpackRecBuff(packed, packedLength, plain, capacity, plainLength, code);
}

bool UnpackWhole(uint8_t* packed, unsigned packedLength, uint8_t* plain, unsigned capacity,
                 unsigned* plainLength, int* code) {
  const bool was_compressed =
      packedLength >= kHeaderSize && packed[offsetof(RecBuffHdr_t, compressed)] != 0;
  if (!UnpackRecBuff(packed, packedLength, plain, capacity, plainLength, code)) return false;
  const uint64_t whole = uint64_t{DataLength(packed)} + kHeaderSize;
  // The payload must be as long as the header says, or the record taken from
  // it would be cut (or hold bytes that are not the record's).
  bool sound = *plainLength == whole;
  // A stream expanded to its end clears the source's flag and has its CRC
  // checked. Any other success may be the start of a stream that ended early,
  // handed out without that check: it passes only when its CRC agrees.
  if (sound && !(was_compressed && packed[offsetof(RecBuffHdr_t, compressed)] == 0)) {
    RecBuffHdr_t h;
    std::memcpy(&h, packed, sizeof h);
    sound = Crc32(plain + kHeaderSize, *plainLength - kHeaderSize) == h.crc;
  }
  if (!sound) {
    *code = *plainLength < whole ? dcl::kAborted : dcl::kBadData;
    *plainLength = 0;
    return false;
  }
  return true;
}

}  // namespace kvw::codec
