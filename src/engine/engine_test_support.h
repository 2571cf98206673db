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
        // Signed order, as a string that sorts the same way.
        uint32_t v = static_cast<uint32_t>(engine.BinaryValue(index.Descriptor(), r)) ^ 0x80000000u;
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

}  // namespace kvw::engine::testing
