// Debian's libstorm as an independent implementation of the implode format, for
// tests and benchmarks only (KVW_HAVE_STORM, native build). Its two entry
// points carry the format's classic names and callback interface.
#pragma once

#if defined(KVW_HAVE_STORM)

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
unsigned implode(unsigned (*read)(char* buf, unsigned* size, void* param),
                 void (*write)(char* buf, unsigned* size, void* param), char* work, void* param,
                 unsigned* type, unsigned* dsize);
unsigned explode(unsigned (*read)(char* buf, unsigned* size, void* param),
                 void (*write)(char* buf, unsigned* size, void* param), char* work, void* param);
}

namespace kvw::testing {

struct StormIo {
  const uint8_t* in;
  size_t inLen;
  size_t inPos;
  std::vector<uint8_t>* out;
  size_t cap;
};

inline unsigned StormRead(char* buf, unsigned* size, void* param) {
  auto* io = static_cast<StormIo*>(param);
  const size_t n = std::min<size_t>(*size, io->inLen - io->inPos);
  if (n > 0) std::memcpy(buf, io->in + io->inPos, n);
  io->inPos += n;
  return static_cast<unsigned>(n);
}

inline void StormWrite(char* buf, unsigned* size, void* param) {
  auto* io = static_cast<StormIo*>(param);
  const size_t n = std::min<size_t>(*size, io->cap - io->out->size());
  io->out->insert(io->out->end(), buf, buf + n);
}

constexpr size_t kStormWorkSize = 36312;

// The reference's stream for n bytes: type 0 binary, 1 ascii; dsize 1024..4096.
inline std::vector<uint8_t> StormImplode(const uint8_t* data, size_t n, unsigned type,
                                         unsigned dsize) {
  std::vector<char> work(kStormWorkSize);
  std::vector<uint8_t> out;
  out.reserve(n + n / 8 + 16);
  StormIo io{data, n, 0, &out, SIZE_MAX};
  implode(StormRead, StormWrite, work.data(), &io, &type, &dsize);
  return out;
}

struct StormExpanded {
  unsigned code;
  std::vector<uint8_t> bytes;
};

inline StormExpanded StormExplode(const uint8_t* stream, size_t n, size_t cap) {
  std::vector<char> work(kStormWorkSize);
  StormExpanded r{0, {}};
  StormIo io{stream, n, 0, &r.bytes, cap};
  r.code = explode(StormRead, StormWrite, work.data(), &io);
  return r;
}

}  // namespace kvw::testing

#endif  // KVW_HAVE_STORM
