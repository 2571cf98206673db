// Builders for engine tests, fuzz targets and benchmarks (header only, not
// part of the library): Create buffers, the "NORDA" collating table and
// 90-byte client records laid out as the client database stores them.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dbsetup/create_db.h"
#include "engine/file_spec.h"
#include "platform/env.h"

namespace kvw::engine::fixtures {

// A scratch folder for this process (named with the prefix given first),
// removed with everything in it when the process ends.
inline const std::string& ScratchFolder(const char* prefix) {
  struct Folder {
    std::string path;
    explicit Folder(const char* p) {
      if (!platform::Env::Default()->CreateTempDir(p, &path).ok()) path.clear();
    }
    ~Folder() {
      if (!path.empty()) platform::Env::Default()->RemoveTree(path);
    }
  };
  static const Folder folder(prefix);
  return folder.path;
}

struct KeyDef {
  int16_t position;
  int16_t length;
  uint16_t flags;
};

// The alternate collating sequence of the client database, as the library
// creates the file with it.
inline std::vector<unsigned char> NordaTable() {
  const auto& t = dbsetup::NordaTable();
  return std::vector<unsigned char>(t.begin(), t.end());
}

inline void Put16(std::vector<unsigned char>& b, size_t at, int v) {
  int16_t x = static_cast<int16_t>(v);
  std::memcpy(b.data() + at, &x, 2);
}

// A 1,616-byte Create buffer; an empty table leaves the collating sequence zero.
inline std::vector<unsigned char> CreateBuffer(int recordLength, const std::vector<KeyDef>& keys,
                                               int sequenceKey,
                                               const std::vector<unsigned char>& table = {}) {
  std::vector<unsigned char> b(kCreateBufferLength, 0);
  Put16(b, 0, recordLength);
  Put16(b, 2, 1024);
  Put16(b, 4, static_cast<int>(keys.size()));
  Put16(b, 8, sequenceKey);
  for (size_t k = 0; k < keys.size(); ++k) {
    Put16(b, 16 + 16 * k, keys[k].position);
    Put16(b, 16 + 16 * k + 2, keys[k].length);
    Put16(b, 16 + 16 * k + 4, keys[k].flags);
  }
  const size_t acs = 16 + 16 * keys.size();
  if (!table.empty()) {
    b[acs] = 0xAC;
    std::memcpy(b.data() + acs + 1, "NORDA  ", 8);
    std::memcpy(b.data() + acs + 9, table.data(), 256);
  }
  return b;
}

// The client database's keys and Create buffer (record length 90, the summary
// sequence number, key 9 counted from 1, as the sequence key, the NORDA table).
inline std::vector<KeyDef> ClientKeys() {
  return {{1, 4, 4},  {9, 20, 35}, {29, 4, 15}, {33, 4, 15}, {5, 24, 35},
          {37, 4, 7}, {41, 4, 15}, {45, 4, 15}, {49, 4, 6}};
}
inline std::vector<unsigned char> ClientCreateBuffer() {
  const auto& b = dbsetup::ClientMasterCreateBuffer();
  return std::vector<unsigned char>(b.begin(), b.end());
}

inline constexpr int kClientRecordLength = 90;

struct Client {
  int32_t clientId = 0;
  std::string acct = "    ";
  std::string name;  // 20 bytes at offset 8
  int32_t fileId = 0;
  int32_t sin = 0;
  int32_t keyDate = 0;
  uint32_t seq = 0;  // sumRecSeqNum, the slot
};

inline std::vector<unsigned char> ClientRecord(const Client& c) {
  std::vector<unsigned char> r(kClientRecordLength, 0);
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(r.data() + at, &v, 4); };
  put32(0, static_cast<uint32_t>(c.clientId));
  std::memcpy(r.data() + 4, c.acct.data(), c.acct.size() < 4 ? c.acct.size() : 4);
  std::memcpy(r.data() + 8, c.name.data(), c.name.size() < 20 ? c.name.size() : 20);
  put32(28, static_cast<uint32_t>(c.fileId));
  put32(32, static_cast<uint32_t>(c.sin));
  put32(36, static_cast<uint32_t>(c.keyDate));
  put32(48, c.seq);
  put32(52, 1700000000u + c.seq);
  r[56] = 1;
  return r;
}

inline int32_t Int32At(const void* p, size_t at) {
  int32_t v;
  std::memcpy(&v, static_cast<const unsigned char*>(p) + at, 4);
  return v;
}

}  // namespace kvw::engine::fixtures
