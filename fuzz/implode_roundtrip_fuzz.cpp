// The compressor on arbitrary bytes: the stream stays within the worst case,
// expands back to the input, and a cut destination holds its exact prefix.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/implode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvw::dcl;
  const std::vector<uint8_t> in(data, data + size);
  std::vector<uint8_t> full(MaxCompressedSize(size));
  const size_t n = Compress(in.data(), size, full.data(), full.size());
  if (n > full.size()) std::abort();
  std::vector<uint8_t> back(size);
  const ExpandResult r = Expand(full.data(), n, back.data(), back.size());
  if (r.written != size || back != in) std::abort();
  if (size > 0 && r.code != kOk) std::abort();

  const size_t cap = n / 2;
  std::vector<uint8_t> cut(cap);
  if (Compress(in.data(), size, cut.data(), cap) != n) std::abort();
  if (cap > 0 && std::memcmp(cut.data(), full.data(), cap) != 0) std::abort();
  return 0;
}
