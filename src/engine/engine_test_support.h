// Test support for the engine's tests: captures what the engine reports to the
// message callback.
#pragma once

#include <string>
#include <vector>

#include "foundation/context.h"

namespace kvw::engine::testing {

struct Message {
  int kind;
  int code;
  std::string text;
};

inline std::vector<Message>& CapturedMessages() {
  static std::vector<Message> messages;
  return messages;
}

inline int CaptureMessage(int kind, int code, const char* text) {
  CapturedMessages().push_back(Message{kind, code, text});
  return 0;
}

// Installs the capturing callback for its lifetime.
class ScopedMessages {
 public:
  ScopedMessages() {
    CapturedMessages().clear();
    Ctx().messageCallback = &CaptureMessage;
  }
  ~ScopedMessages() { Ctx().messageCallback = nullptr; }

  const std::vector<Message>& all() const { return CapturedMessages(); }
  void Clear() { CapturedMessages().clear(); }
  // Messages whose text starts with prefix.
  int Count(const std::string& prefix) const {
    int n = 0;
    for (const Message& m : CapturedMessages()) n += m.text.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  bool Has(const std::string& text) const {
    for (const Message& m : CapturedMessages()) {
      if (m.text == text) return true;
    }
    return false;
  }
  // The kind of the first message that starts with prefix, or -1.
  int KindOf(const std::string& prefix) const {
    for (const Message& m : CapturedMessages()) {
      if (m.text.rfind(prefix, 0) == 0) return m.kind;
    }
    return -1;
  }
};

}  // namespace kvw::engine::testing

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "engine/engine_fixtures.h"
#include "engine/fast_trieve.h"
#include "engine/ftrv_service.h"
#include "platform/env.h"
#include "testing/file_util.h"

namespace kvw::engine::testing {

// A new, empty engine file made from a Create buffer.
inline bool MakeEngineFile(const std::string& path, const std::vector<unsigned char>& create) {
  FastTrieveFileSpec spec;
  if (BuildFastTrieveFileSpecFromLegacyBtrieveCreateBuffer(
          create.data(), static_cast<unsigned>(create.size()), &spec) != 0) {
    return false;
  }
  return CreateFastTrieveSkeletonFile(path.c_str(), &spec, false) == 0;
}

// Writes a record into a slot behind the engine's back (no change entry).
inline bool PutSlot(const std::string& path, uint32_t seq, const std::vector<unsigned char>& rec) {
  std::vector<uint8_t> bytes = kvw::testing::ReadFileBytes(path);
  size_t at = static_cast<size_t>(SlotOffset(seq, static_cast<int>(rec.size())));
  if (bytes.size() < at + rec.size()) bytes.resize(at + rec.size(), 0);
  std::memcpy(bytes.data() + at, rec.data(), rec.size());
  return kvw::testing::WriteFileBytes(path, bytes);
}

inline uint64_t FileSize(const std::string& path) {
  platform::FileInfo info;
  return platform::Env::Default()->GetFileInfo(path, &info).ok() ? info.size : 0;
}

// Whether every key index of the engine holds exactly the records in the
// file, in key order: what a full rebuild would give. Walks move the cursors.
inline bool IndexesAgreeWithFile(CFastTrieve& engine, const std::string& path, std::string* why) {
  std::vector<uint8_t> bytes = kvw::testing::ReadFileBytes(path);
  const int length = engine.RecordLength();
  std::vector<const unsigned char*> records;  // by slot, null when empty
  for (size_t at = kHeaderLength, slot = 0; at + length <= bytes.size(); at += length, ++slot) {
    const unsigned char* r = bytes.data() + at;
    bool holds =
        slot != 0 && static_cast<size_t>(static_cast<uint32_t>(engine.SequenceOf(r))) == slot;
    if (holds) records.push_back(r);
  }
  for (int k = 0; k < engine.NumberOfKeys(); ++k) {
    CKeyIndex& index = *engine.GetKeyIndex(k);
    std::vector<std::pair<std::string, int32_t>> want;
    for (const unsigned char* r : records) {
      std::string value;
      if (index.IsBinary()) {
        // The key's order (unsigned, or signed), as a string that sorts the same way.
        uint32_t v = static_cast<uint32_t>(engine.BinaryValue(index.Descriptor(), r)) ^
                     (index.IsSigned() ? 0x80000000u : 0u);
        for (int i = 3; i >= 0; --i) value.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
      } else {
        std::vector<unsigned char> t(static_cast<size_t>(index.KeyLength()) + 1);
        engine.TextValue(index.Descriptor(), r, t.data());
        value.assign(reinterpret_cast<const char*>(t.data()));
      }
      want.emplace_back(value, engine.SequenceOf(r));
    }
    std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
      int c = std::memcmp(a.first.data(), b.first.data(), std::min(a.first.size(), b.first.size()));
      if (c != 0) return c < 0;
      if (a.first.size() != b.first.size()) return a.first.size() < b.first.size();
      return a.second < b.second;
    });
    std::vector<int32_t> got;
    int32_t seq = 0;
    for (int rc = index.Find(kOpGetFirst, nullptr, &seq); rc == 0;
         rc = index.Find(kOpGetNext, nullptr, &seq)) {
      got.push_back(seq);
    }
    bool same = got.size() == want.size();
    for (size_t i = 0; same && i < got.size(); ++i) same = got[i] == want[i].second;
    if (!same || !index.CheckConsistency()) {
      *why = "key " + std::to_string(k) + ": index has " + std::to_string(got.size()) +
             " entries, the file " + std::to_string(want.size());
      return false;
    }
  }
  return true;
}

