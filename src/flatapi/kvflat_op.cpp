/*
 * Dispatches on an operation number that alone decides what the two untyped pointers mean, so a
 * wrong pairing of number and pointer is not detected here. Mode and feature settings go into the
 * shared context and stay there until a later call changes them. The UUID text lives in a static
 * buffer of this file, which FlatOpUuidText exposes directly. Packing builds its result aside and
 * copies it back only once it is known to fit.
 */
#include "flatapi/kvflat_op.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "family/watched_sections.h"
#include "foundation/context.h"
#include "foundation/encrypt.h"
#include "foundation/record_pack.h"
#include "member/fam_mem.h"
#include "member/mem_rec.h"
#include "member/mem_rec_para.h"
#include "member/record_codec.h"
#include "platform/env.h"

namespace {

// Shared by all callers: the next successful operation 9 overwrites the text behind a pointer
// obtained earlier.
char g_uuidText[38];

int PackInPlace(uint8_t* buffer, unsigned* inout) {
  if (buffer == nullptr || inout == nullptr) return 9;
  const unsigned plain_len = *inout;
  // The payload the header announces must lie inside the caller's buffer.
  if (kvw::codec::DataLength(buffer) > plain_len) {
    *inout = 0;
    return kvw::kPackNoBuffer;
  }
  // Packing into a separate vector keeps the caller's bytes intact on every failure; only the
  // length is zeroed.
  std::vector<uint8_t> packed;
  int error = 0;
  if (!kvw::codec::PackForSection(buffer, plain_len + 18, &packed, &error)) {
    *inout = 0;
    // Too large a record and too small a buffer give the caller the same code.
    return error == kMemRecErrTooLarge ? kvw::kPackNoRoom : error;
  }
  // A packed form longer than the caller's room would be cut, and a cut
  // record cannot be unpacked again.
  if (packed.size() > uint64_t{plain_len} + 18) {
    *inout = 0;
    return kvw::kPackNoRoom;
  }
  std::memcpy(buffer, packed.data(), packed.size());
  *inout = static_cast<unsigned>(packed.size());
  return 0;
}

}  // namespace

namespace kvw {

const char* FlatOpUuidText() { return g_uuidText; }

}  // namespace kvw

KVW_C_API intptr_t KVFlatOp(int operation, void* object, void* inout) {
  kvw::Context& ctx = kvw::Ctx();
  switch (operation) {
    case 1:
      ctx.user.rollOverFlag = 1;
      ctx.rollOverClientId = object != nullptr ? *static_cast<const int32_t*>(object) : 0;
      return 0;
    case 2:
      ctx.user.rollOverFlag = 0;
      return 0;
    case 3:
      if (object != nullptr) {
        *static_cast<int32_t*>(object) = g_pCEncrypt != nullptr ? g_pCEncrypt->Checksum() : 0;
      }
      return 0;
    case 4:
      return kvw::UnpackRecordInPlace(static_cast<uint8_t*>(object), static_cast<unsigned*>(inout));
    case 5: {
      if (object == nullptr) return 0;
      // Without a plan pointer the manager is made for plan 0.
      const int plan = inout != nullptr ? static_cast<int>(*static_cast<unsigned*>(inout)) : 0;
      // A failed allocation comes back as 0, just like a null member.
      return reinterpret_cast<intptr_t>(
          new (std::nothrow) CMemRecParaMgr(static_cast<CFamMemAllData*>(object), 7, plan));
    }
    case 6:
      delete static_cast<CMemRec*>(object);
      return 0;
    case 7:
      return PackInPlace(static_cast<uint8_t*>(object), static_cast<unsigned*>(inout));
    case 8:
      return kvw::CheckWatchedSections(static_cast<CKVFile*>(object),
                                       static_cast<const char*>(inout));
    case 9: {
      const std::string text = kvw::platform::GetEnv()->NewUuidText();
      // An empty result keeps the previous UUID.
      if (!text.empty()) {
        std::memset(g_uuidText, 0, sizeof g_uuidText);
        // At most 37 characters are copied, so the last byte stays zero and ends the text.
        std::memcpy(g_uuidText, text.data(), std::min<size_t>(text.size(), 37));
      }
      return 0;
    }
    case 10: {
      // v - 1 is a three-bit set: byte 6, byte 7, the third switch.
      const intptr_t v = reinterpret_cast<intptr_t>(object);
      // For v = 6 the bits are 5, binary 101: byte 6 and the third switch go on, byte 7 off.
      // Values outside 1..8 turn all three off.
      const int bits = v >= 1 && v <= 8 ? static_cast<int>(v - 1) : 0;
      ctx.user.featureByte6 = (bits & 1) != 0 ? 1 : 0;
      ctx.user.featureByte7 = (bits & 2) != 0 ? 1 : 0;
      ctx.thirdFeatureSwitch = (bits & 4) != 0;
      return 0;
    }
    default:
      return 0;
  }
}
