// A map from sequence number to a 32-bit value for the entries of one key
// index: open addressing with linear probing, sequence number 0 marking an
// empty slot (0 is never a record).
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace kvw::engine {

class SeqMap {
 public:
  size_t size() const { return size_; }

  // Room for n entries without growing; false when memory runs out.
  bool Reserve(size_t n) {
    size_t need = 16;
    while (need * 3 < n * 4) need *= 2;  // keep the load at or below 3/4
    if (need <= slots_.size()) return true;
    std::vector<Slot> old;
    try {
      old.swap(slots_);
      slots_.assign(need, Slot{0, 0});
    } catch (const std::bad_alloc&) {
      slots_.swap(old);
      return false;
    }
    mask_ = static_cast<uint32_t>(need - 1);
    shift_ = 32;
    for (size_t c = need; c > 1; c >>= 1) --shift_;
    for (const Slot& s : old) {
      if (s.seq != 0) Place(s);
    }
    return true;
  }

  bool Find(uint32_t seq, uint32_t* value) const {
    if (slots_.empty() || seq == 0) return false;
    for (uint32_t i = Home(seq);; i = (i + 1) & mask_) {
      if (slots_[i].seq == seq) {
        *value = slots_[i].value;
        return true;
      }
      if (slots_[i].seq == 0) return false;
    }
  }

  // Adds or replaces; the caller made room with Reserve(size() + 1).
  void Put(uint32_t seq, uint32_t value) {
    for (uint32_t i = Home(seq);; i = (i + 1) & mask_) {
      if (slots_[i].seq == seq) {
        slots_[i].value = value;
        return;
      }
      if (slots_[i].seq == 0) {
        slots_[i] = Slot{seq, value};
        ++size_;
        return;
      }
    }
  }

  bool Erase(uint32_t seq) {
    if (slots_.empty() || seq == 0) return false;
    uint32_t i = Home(seq);
    while (slots_[i].seq != seq) {
      if (slots_[i].seq == 0) return false;
      i = (i + 1) & mask_;
    }
    // Shift later members of the probe run back so that no run has a hole.
    for (uint32_t j = (i + 1) & mask_; slots_[j].seq != 0; j = (j + 1) & mask_) {
      uint32_t home = Home(slots_[j].seq);
      if (((j - home) & mask_) >= ((j - i) & mask_)) {
        slots_[i] = slots_[j];
        i = j;
      }
    }
    slots_[i] = Slot{0, 0};
    --size_;
    return true;
  }

  void Clear() {
    std::vector<Slot>().swap(slots_);
    size_ = 0;
    mask_ = 0;
  }

 private:
  struct Slot {
    uint32_t seq;
    uint32_t value;
  };

  uint32_t Home(uint32_t seq) const { return (seq * 0x9E3779B1u) >> shift_ & mask_; }

  void Place(const Slot& s) {
    uint32_t i = Home(s.seq);
    while (slots_[i].seq != 0) i = (i + 1) & mask_;
    slots_[i] = s;
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
  uint32_t mask_ = 0;
  int shift_ = 32;
};

}  // namespace kvw::engine
