// The summary record: the 676-byte digest of one client for one tax year that
// client lists, queues and status displays read without opening the family
// file, and CSumRec, which owns one and converts it to and from its stored
// form (the fixed part followed by the non-empty texts, each tagged with its
// field number).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "clientdb/kvdb_rec.h"
#include "foundation/export.h"

#pragma pack(push, 2)
// Little-endian, passed to callers by address.
struct SumRec_t {
  int32_t clientId;
  uint32_t seqNum;  // the record's slot in every year's summary file
  int32_t createTime;
  int32_t lastDate;
  char acct[4];  // not terminated
  int32_t builtFromMember;
  uint32_t flags;
  int16_t saveLevel;
  uint16_t prevYrSaveLevel;
  uint16_t calcSaveLevel;
  uint32_t yearStatus;
  uint32_t clientStatus;
  int32_t printStatus;  // 0 = nothing queued for printing
  uint16_t efileCodes;  // four 4-bit e-file status codes
  int32_t yearlyCode;
  uint16_t inactivity;  // bits 0-5 code, 6-11 year - 1980, 12 a flag
  uint16_t planBits;
  int32_t zero;
  int32_t sin;
  int32_t keyDate;
  char text[608];  // text fields 1-25
};
#pragma pack(pop)

static_assert(sizeof(SumRec_t) == 676);
static_assert(offsetof(SumRec_t, clientId) == 0);
static_assert(offsetof(SumRec_t, seqNum) == 4);
static_assert(offsetof(SumRec_t, createTime) == 8);
static_assert(offsetof(SumRec_t, lastDate) == 12);
static_assert(offsetof(SumRec_t, acct) == 16);
static_assert(offsetof(SumRec_t, builtFromMember) == 20);
static_assert(offsetof(SumRec_t, flags) == 24);
static_assert(offsetof(SumRec_t, saveLevel) == 28);
static_assert(offsetof(SumRec_t, prevYrSaveLevel) == 30);
static_assert(offsetof(SumRec_t, calcSaveLevel) == 32);
static_assert(offsetof(SumRec_t, yearStatus) == 34);
static_assert(offsetof(SumRec_t, clientStatus) == 38);
static_assert(offsetof(SumRec_t, printStatus) == 42);
static_assert(offsetof(SumRec_t, efileCodes) == 46);
static_assert(offsetof(SumRec_t, yearlyCode) == 48);
static_assert(offsetof(SumRec_t, inactivity) == 52);
static_assert(offsetof(SumRec_t, planBits) == 54);
static_assert(offsetof(SumRec_t, zero) == 56);
static_assert(offsetof(SumRec_t, sin) == 60);
static_assert(offsetof(SumRec_t, keyDate) == 64);
static_assert(offsetof(SumRec_t, text) == 68);

namespace kvw {

// flags bits (bit 0 = value 1).
inline constexpr uint32_t kSumRestricted = 0x00000001;
inline constexpr int kSumClientTypeShift = 1;  // 3 bits
inline constexpr int kSumTextLenShift = 13;    // 10 bits: length of the tagged texts
inline constexpr uint32_t kSumTextLenMask = 0x3FFu << kSumTextLenShift;

inline constexpr int kSumTextFields = 25;
// Fixed part of a summary record that travels ahead of its texts.
inline constexpr size_t kSumFixedSize = 68;
// Record header + fixed part: where the tagged texts of a stored form begin.
inline constexpr size_t kSumStoredTextStart = 18 + kSumFixedSize;

struct SumTextField {
  uint16_t offset;    // within SumRec_t
  uint16_t capacity;  // including the terminating zero
};

// Place of text field n (1-25) for the library's tax type: field 1 spans
// fields 1 and 2 (60 bytes) under tax types 2 and 4. {0, 0} for other n.
SumTextField SumTextFieldOf(int n);
// The text of field n, at most its capacity, up to its first zero byte.
std::string GetSumText(const SumRec_t& rec, int n);
// Stores at most capacity - 1 characters of text in field n and zeroes the rest.
void SetSumText(SumRec_t* rec, int n, const char* text);

// Length of the tagged texts that a stored form's fixed part declares.
inline unsigned SumStoredTextLength(const SumRec_t& rec) {
  return (rec.flags & kSumTextLenMask) >> kSumTextLenShift;
}

}  // namespace kvw

class KVW_API CSumRec {
 public:
  CSumRec();
  explicit CSumRec(const KvDbRec_t* client);
  explicit CSumRec(CKvDbRec* client);
  explicit CSumRec(const SumRec_t* rec);
  ~CSumRec();

  CSumRec(const CSumRec&) = delete;
  CSumRec& operator=(const CSumRec&) = delete;

  // Frees any record and allocates 676 zero bytes (none when memory runs out).
  void Init();
  // A zero record filled from the client record (identifiers, names, dates).
  void Init(const KvDbRec_t* client);
  void Clear();
  // Deletes this object (the caller checks for null).
  void Destroy();

  // The owned record, or null.
  SumRec_t* GetSumRec() { return m_pRec; }
  const SumRec_t* GetSumRec() const { return m_pRec; }

  // Reads a stored form of `length` bytes; false only when no record can be
  // allocated. Never reads past `length` nor past the declared data length.
  bool Load(const void* buffer, unsigned length);
  // Writes the stored form into `capacity` bytes (the rest zeroed); *length
  // receives its data length (68 + the tagged texts). False without a record or
  // when the capacity cannot hold the header and the fixed part (86 bytes).
  bool Serialize(void* buffer, unsigned capacity, unsigned* length) const;

  bool ChangeAcct(const char* acct);
  bool Renumber(int32_t oldId, int32_t newId);
  void SetLastDate(int32_t date);
  void SetRestricted(bool restricted);
  void SetSumRecSeqNum(int seq);
  void SetCalcSavelevel();
  void SetSaveLevelOfPrevYrWhenRollOver(unsigned level);

  // True when the object holds a record (the name is the callers' own).
  bool IsEmpty() const { return m_pRec != nullptr; }
  // The check after unpacking and descrambling: a positive client and a sequence number.
  bool IsGoodDecryption() const;
  bool IsMatch(const KvDbRec_t* client) const;
  // Field 1 and field 2, 30 characters each, padded; at most `length`
  // characters (not terminated when it fills the buffer).
  void GetClientName(char* buffer, unsigned length, int ignored) const;

  bool IsOnPrintQ() const;
  bool IsOnEfileQ() const;
  static bool IsOnEfileQRules(char code);

 private:
  SumRec_t* m_pRec;
  bool m_bReleased;
};
