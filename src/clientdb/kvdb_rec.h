// The client record: one fixed 90-byte record per client in the client master
// database, and CKvDbRec, its in-memory form that keeps the 16-year map of
// active years consistent when the record moves between tax years.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "foundation/export.h"

// Tax type 1 splits the 20 name bytes into surname, given name and one tail
// byte that only the name key sees.
struct KvDbPersonName_t {
  char surname[10];
  char givenName[9];
  char nameTail;
};

#pragma pack(push, 2)
// Stored exactly like this in the database file and handed to callers by
// address. Little-endian; text fields are fixed-width and not necessarily
// terminated.
struct KvDbRec_t {
  int32_t clientId;  // > 0 for a stored record
  char acct[4];
  union {
    KvDbPersonName_t person;  // tax type 1
    char entityName[20];      // tax types 2-4
  } name;
  int32_t fileId;   // family head's client number; 0 = none
  int32_t sin;      // SIN (T1) or business number (T2, T5013); 0 = none
  int32_t keyDate;  // birth date yyyymmdd (T1) or the entity's date value
  int32_t spareKey1;
  int32_t spareKey2;
  uint32_t sumRecSeqNum;  // slot of the client in every year's summary file
  int32_t createTime;     // seconds since the Unix epoch
  uint16_t aux16;
  uint8_t activeYears[16];  // index 0 = first year of the window
  uint16_t yearInfo;        // bits 0-5 window start, 6-11 ref year, 12-14 client type
  uint16_t statusFlags;
  char extraText[12];
};
#pragma pack(pop)

static_assert(sizeof(KvDbRec_t) == 90);
static_assert(offsetof(KvDbRec_t, clientId) == 0);
static_assert(offsetof(KvDbRec_t, acct) == 4);
static_assert(offsetof(KvDbRec_t, name) == 8);
static_assert(offsetof(KvDbRec_t, name.person.surname) == 8);
static_assert(offsetof(KvDbRec_t, name.person.givenName) == 18);
static_assert(offsetof(KvDbRec_t, name.person.nameTail) == 27);
static_assert(offsetof(KvDbRec_t, name.entityName) == 8);
static_assert(offsetof(KvDbRec_t, fileId) == 28);
static_assert(offsetof(KvDbRec_t, sin) == 32);
static_assert(offsetof(KvDbRec_t, keyDate) == 36);
static_assert(offsetof(KvDbRec_t, spareKey1) == 40);
static_assert(offsetof(KvDbRec_t, spareKey2) == 44);
static_assert(offsetof(KvDbRec_t, sumRecSeqNum) == 48);
static_assert(offsetof(KvDbRec_t, createTime) == 52);
static_assert(offsetof(KvDbRec_t, aux16) == 56);
static_assert(offsetof(KvDbRec_t, activeYears) == 58);
static_assert(offsetof(KvDbRec_t, yearInfo) == 74);
static_assert(offsetof(KvDbRec_t, statusFlags) == 76);
static_assert(offsetof(KvDbRec_t, extraText) == 78);

