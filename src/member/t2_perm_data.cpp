#include "member/t2_perm_data.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "member/keyword_area.h"

namespace {

using kvw::kwarea::Entry;
using kvw::kwarea::Stop;

constexpr int16_t kGroupOpen = 9998;
constexpr int16_t kGroupClose = 9999;

bool IsSingle(int16_t kw) {
  static constexpr int16_t kSingles[] = {135, 1002, 20001, 20003, 125, 116};
  return std::find(std::begin(kSingles), std::end(kSingles), kw) != std::end(kSingles);
}

bool IsGroup(int16_t kw) {
  static constexpr int16_t kGroups[] = {241, 107, 20080, 20500, 20170, 20290, 20120, 20530};
  return std::find(std::begin(kGroups), std::end(kGroups), kw) != std::end(kGroups);
}

// End of a group that opens with the entry ending at pos: past the next 9999
// entry, or the end of the buffer when there is none.
size_t GroupEnd(std::span<const uint8_t> area, size_t pos) {
  Entry e;
  while (kvw::kwarea::ReadEntry(area, pos, Stop::kShortTail, &e)) {
    if (e.keyword == kGroupClose) return e.end;
    pos = e.end;
  }
  return area.size();
}

}  // namespace

bool RemoveT2PermDataFromYearBuff(char* buffer, unsigned length, unsigned* newLength, char* removed,
                                  unsigned removedCapacity, unsigned* removedLength) {
  if (removedLength != nullptr) *removedLength = 0;
  if (buffer == nullptr || length < 4) {
    if (newLength != nullptr) *newLength = length;
    return true;
  }
  auto* area = reinterpret_cast<uint8_t*>(buffer);
  size_t len = length;
  bool all_fitted = true;
  // Starts of the entries kept so far: a 9998 entry right before a group goes with it.
  std::vector<size_t> kept;
  size_t pos = 0;
  Entry e;
  while (kvw::kwarea::ReadEntry({area, len}, pos, Stop::kShortTailOrZero, &e)) {
    size_t from = e.start;
    size_t to = 0;
    if (IsSingle(e.keyword)) {
      to = e.end;
    } else if (IsGroup(e.keyword)) {
      to = GroupEnd({area, len}, e.end);
      if (!kept.empty() && e.start - kept.back() < 5) {
        Entry before;
        kvw::kwarea::ReadEntry({area, len}, kept.back(), Stop::kShortTail, &before);
        if (before.keyword == kGroupOpen) {
          from = kept.back();
          kept.pop_back();
        }
      }
    } else {
      kept.push_back(e.start);
      pos = e.end;
      continue;
    }
    const size_t n = to - from;
    // Without a collector nothing is to be kept: the removal is the whole job.
    if (removed != nullptr && removedLength != nullptr) {
      if (uint64_t{*removedLength} + n < removedCapacity) {
        std::memcpy(removed + *removedLength, area + from, n);
        *removedLength += static_cast<unsigned>(n);
      } else {
        all_fitted = false;
      }
    }
    std::memmove(area + from, area + to, len - to);
    len -= n;
    pos = from;
  }
  if (newLength != nullptr) *newLength = static_cast<unsigned>(len);
  return all_fitted;
}
