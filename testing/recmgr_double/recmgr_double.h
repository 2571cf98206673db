// Test helpers around record-manager files: pointing the call layer at the
// stand-in record manager, and building Create buffers.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "recmgr/record_manager.h"

namespace kvw::testing {

#ifdef KVW_RECMGR_DOUBLE
// Makes the external record manager the tests' stand-in (needs the
// kvw_recmgr_double_use target).
inline void UseRecordManagerDouble() { recmgr::SetRecordManagerLibrary(KVW_RECMGR_DOUBLE); }
#endif

struct KeyDef {
  uint16_t position;  // 1-based
  uint16_t length;
  uint16_t flags;  // 1 duplicates, 2 modifiable, 4 binary, 8 null key, 32 collating table
};

// A Create buffer: record length, page size 1024, the keys, the 1-based
// sequence key, and (when given) the marker, a name and a 256-byte collating table.
inline std::vector<uint8_t> MakeCreateBuffer(uint16_t recordLength, const std::vector<KeyDef>& keys,
                                             uint16_t sequenceKey,
                                             const uint8_t* collate = nullptr) {
  std::vector<uint8_t> b(1616, 0);
  auto put16 = [&b](size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  put16(0, recordLength);
  put16(2, 1024);
  put16(4, static_cast<uint16_t>(keys.size()));
  put16(8, sequenceKey);
  for (size_t i = 0; i < keys.size(); ++i) {
    put16(16 + 16 * i, keys[i].position);
    put16(18 + 16 * i, keys[i].length);
    put16(20 + 16 * i, keys[i].flags);
  }
  size_t at = 16 + 16 * keys.size();
  if (collate != nullptr && at + 9 + 256 <= b.size()) {
    b[at] = 0xAC;
    std::memcpy(&b[at + 1], "UPPER  ", 8);
    std::memcpy(&b[at + 9], collate, 256);
  }
  return b;
}

}  // namespace kvw::testing
