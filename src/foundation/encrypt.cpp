#include "foundation/encrypt.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

Encrypt* g_pCEncrypt = nullptr;

namespace kvw {

int32_t KeyChecksum(const unsigned char* key, uint32_t length) {
  uint32_t sum = 1;  // 32-bit arithmetic that wraps, as the stored checksums were taken
  for (uint32_t i = 0; i < length; ++i)
    sum += static_cast<uint32_t>(static_cast<signed char>(key[i]));
  // 0 would read as "no key".
  return sum == 0 ? 1 : static_cast<int32_t>(sum);
}

}  // namespace kvw

namespace {

void XorInto(unsigned char* dst, const unsigned char* key, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) dst[i] ^= key[i];
}

}  // namespace

Encrypt::~Encrypt() { ReleaseKey(); }

bool Encrypt::SetKey(const unsigned char* key, unsigned int length) {
  ReleaseKey();
  if (key == nullptr || length == 0) return false;
  key_ = static_cast<unsigned char*>(std::malloc(length));
  if (key_ == nullptr) return false;
  std::memcpy(key_, key, length);
  keyLength_ = length;
  checksum_ = kvw::KeyChecksum(key_, keyLength_);
  return true;
}

void Encrypt::ReleaseKey() {
  std::free(key_);
  key_ = nullptr;
  keyLength_ = 0;
  checksum_ = 0;
}

int Encrypt::Apply(unsigned char* buffer, unsigned int length, int mode) {
  // A stored checksum of 0 (no key) never matches.
  if (key_ == nullptr || kvw::KeyChecksum(key_, keyLength_) != checksum_) {
    return kvw::kScrambleKeyCheck;
  }
  if (length == 0) return kvw::kScrambleOk;
  if (mode == 2) {
    for (uint32_t p = 0; p < length; p += keyLength_) {
      XorInto(buffer + p, key_, std::min(keyLength_, length - p));
    }
    return kvw::kScrambleOk;
  }
  // Restarting key: every chunk XORs the payload's first bytes again, so byte
  // i changes once per chunk longer than i; only the parity of that count
  // shows in the result.
  const uint32_t full = length / keyLength_;
  const uint32_t rest = length % keyLength_;
  const uint32_t reach = std::min(keyLength_, length);
  for (uint32_t i = 0; i < reach; ++i) {
    if (((full + (i < rest ? 1 : 0)) & 1) != 0) buffer[i] ^= key_[i];
  }
  return kvw::kScrambleOk;
}