// A caller of the service function with its own position block.
class Db {
 public:
  int16_t Call(uint16_t op, void* data, uint16_t* dataLength, void* keyBuffer, int16_t keyNumber) {
    return FtrvServiceFunction(op, block, data, dataLength, keyBuffer, keyNumber);
  }
  int16_t Open(const std::string& path) {
    char name[512] = {};
    std::strncpy(name, path.c_str(), sizeof name - 1);
    char owner = 0;
    uint16_t n = 1;
    return Call(0, &owner, &n, name, 0);
  }
  int16_t Close() { return Call(1, nullptr, nullptr, nullptr, 0); }
  int16_t Insert(std::vector<unsigned char> rec) {
    uint16_t n = static_cast<uint16_t>(rec.size());
    return Call(2, rec.data(), &n, key, 0);
  }
  int16_t Update(std::vector<unsigned char> rec) {
    uint16_t n = static_cast<uint16_t>(rec.size());
    return Call(3, rec.data(), &n, key, 0);
  }
  // A get with a 4-byte key value (or none) into `out`.
  int16_t Get(uint16_t op, int16_t keyNumber, int32_t value = 0,
              uint16_t size = fixtures::kClientRecordLength) {
    std::memset(key, 0, sizeof key);
    std::memcpy(key, &value, sizeof value);
    out.assign(size < 256 ? 256 : size, 0);
    length = size;
    return Call(op, out.data(), &length, key, keyNumber);
  }
  int16_t GetText(uint16_t op, int16_t keyNumber, const char* text) {
    std::memset(key, 0, sizeof key);
    std::strncpy(key, text, sizeof key - 1);
    out.assign(256, 0);
    length = fixtures::kClientRecordLength;
    return Call(op, out.data(), &length, key, keyNumber);
  }
  // Data bytes 0-3 (or 0-1) carry the argument of Get Direct and Get by Percentage.
  int16_t GetWith(uint16_t op, int16_t keyNumber, const void* argument, size_t size) {
    out.assign(256, 0);
    std::memcpy(out.data(), argument, size);
    length = fixtures::kClientRecordLength;
    return Call(op, out.data(), &length, key, keyNumber);
  }
  // The sequence number of a client record returned.
  int32_t Seq() const { return fixtures::Int32At(out.data(), 48); }
  int32_t Position() {
    unsigned char data[4] = {};
    uint16_t n = 4;
    return Call(22, data, &n, nullptr, 0) == 0 ? fixtures::Int32At(data, 0) : -1;
  }

  unsigned char block[256] = {};
  char key[256] = {};
  std::vector<unsigned char> out;
  uint16_t length = 0;
};

}  // namespace kvw::engine::testing
