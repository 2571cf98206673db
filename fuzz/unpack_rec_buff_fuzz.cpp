// Unpacking arbitrary bytes as a packed record buffer, with and without a
// scrambler key: never out of the source or the destination, and a success
// always delivers at least the header within the capacity.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "foundation/encrypt.h"
#include "foundation/record_pack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // Byte 0: bit 0 installs a keyed scrambler; bytes 1-2 choose the capacity.
  const bool keyed = (data[0] & 1) != 0;
  const size_t cap = data[1] | size_t{data[2]} << 8;
  std::vector<uint8_t> src(data + 3, data + size);
  std::vector<uint8_t> dst(cap);
  Encrypt e;
  static const unsigned char kKey[] = {0x3C, 0xA5, 0x01, 0x7E, 0xF0, 0x42, 0x99};
  if (keyed) {
    e.SetKey(kKey, sizeof kKey);
    g_pCEncrypt = &e;
  }
  unsigned len = 0;
  int err = -1;
  const bool ok = UnpackRecBuff(src.data(), static_cast<unsigned>(src.size()), dst.data(),
                                static_cast<unsigned>(cap), &len, &err);
  g_pCEncrypt = nullptr;
  if (len > cap) std::abort();
  if (ok && len < 18) std::abort();
  return 0;
}
