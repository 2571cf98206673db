// A scripted service function for tests of the call layer and the file
// handles: installed as the database service function, it serves every file of
// no known format, plays back statuses and records what it was asked.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

namespace kvw::testing {

struct FakeService {
  // Per call: the operation, whether it came with a position block, the data
  // length passed in and the first bytes of the data buffer.
  std::vector<uint16_t> ops;
  std::vector<bool> withBlock;
  std::vector<uint16_t> dataLength;
  std::vector<std::vector<uint8_t>> dataHead;
  // The status of the next calls in turn, then the one for the operation, then `otherwise`.
  std::deque<int16_t> script;
  std::map<uint16_t, int16_t> byOp;
  int16_t otherwise = 0;
  // What Stat and Get Position answer.
  uint16_t recordLength = 32;
  int32_t position = 1;
};

inline FakeService g_fake;

inline int16_t FakeServiceFunction(uint16_t op, void* pb, void* data, uint16_t* dataLength, void*,
                                   int16_t) {
  FakeService& f = g_fake;
  f.ops.push_back(op);
  f.withBlock.push_back(pb != nullptr);
  f.dataLength.push_back(dataLength != nullptr ? *dataLength : 0);
  size_t head = data != nullptr && dataLength != nullptr ? std::min<size_t>(*dataLength, 4) : 0;
  const auto* d = static_cast<const uint8_t*>(data);
  f.dataHead.emplace_back(d, d + head);
  if (op == 0 && pb != nullptr) static_cast<uint8_t*>(pb)[0] = 0x5A;  // the engine's own bytes
  int16_t status = f.otherwise;
  if (!f.script.empty()) {
    status = f.script.front();
    f.script.pop_front();
  } else if (auto it = f.byOp.find(op); it != f.byOp.end()) {
    status = it->second;
  }
  if (status == 0 && data != nullptr) {
    auto* b = static_cast<uint8_t*>(data);
    if (op == 15) {
      b[0] = static_cast<uint8_t>(f.recordLength);
      b[1] = static_cast<uint8_t>(f.recordLength >> 8);
    } else if (op == 22) {
      std::memcpy(b, &f.position, 4);
    }
  }
  return status;
}

}  // namespace kvw::testing
