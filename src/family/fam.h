// A family: the clients whose returns are prepared together (a head, perhaps a
// spouse, dependants of either) for one tax year. CFam owns its members, keeps
// them in a chosen order for iteration, finds them by role or client id, and
// converts the whole family to and from the family record (family_record.h).
#pragma once

#include <cstdint>

#include "foundation/export.h"

class CFamMem;
struct KvDbRec_t;

// An iteration position: the order kind the iteration was started with and the
// next position to visit.
struct FamPos_t {
  int32_t kind;
  int32_t next;
};
static_assert(sizeof(FamPos_t) == 8);

class KVW_API CFam {
 public:
  static constexpr unsigned kCapacity = 30;
  // Order kinds: head, head's dependants, spouse, spouse's dependants (0);
  // head, spouse, head's dependants, spouse's dependants (1, and reversed -1);
  // any other kind is slot order (reversed when negative).
  static constexpr int kOrderByHead = 0;
  static constexpr int kOrderBySpouse = 1;

  CFam();
  // One member made from the client record.
  CFam(const KvDbRec_t* client, int taxYear);
  explicit CFam(CFam* other);
  CFam(const CFam&) = delete;
  CFam& operator=(const CFam&) = delete;

  // The virtual operations keep this slot order.
  virtual ~CFam();
  // Forgets members and order without deleting them.
  virtual void Clear();
  // Deletes every member, then clears.
  virtual void CleanUp();
  // This family becomes a copy of other, through its family record.
  virtual bool CopyFrom(CFam* other);
  // A copy of source made with MemberFactory joins; the source stays the caller's.
  virtual bool AddMemberNoTakeOwnership(CFamMem* source);
  // False for null, a full family, or a client id (not 0) already present; on
  // false the caller keeps the member.
  virtual bool AddMemberAndTakeOwnership(CFamMem* member);

  // Deletes the object (nothing for null).
  static void Destroy(CFam* family);

  int GetTaxYear() const { return m_nTaxYear; }
  void SetTaxYear(int year) { m_nTaxYear = year; }
  void SetIncludeInactiveInGet(bool include) { m_bIncludeInactive = include; }
  bool GetIncludeInactiveInGet() const { return m_bIncludeInactive; }
  void SetDestructorToRemoveFile(bool remove) { m_bRemoveFile = remove; }
  bool GetDestructorToRemoveFile() const { return m_bRemoveFile; }
  int GetFamilyFlag() const { return m_nFamilyFlag; }

  // count when all, else the members active in the tax year.
  unsigned GetMemberCount(bool all) const;
  // The member at a position of the last sort; null past the members or for an
  // inactive one while inactive members are left out.
  CFamMem* GetMember(unsigned position) const;
  CFamMem* GetMemberById(int32_t clientId) const;
  bool AccessClientId(int32_t clientId, bool all) const;
  // First head (active or not); first active spouse.
  CFamMem* GetHH() const;
  CFamMem* GetSps() const;
  // Dependants of the head (client type 3) or of the spouse (4) in slot order;
  // *cursor is the slot after the one returned.
  CFamMem* GetHHDepFirst(int* cursor) const;
  CFamMem* GetHHDepNext(int* cursor) const;
  CFamMem* GetSpsDepFirst(int* cursor) const;
  CFamMem* GetSpsDepNext(int* cursor) const;
  bool GetFamilyHeadId(int32_t* out) const;
  bool GetFamilySpouseId(int32_t* out) const;

  // Iteration in an order kind; different kinds must not be interleaved, as
  // each re-sorts.
  CFamMem* GetFirst(int kind, FamPos_t* pos);
  CFamMem* GetNext(FamPos_t* pos);
  bool SortFamilyMembers(int kind);

  // 110 + a member header for every member. The family record always holds
  // every member: leaving inactive ones out of iteration is for callers'
  // walks, and a member missing from the record would lose its sections to
  // the next new member.
  unsigned GetSerializeLength() const;
  // The family record, every member in order kind 0; false with *length 0
  // when it does not fit. err is not used.
  bool Serialize(void* buffer, unsigned capacity, unsigned* length, int* err);
  // Empties the family, then loads it from a family record; true when at least
  // one member joined. *used: the bytes the record's members took.
  bool Load(const void* buffer, unsigned length, unsigned* used);

 protected:
  // A new, empty member for this family's year.
  virtual CFamMem* MemberFactory();

  // The member in a slot (slots 0..count-1 are used).
  CFamMem* SlotMember(unsigned slot) const { return slot < m_nCount ? m_pMembers[slot] : nullptr; }
  // Takes the member out of its slot, the later ones moving down, and re-sorts;
  // the caller now owns it. False when it is not a member.
  bool DetachMember(CFamMem* member);
  bool Passes(const CFamMem* member) const;
  // Every member, inactive ones too, in the order of a kind (what the family
  // record and whole-family operations walk); the number placed in out.
  unsigned AllMembersInOrder(int kind, CFamMem* out[kCapacity]) const;

  int32_t m_nTaxYear;
  int32_t m_nFamilyFlag;  // a byte of the family record, kept in a 32-bit slot
  CFamMem* m_pMembers[kCapacity];
  int32_t m_nOrder[kCapacity];
  int32_t m_nSortOrder;
  uint32_t m_nCapacity;
  uint32_t m_nCount;
  int32_t m_nReserved;
  bool m_bIncludeInactive;
  bool m_bRemoveFile;

 private:
  // The CFam parts of Clear and CleanUp, which CFam's own operations use
  // whatever a derived family adds to them (its file stays attached).
  void ClearFamily();
  void DeleteMembers();
  CFamMem* NextOfType(unsigned type, int* cursor) const;
  CFamMem* FirstOfType(unsigned type, bool mustPass, bool mustBeActive) const;
  // The slots in the order of a kind, of the members that pass (all of them
  // with `all`); the number placed.
  unsigned BuildOrder(int kind, bool all, int32_t order[kCapacity]) const;
};
