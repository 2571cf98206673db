// The permanent record (record type 1): a member's identification data in a
// fixed 150-byte part followed by a keyword area. It is never missing (it is
// built from the member's client record when nothing is stored), every read
// fills in the fields the member owns, and it refreshes the client record.
#pragma once

#include <cstdint>

#include "foundation/export.h"
#include "member/mem_rec.h"

struct KvDbRec_t;
struct SumRec_t;

namespace kvw::perm {

// Byte offsets of the fixed part.
inline constexpr unsigned kClientNumber = 0;     // 4
inline constexpr unsigned kAcct = 4;             // 4
inline constexpr unsigned kName1 = 8;            // 30: surname, or the entity name's first half
inline constexpr unsigned kName2 = 38;           // 30: given name, or the entity name's second half
inline constexpr unsigned kSpouseLink = 68;      // 4: T1 spouse link; other types the entity date
inline constexpr unsigned kDependantLink = 72;   // 4
inline constexpr unsigned kCreateTime = 76;      // 4
inline constexpr unsigned kAux16 = 80;           // 2
inline constexpr unsigned kSin = 82;             // 11: "ddd-ddd-ddd" or "dddddddddRC"
inline constexpr unsigned kConversionMark = 93;  // 1
inline constexpr unsigned kBirthDate = 94;       // 10: "dd-mm-yyyy"
inline constexpr unsigned kCode701 = 104;        // 2
inline constexpr unsigned kCode702 = 106;        // 1
inline constexpr unsigned kCode704 = 107;        // 1
inline constexpr unsigned kCode703 = 108;        // 2
inline constexpr unsigned kRelation = 110;       // 2: "01", "02", "15", ...
inline constexpr unsigned kClientStatus = 112;   // 4
inline constexpr unsigned kSaveLevel = 116;      // 4
inline constexpr unsigned kBuiltFlag = 120;      // 4
inline constexpr unsigned kRestriction = 124;    // 1
inline constexpr unsigned kRollFlag = 125;       // 1
inline constexpr unsigned kMemberType = 132;     // 1
inline constexpr unsigned kInactivity = 134;     // 2
inline constexpr unsigned kFixedSize = 150;

// Builds the fixed part from a client record into out[0..150).
void BuildFromClientRecord(const KvDbRec_t& rec, bool builtBecauseMissing, uint8_t* out);

}  // namespace kvw::perm

class KVW_API CMemRecPerm : public CMemRec {
 public:
  CMemRecPerm(kvw::MemRecOwner* parent, const KvDbRec_t* rec);
  explicit CMemRecPerm(CMemRecPerm* other);
  ~CMemRecPerm() override;

  void Clean() override;

  // The permanent record as the member sees it: built from the client record
  // when nothing is stored, with the member's own fields filled in.
  virtual bool Get(void* buffer, unsigned capacity, unsigned* outLength);
  using CMemRec::Get;
  // Does nothing: the permanent record carries no client numbers of its own to renumber.
  virtual bool Renumber(int32_t oldId, int32_t newId);
  // One fixed field as text (codes 102-108 and 701-706).
  virtual bool GetFixedLengthFieldData(int code, char* destination, unsigned capacity);

  bool CopyFrom(CMemRecPerm* source);
  using CMemRec::CopyFrom;

  // Refreshes a client record from the permanent data; *changed tells whether
  // its 90 bytes changed. False for a short record or a client record without
  // a family file number.
  bool UpdateDbRec(KvDbRec_t* rec, bool* changed, int* error);
  // Fills the summary record from the permanent data (names, identifiers,
  // codes, the mapped keywords); false for a short record.
  bool BuildSumRec(SumRec_t* summary, int* error);

  int32_t GetSumRecSeqNum() const { return m_nSumRecSeqNum; }

 private:
  // Fills the member's own fields into a copy of 150 bytes or more.
  void FillIn(uint8_t* copy);
  // Brings a record just built from the client record in line with what the
  // member shows, before it is stored.
  void KeepMembersView(uint8_t* built);

  int32_t m_nSumRecSeqNum;
};