namespace kvw {

// statusFlags bits.
inline constexpr uint16_t kKvDbRestricted = 0x0001;
inline constexpr uint16_t kKvDbNewRecord = 0x0004;  // set on records the database creates
inline constexpr int kKvDbInactCodeShift = 3;       // 6 bits: inactivity code
inline constexpr int kKvDbInactYearShift = 9;       // 6 bits: inactivity year - 1980
inline constexpr uint16_t kKvDbT1CodeFlag = 0x8000;

// The keys of the client database file, as the file is created and as the
// database and the engine read it. Positions are 1-based, as the record
// manager counts them; the flag values are the record manager's.
inline constexpr unsigned kKeyDuplicates = 1;
inline constexpr unsigned kKeyModifiable = 2;
inline constexpr unsigned kKeyBinary = 4;
inline constexpr unsigned kKeyNull = 8;  // records whose key bytes are all 0 are left out
inline constexpr unsigned kKeyAltCollate = 32;

struct KvDbKeySpec {
  int key;
  int position;  // 1-based
  int length;
  unsigned flags;
};

inline constexpr int kKvDbRecordLength = 90;
inline constexpr int kKvDbPageSize = 1024;
inline constexpr int kKvDbKeyCount = 9;

inline constexpr std::array<KvDbKeySpec, kKvDbKeyCount> kKvDbKeys = {{
    {0, 1, 4, kKeyBinary},                                                // clientId, unique
    {1, 9, 20, kKeyAltCollate | kKeyDuplicates | kKeyModifiable},         // name
    {2, 29, 4, kKeyBinary | kKeyDuplicates | kKeyModifiable | kKeyNull},  // fileId
    {3, 33, 4, kKeyBinary | kKeyDuplicates | kKeyModifiable | kKeyNull},  // sin
    {4, 5, 24, kKeyAltCollate | kKeyDuplicates | kKeyModifiable},         // acct + name
    {5, 37, 4, kKeyBinary | kKeyDuplicates | kKeyModifiable},             // keyDate
    {6, 41, 4, kKeyBinary | kKeyDuplicates | kKeyModifiable | kKeyNull},  // spareKey1
    {7, 45, 4, kKeyBinary | kKeyDuplicates | kKeyModifiable | kKeyNull},  // spareKey2
    {8, 49, 4, kKeyBinary | kKeyModifiable},                              // sumRecSeqNum, unique
}};

static_assert(kKvDbKeys[0].position - 1 == offsetof(KvDbRec_t, clientId));
static_assert(kKvDbKeys[1].position - 1 == offsetof(KvDbRec_t, name));
static_assert(kKvDbKeys[1].length == sizeof(KvDbRec_t::name));
static_assert(kKvDbKeys[2].position - 1 == offsetof(KvDbRec_t, fileId));
static_assert(kKvDbKeys[3].position - 1 == offsetof(KvDbRec_t, sin));
static_assert(kKvDbKeys[4].position - 1 == offsetof(KvDbRec_t, acct));
static_assert(kKvDbKeys[4].length == sizeof(KvDbRec_t::acct) + sizeof(KvDbRec_t::name));
static_assert(kKvDbKeys[5].position - 1 == offsetof(KvDbRec_t, keyDate));
static_assert(kKvDbKeys[6].position - 1 == offsetof(KvDbRec_t, spareKey1));
static_assert(kKvDbKeys[7].position - 1 == offsetof(KvDbRec_t, spareKey2));
static_assert(kKvDbKeys[8].position - 1 == offsetof(KvDbRec_t, sumRecSeqNum));

// First year any active-year window can start at.
inline constexpr int kActiveYearBase = 1996;

}  // namespace kvw

class KVW_API CKvDbRec {
 public:
  explicit CKvDbRec(int32_t clientId = 0);
  explicit CKvDbRec(CKvDbRec* other);
  explicit CKvDbRec(const KvDbRec_t* rec);
  virtual ~CKvDbRec();

  CKvDbRec(const CKvDbRec&) = delete;
  CKvDbRec& operator=(const CKvDbRec&) = delete;

  // Clears every member and all 90 record bytes.
  void Clean();
  // Clean, then copies rec (when given); the original id becomes its clientId.
  void Init(const KvDbRec_t* rec);
  // Deletes this object (the caller checks for null).
  void Destroy();

  const KvDbRec_t* GetKvDbRec() const { return &m_rec; }
  // Takes every field of rec but keeps the active-year history; false only for null rec.
  bool SetKvDbRec(const KvDbRec_t* rec, int year);
  // Not supported: the record travels whole.
  bool Load(void* buffer, unsigned length);
  bool Serialize(void* buffer, unsigned capacity, unsigned* length);

  int32_t GetClientId() const { return m_rec.clientId; }
  int32_t GetOriginalClientId() const { return m_originalClientId; }
  unsigned GetClientType() const;
  // Does not mark the record dirty.
  void SetClientType(unsigned short type);
  unsigned GetRefYr() const;

  virtual bool IsDirty();
  void SetDirty(bool dirty) { m_dirty = dirty; }
  bool IsRemoved() const { return m_removed; }
  void SetSumRecSeqNum(unsigned n);

  virtual void Remove();
  virtual bool Renumber(int32_t oldId, int32_t newId);
  virtual bool ChangeAcct(const char* acct);

  // Fills the identification fields of a tax type 1 client from display texts;
  // null texts leave their fields as they are, except the SIN and birth date.
  void SetBasicT1Fields(const char* sin, const char* extraText, const char* birthDate,
                        const char* surname, const char* givenName);

  bool IsActive(int year) const;
  bool SetActive(bool active, int year, bool thisAndLater);
  void SetActiveAllYear(bool active);
  bool CopyFromButKeepExistYrForOtherYrs(CKvDbRec* source, int year, bool* changed);

 protected:
  int GetMinYr() const;
  int GetMaxYr() const;
  int GetExistYrIndex(int year) const;
  bool AdjustExistYrStart(int newStart);

 private:
  int WindowStart() const { return m_rec.yearInfo & 0x3F; }
  void SetWindowStart(int start);

  bool m_dirty;
  int32_t m_originalClientId;
  bool m_removed;
  KvDbRec_t m_rec;
};
