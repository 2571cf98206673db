// Shared by the print-queue fuzz targets: arbitrary bytes cut into a few
// records (a count byte, then a 16-bit length before each record), served as
// a queue's buffers, and a silenced standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "printq/print_output.h"
#include "printq/print_rec_mgr.h"

namespace kvw::fuzz {

// Reads records from the input: *data advances past what was taken.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  uint8_t Byte() { return p_ < end_ ? *p_++ : 0; }
  uint16_t U16() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
  std::vector<uint8_t> Bytes(size_t n) {
    n = std::min(n, static_cast<size_t>(end_ - p_));
    std::vector<uint8_t> v(p_, p_ + n);
    p_ += n;
    return v;
  }
  std::vector<uint8_t> Rest() { return Bytes(static_cast<size_t>(end_ - p_)); }
  bool Empty() const { return p_ >= end_; }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// Up to ten records, each at most 16-bit long.
inline std::vector<std::vector<uint8_t>> Records(Input& in) {
  const int count = in.Byte() % 11;
  std::vector<std::vector<uint8_t>> records;
  for (int i = 0; i < count; ++i) records.push_back(in.Bytes(in.U16()));
  return records;
}

class BufferRecords : public PrintBufferSource {
 public:
  explicit BufferRecords(std::vector<std::vector<uint8_t>> records)
      : records_(std::move(records)) {}
  bool ReadBuffer(int record, int, uint8_t* buffer, unsigned capacity, unsigned* length,
                  int* error) override {
    *length = 0;
    *error = 0;
    const size_t n = static_cast<size_t>(record % 10);
    if (n >= records_.size() || records_[n].size() > capacity) return false;
    if (!records_[n].empty()) std::memcpy(buffer, records_[n].data(), records_[n].size());
    *length = static_cast<unsigned>(records_[n].size());
    return true;
  }
  unsigned BufferLength(int record, int) override {
    const size_t n = static_cast<size_t>(record % 10);
    return n < records_.size() ? static_cast<unsigned>(records_[n].size()) : 0;
  }

 private:
  std::vector<std::vector<uint8_t>> records_;
};

inline void SilenceOutput() { pq::DiscardOutput(); }

}  // namespace kvw::fuzz
