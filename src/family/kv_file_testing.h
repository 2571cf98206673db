// Helpers for the family file container's tests: data patterns, raw views of a
// stored file and a builder for files no writer of ours would produce.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "family/kv_file.h"
#include "family/kv_file_format.h"
#include "platform/env.h"
#include "testing/file_util.h"
#include "testing/temp_dir.h"

namespace kvw::testing {

// Distinct, recognisable content for a section.
inline std::vector<uint8_t> Pattern(size_t n, unsigned seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 31 + seed * 17 + i / 7) & 0xFF);
  return v;
}

inline kvfile::FileHeader HeaderOf(const std::vector<uint8_t>& image) {
  kvfile::FileHeader h;
  if (image.size() >= kvfile::kHeaderSize) {
    std::memcpy(h.bytes.data(), image.data(), kvfile::kHeaderSize);
  }
  return h;
}

inline kvfile::DirEntry EntryOf(const std::vector<uint8_t>& image, int i) {
  kvfile::DirEntry e;
  size_t at = kvfile::kHeaderSize + kvfile::kEntrySize * static_cast<size_t>(i);
  if (image.size() >= at + kvfile::kEntrySize) {
    std::memcpy(e.bytes.data(), image.data() + at, kvfile::kEntrySize);
  }
  return e;
}

// Reads a section through the container; empty (and a failure) when it cannot.
inline std::vector<uint8_t> ReadBack(CKVFile& file, int section) {
  unsigned length = file.GetSectionLength(section);
  std::vector<uint8_t> data(length);
  unsigned got = 0;
  bool ok = file.ReadSection(section, data.data(), length, &got);
  EXPECT_TRUE(ok) << "section " << section << " code " << std::hex << file.GetErrorCode();
  data.resize(ok ? got : 0);
  return data;
}

// Every used section of a stored file, read from the raw bytes.
inline std::map<int, std::vector<uint8_t>> SectionsOf(const std::vector<uint8_t>& image) {
  std::map<int, std::vector<uint8_t>> out;
  int count = HeaderOf(image).Count();
  for (int i = 0; i < count; ++i) {
    kvfile::DirEntry e = EntryOf(image, i);
    if (!e.Used() || out.count(static_cast<int>(e.Section()))) continue;
    size_t from = static_cast<size_t>(e.Offset()), n = static_cast<size_t>(e.Length());
    if (from + n > image.size()) continue;
    out[static_cast<int>(e.Section())].assign(image.begin() + static_cast<long>(from),
                                              image.begin() + static_cast<long>(from + n));
  }
  return out;
}

// Writes a file of the given header and entries, sized `size` (the bytes after
// the directory read as zero), as a hand-made fixture.
inline void WriteRawFile(const std::string& path, const kvfile::FileHeader& header,
                         const std::vector<kvfile::DirEntry>& entries, uint64_t size) {
  std::vector<uint8_t> head(kvfile::kHeaderSize + kvfile::kEntrySize * entries.size());
  std::memcpy(head.data(), header.bytes.data(), kvfile::kHeaderSize);
  if (!entries.empty()) {
    std::memcpy(head.data() + kvfile::kHeaderSize, entries.data(),
                kvfile::kEntrySize * entries.size());
  }
  ASSERT_TRUE(WriteFileBytes(path, head));
  std::unique_ptr<platform::File> f;
  platform::OpenOptions o;
  ASSERT_TRUE(FilesEnv()->OpenFile(path, o, &f).ok());
  ASSERT_TRUE(f->Truncate(size).ok());
}

inline void ExpectValid(const std::string& path) {
  std::string why;
  EXPECT_TRUE(kvfile::ValidateImage(ReadFileBytes(path), "KVLYN", &why)) << path << ": " << why;
}

}  // namespace kvw::testing
