// A map from sequence number to a 32-bit value for the entries of one key
// index. Sequence numbers are slot numbers and usually run from 1 with few
// gaps, so the map is a direct array while they stay within a few times the
// number of entries, and open addressing (linear probing) past that. Sequence
// number 0 is never a record and never stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace kvw::engine {

class SeqMap {
 public:
  size_t size() const { return size_; }

  // Room for `count` entries with sequence numbers up to maxSeq, so that the
  // Put of such an entry needs no memory. False when memory runs out.
  bool Prepare(uint32_t maxSeq, size_t count) {
    if (dense_) {
      if (maxSeq < values_.size()) return true;
      if (maxSeq < 4 * count + 65536) {
        size_t want = values_.size() * 2;
        if (want < static_cast<size_t>(maxSeq) + 1) want = static_cast<size_t>(maxSeq) + 1;
        try {
          values_.resize(want, 0);
          present_.resize((want + 63) / 64, 0);
        } catch (const std::bad_alloc&) {
          return false;
        }
        return true;
      }
      return ToHashed(count);
    }
    return Reserve(count);
  }

  bool Find(uint32_t seq, uint32_t* value) const {
    if (seq == 0) return false;
    if (dense_) {
      if (seq >= values_.size() || !Present(seq)) return false;
      *value = values_[seq];
      return true;
    }
    if (slots_.empty()) return false;
    for (uint32_t i = Home(seq);; i = (i + 1) & mask_) {
      if (slots_[i].seq == seq) {
        *value = slots_[i].value;
        return true;
      }
      if (slots_[i].seq == 0) return false;
    }
  }

  // The value of a sequence number known to be there (no presence check).
  uint32_t ValueOfPresent(uint32_t seq) const {
    if (dense_) return seq < values_.size() ? values_[seq] : 0;
    uint32_t value = 0;
    Find(seq, &value);
    return value;
  }

  // Adds or replaces; Prepare made room for seq.
  void Put(uint32_t seq, uint32_t value) {
    if (dense_) {
      if (!Present(seq)) {
        present_[seq / 64] |= uint64_t{1} << (seq % 64);
        ++size_;
      }
      values_[seq] = value;
      return;
    }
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
    if (seq == 0) return false;
    if (dense_) {
      if (seq >= values_.size() || !Present(seq)) return false;
      present_[seq / 64] &= ~(uint64_t{1} << (seq % 64));
      --size_;
      return true;
    }
    if (slots_.empty()) return false;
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
    std::vector<uint32_t>().swap(values_);
    std::vector<uint64_t>().swap(present_);
    std::vector<Slot>().swap(slots_);
    dense_ = true;
    size_ = 0;
    mask_ = 0;
  }

 private:
  struct Slot {
    uint32_t seq;
    uint32_t value;
  };

  bool Present(uint32_t seq) const { return (present_[seq / 64] >> (seq % 64)) & 1u; }
  uint32_t Home(uint32_t seq) const { return (seq * 0x9E3779B1u) >> shift_ & mask_; }

  // Room for n entries in the hashed form.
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

  // The numbers became too sparse for an array: move to the hashed form.
  bool ToHashed(size_t count) {
    dense_ = false;
    if (!Reserve(count > size_ ? count : size_ + 1)) {
      dense_ = true;
      return false;
    }
    for (size_t seq = 1; seq < values_.size(); ++seq) {
      if (Present(static_cast<uint32_t>(seq)))
        Place(Slot{static_cast<uint32_t>(seq), values_[seq]});
    }
    std::vector<uint32_t>().swap(values_);
    std::vector<uint64_t>().swap(present_);
    return true;
  }

  void Place(const Slot& s) {
    uint32_t i = Home(s.seq);
    while (slots_[i].seq != 0) i = (i + 1) & mask_;
    slots_[i] = s;
  }

  bool dense_ = true;
  std::vector<uint32_t> values_;   // dense: the value of each sequence number
  std::vector<uint64_t> present_;  // dense: which sequence numbers are there
  std::vector<Slot> slots_;        // hashed
  size_t size_ = 0;
  uint32_t mask_ = 0;
  int shift_ = 32;
};

}  // namespace kvw::engine
