// Walks arbitrary bytes as the keyword area of member records with every stop
// rule and a range of text buffers, and runs the corporation filter over them
// with and without a collector: no read or write may leave the record or the
// caller's buffers, and the collector changes nothing of what is removed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "member/keyword_area.h"
#include "member/mem_rec.h"
#include "member/t2_perm_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned capacity = data[0] % 40;
  std::vector<uint8_t> bytes(data + 1, data + size);
  const int ids[] = {1, 22, 23, 24};
  for (const int id : ids) {
    CMemRec r(nullptr, id, 0);
    if (!r.Set(bytes.data(), static_cast<unsigned>(bytes.size()), false) && !bytes.empty()) {
      std::abort();
    }
    std::vector<char> text(capacity);
    short kw = 0;
    int pos = 0;
    int last = -1;
    for (bool ok = r.GetFirstKw(&kw, text.data(), capacity, &pos); ok;
         ok = r.GetNextKw(&kw, text.data(), capacity, &pos)) {
      if (pos <= last || static_cast<size_t>(pos) > bytes.size()) std::abort();
      last = pos;
    }
  }
  for (const auto stop : {kvw::kwarea::Stop::kShortTail, kvw::kwarea::Stop::kShortTailOrZero}) {
    kvw::kwarea::ForEachEntry(bytes, 0, stop, [&](const kvw::kwarea::Entry& e) {
      if (e.end > bytes.size() || e.text + e.text_len > bytes.size()) std::abort();
      return true;
    });
  }
  std::vector<char> filtered(bytes.begin(), bytes.end());
  std::vector<char> removed(capacity);
  unsigned new_len = 0;
  unsigned removed_len = 0;
  RemoveT2PermDataFromYearBuff(filtered.data(), static_cast<unsigned>(filtered.size()), &new_len,
                               removed.data(), capacity, &removed_len);
  if (new_len > bytes.size() || (capacity != 0 && removed_len >= capacity) ||
      (capacity == 0 && removed_len != 0)) {
    std::abort();
  }
  // Without a collector the same entries go, and that always succeeds.
  std::vector<char> dropped(bytes.begin(), bytes.end());
  unsigned dropped_len = 0;
  if (!RemoveT2PermDataFromYearBuff(dropped.data(), static_cast<unsigned>(dropped.size()),
                                    &dropped_len, nullptr, 0, nullptr) ||
      dropped_len != new_len ||
      (new_len != 0 && std::memcmp(dropped.data(), filtered.data(), new_len) != 0)) {
    std::abort();
  }
  return 0;
}
