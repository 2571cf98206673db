// The expander on arbitrary bytes: it must never read past its input nor
// write past its capacity (exact-size heap buffers let the sanitizer see it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "foundation/record_pack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the capacity, up to 64 KB.
  const size_t cap = data[0] | size_t{data[1]} << 8;
  const std::vector<uint8_t> in(data + 2, data + size);
  std::vector<uint8_t> out(cap);
  unsigned len = 0;
  int err = -1;
  const int ok = DecompBuff(in.data(), static_cast<unsigned>(in.size()), out.data(),
                            static_cast<unsigned>(cap), &len, &err);
  // 9: no input bytes at all (a null buffer).
  if (len > cap || (ok != 0) != (err == 0) || err < 0 || (err > 4 && err != 9)) std::abort();
  return 0;
}
