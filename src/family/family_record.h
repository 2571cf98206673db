// Byte layout of the family record, section 5 of a family file before packing:
// an 18-byte record header of which only the data length is filled, a 92-byte
// family block, then one 444-byte member header per member.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace kvw::famrec {

inline constexpr unsigned kRecHeaderSize = 18;
inline constexpr unsigned kBlockOffset = 18;
inline constexpr unsigned kMembersOffset = 110;  // also the least length of a record
inline constexpr char kSignature[4] = {'F', 'A', 'M', '\0'};
inline constexpr int32_t kFormat = 1;
// The section of a family file that holds the packed record.
inline constexpr int kFamilySection = 5;
// Section 4: the version stamp a newly created family file receives.
inline constexpr int kVersionSection = 4;

#pragma pack(push, 1)
struct FamBlock_t {
  char signature[4];     // 18: "FAM" and a zero byte
  int32_t format;        // 22: 1
  uint8_t count;         // 26: members that follow (low byte)
  uint8_t zero;          // 27
  int16_t taxYear;       // 28: low 16 bits of the year, read back sign-extended
  uint8_t flag;          // 30: the family flag, carried unchanged
  uint8_t reserved[79];  // 31: zero
};
#pragma pack(pop)

static_assert(sizeof(FamBlock_t) == kMembersOffset - kBlockOffset);
static_assert(kBlockOffset + offsetof(FamBlock_t, signature) == 18);
static_assert(kBlockOffset + offsetof(FamBlock_t, format) == 22);
static_assert(kBlockOffset + offsetof(FamBlock_t, count) == 26);
static_assert(kBlockOffset + offsetof(FamBlock_t, zero) == 27);
static_assert(kBlockOffset + offsetof(FamBlock_t, taxYear) == 28);
static_assert(kBlockOffset + offsetof(FamBlock_t, flag) == 30);
static_assert(kBlockOffset + offsetof(FamBlock_t, reserved) == 31);

inline constexpr unsigned kMemberHeaderSize = 444;
inline constexpr unsigned kMemberClientIdOffset = 4;  // the client record's first field

// Who a family record lists: (member number, client id) of every member
// header it holds, sorted. Empty for bytes that are no family record, and for
// a record without members, which holds no family either.
using MemberList = std::vector<std::pair<int32_t, int32_t>>;

inline MemberList MembersOf(const unsigned char* plain, unsigned length) {
  MemberList list;
  if (plain == nullptr || length < kMembersOffset) return list;
  FamBlock_t block;
  std::memcpy(&block, plain + kBlockOffset, sizeof block);
  if (std::memcmp(block.signature, kSignature, sizeof kSignature) != 0) return list;
  for (unsigned i = 0, at = kMembersOffset; i < block.count && length - at >= kMemberHeaderSize;
       ++i, at += kMemberHeaderSize) {
    int32_t number = 0, id = 0;
    std::memcpy(&number, plain + at, 4);
    std::memcpy(&id, plain + at + kMemberClientIdOffset, 4);
    list.emplace_back(number, id);
  }
  std::sort(list.begin(), list.end());
  return list;
}

}  // namespace kvw::famrec
