// The record scrambler: XORs record payloads with the key the calling
// application supplies. XOR is its own inverse, so Apply both scrambles and
// descrambles. One process-wide instance, g_pCEncrypt, keyed by the flat API;
// while it is null nothing is scrambled or descrambled.
#pragma once

#include <cstdint>

#include "foundation/export.h"

class KVW_API Encrypt {
 public:
  Encrypt() = default;
  ~Encrypt();
  Encrypt(const Encrypt&) = delete;
  Encrypt& operator=(const Encrypt&) = delete;

  // Replaces the key with a copy of length bytes. False, leaving no key, when
  // the copy cannot be made or the key has no bytes (no chunk of a payload
  // could advance over an empty key).
  bool SetKey(const unsigned char* key, unsigned int length);
  // Scrambles length bytes in place. Mode 2 runs the key along the buffer;
  // any other mode (1) restarts it at the start for every key-length chunk,
  // so only the first key-length bytes ever change. 0, or 71 when there is no
  // key or its bytes no longer match their checksum.
  int Apply(unsigned char* buffer, unsigned int length, int mode);
  // Frees the key copy.
  void ReleaseKey();

  // 1 + the sum of the key bytes as signed values (never 0 once keyed).
  int32_t Checksum() const { return checksum_; }

 private:
  unsigned char* key_ = nullptr;
  int32_t checksum_ = 0;
  uint32_t keyLength_ = 0;
};

// The process-wide scrambler (null when records are kept unscrambled).
extern KVW_API Encrypt* g_pCEncrypt;

namespace kvw {

// Result codes of Encrypt::Apply, shared by the packing functions.
constexpr int kScrambleOk = 0;
constexpr int kScrambleKeyCheck = 71;  // no key, or its bytes no longer match the checksum
constexpr int kScrambleNoMemory = 99;  // kept for callers; Apply needs no scratch memory

// The key checksum of the given bytes.
int32_t KeyChecksum(const unsigned char* key, uint32_t length);

}  // namespace kvw
