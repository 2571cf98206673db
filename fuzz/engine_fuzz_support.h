// Shared by the engine's fuzz targets: a scratch folder on the in-memory file
// system, whole-file writes, an open through the service function, a reader
// of the fuzz input and a valid client database file to start from.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine_fixtures.h"
#include "engine/fast_trieve.h"
#include "engine/file_spec.h"
#include "engine/ftrv_service.h"
#include "fuzz/fuzz_env.h"
#include "platform/env.h"
#include "platform/path.h"

namespace kvw::engine::fuzzing {

// Files in memory, retry waits on the fake clock.
inline void UseMemoryFiles() { kvw::fuzz::MemoryFiles(); }

inline const std::string& ScratchDir() { return kvw::fuzz::ScratchFolder(); }

// Opens path through the service function into block; the engine object, or
// null when the block holds none.
inline CFastTrieve* OpenThroughService(const std::string& path, unsigned char* block,
                                       int16_t mode) {
  char name[1024] = {};
  std::memcpy(name, path.c_str(), path.size() < sizeof name - 1 ? path.size() : sizeof name - 1);
  unsigned char owner = 0;
  uint16_t length = 1;
  FtrvServiceFunction(0, block, &owner, &length, name, mode);
  return EngineOfPositionBlock(block);
}

inline void WriteWhole(const std::string& path, const std::vector<unsigned char>& bytes) {
  kvw::fuzz::WriteWholeFile(path, bytes.data(), bytes.size());
}

inline void Append(const std::string& path, const std::vector<unsigned char>& bytes) {
  platform::OpenOptions o;
  o.disposition = platform::Disposition::kOpenAlways;
  std::unique_ptr<platform::File> f;
  uint64_t size = 0;
  if (!platform::GetEnv()->OpenFile(path, o, &f).ok() || !f->Size(&size).ok()) return;
  if (!bytes.empty()) f->WriteAt(size, bytes.data(), bytes.size());
}

class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  bool empty() const { return n_ == 0; }
  size_t size() const { return n_; }
  uint8_t Byte() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  uint16_t U16() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
  uint32_t U32() { return static_cast<uint32_t>(U16()) | static_cast<uint32_t>(U16()) << 16; }
  std::vector<unsigned char> Bytes(size_t count) {
    if (count > n_) count = n_;
    std::vector<unsigned char> out(p_, p_ + count);
    p_ += count;
    n_ -= count;
    return out;
  }

 private:
  const uint8_t* p_;
  size_t n_;
};

// A client database file with records in slots 1..records.
inline std::vector<unsigned char> ClientFile(int records) {
  std::vector<unsigned char> create = fixtures::ClientCreateBuffer();
  FastTrieveFileSpec spec;
  BuildFastTrieveFileSpecFromLegacyBtrieveCreateBuffer(create.data(),
                                                       static_cast<unsigned>(create.size()), &spec);
  std::vector<unsigned char> bytes(sizeof spec);
  std::memcpy(bytes.data(), &spec, sizeof spec);
  for (int i = 1; i <= records; ++i) {
    fixtures::Client c;
    c.clientId = 1000 + i * 3;
    c.name = std::string(1, static_cast<char>('A' + i % 26)) + "name";
    c.fileId = 1000 + (i / 2) * 6;
    c.sin = i % 5;
    c.seq = static_cast<uint32_t>(i);
    std::vector<unsigned char> r = fixtures::ClientRecord(c);
    bytes.insert(bytes.end(), r.begin(), r.end());
  }
  return bytes;
}

}  // namespace kvw::engine::fuzzing
