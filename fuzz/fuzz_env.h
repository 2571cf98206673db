// The file system of the fuzz targets that store files: one in-memory Env per
// process, installed as the library's Env, with a scratch folder in it. Its
// sleeps take no time, so the library's retry waits cost nothing either.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/mem_env.h"

namespace kvw::fuzz {

inline platform::MemEnv& MemoryFiles() {
  static platform::MemEnv* env = [] {
    auto* e = new platform::MemEnv;  // used until the process ends
    platform::SetEnv(e);
    return e;
  }();
  return *env;
}

// A folder of the in-memory file system for this process's files.
inline const std::string& ScratchFolder() {
  static const std::string folder = [] {
    std::string path;
    if (!MemoryFiles().CreateTempDir("kvwfz", &path).ok()) std::abort();
    return path;
  }();
  return folder;
}

inline bool WriteWholeFile(const std::string& path, const uint8_t* data, size_t n) {
  platform::OpenOptions o;
  o.disposition = platform::Disposition::kCreateAlways;
  std::unique_ptr<platform::File> f;
  if (!MemoryFiles().OpenFile(path, o, &f).ok()) return false;
  return n == 0 || f->WriteAt(0, data, n).ok();
}

// The whole file, empty when it cannot be read.
inline std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  platform::OpenOptions o;
  o.access = platform::Access::kRead;
  std::unique_ptr<platform::File> f;
  std::vector<uint8_t> out;
  uint64_t size = 0;
  if (!MemoryFiles().OpenFile(path, o, &f).ok() || !f->Size(&size).ok()) return out;
  out.resize(static_cast<size_t>(size));
  if (size > 0 && !f->ReadExactAt(0, out.data(), out.size()).ok()) out.clear();
  return out;
}

// With KVW_FUZZ_SEEDS naming a folder, a target writes there, on the real
// file system, the seed inputs it makes from files the library wrote; they
// become its corpus (fuzz/corpus/<target>).
inline void WriteSeed(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::string folder;
  platform::Env* real = platform::Env::Default();
  if (!real->GetEnvVar("KVW_FUZZ_SEEDS", &folder)) return;
  platform::OpenOptions o;
  o.disposition = platform::Disposition::kCreateAlways;
  std::unique_ptr<platform::File> f;
  if (real->OpenFile(folder + "/" + name, o, &f).ok() && !bytes.empty()) {
    f->WriteAt(0, bytes.data(), bytes.size());
  }
}

}  // namespace kvw::fuzz
