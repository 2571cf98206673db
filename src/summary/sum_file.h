// Summary files: one file of fixed-size slots per tax type and year, in which
// slot n holds the packed, scrambled summary record of sequence number n and
// slot 0 is the header. CSumFile is one open file; CSumFileMgr keeps the open
// files of the library's tax type, one per year, and hands out records.
// Several processes share a file: growth is serialised by a byte-range lock on
// the region being appended; single slots are written without a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "clientdb/kvdb_rec.h"
#include "foundation/export.h"
#include "foundation/obj_array.h"
#include "summary/sum_rec.h"

namespace kvw {
namespace platform {
class File;
}

inline constexpr unsigned kSumSlotSize = 350;  // slot size of the files this library creates
inline constexpr unsigned kSumMaxSlotSize = 1000;
inline constexpr unsigned kSumHeaderSize = 24;
inline constexpr unsigned kSumMaxSeqNum = 300000;
inline constexpr uint64_t kSumGrowStep = 32768;
// Error code for a file of the wrong kind, tax type or year, and for a slot
// without a valid record.
inline constexpr int kSumErrBadFile = 99;
// Error code of a read beyond the end of the file.
inline constexpr int kSumErrPastEnd = -1;

// The path of the summary file of a tax type and year under the data root.
std::string SumFilePath(const char* root, int taxType, int year);

// Unpacks one slot of `length` bytes (modified: descrambled in place) into the
// record; false when it holds no record, with *error the unpacking code (0 for
// an empty slot). Never reads outside slot[0..length).
bool DecodeSumSlot(uint8_t* slot, size_t length, CSumRec* record, int* error);

// Seams filled by the parts of the library that know them; until then the
// manager behaves as without a client database.
//
// The range of tax years that have family file folders (false when there is
// none), in place of the family file directory's; null restores it.
using SumYearRangeSource = bool (*)(int* oldest, int* newest);
void SetSumYearRangeSource(SumYearRangeSource source);
// Reads the client record of a client id: 0, or the database's status.
using SumClientRecordSource = int (*)(int32_t clientId, KvDbRec_t* out);
void SetSumClientRecordSource(SumClientRecordSource source);

}  // namespace kvw

class KVW_API CSumFile {
 public:
  CSumFile();
  ~CSumFile();

  CSumFile(const CSumFile&) = delete;
  CSumFile& operator=(const CSumFile&) = delete;

  // Opens (creating when missing, truncating when asked) the year's file and
  // checks its header. *error: 0, a system error number, or 99 for a file of
  // another kind or tax type or with an impossible slot size (refused), or for
  // another year (accepted).
  bool InitFile(const char* root, int taxType, int year, bool truncate, int* error);
  void Close();

  // Stores the record in the slot of its sequence number, its texts shortened
  // until the packed form fits the slot. error is not used.
  bool Write(CSumRec* record, int* error);
  // Zeroes the slot; error is not used.
  bool DeleteSumRec(unsigned seq, int* error);

  bool IsValidSumRec(CSumRec* record, unsigned seq);
  // True when no valid record of this sequence number is stored.
  bool IsAvailableSeqNum(unsigned seq);

  // The valid record of slot seq, owned by the caller; null with *error set
  // (99 for an empty or invalid slot, -1 past the end).
  CSumRec* orphanSumRec(unsigned seq, int* error);
  // The record of the client's sequence number (not compared with the client);
  // when there is none and create is set, a new record made from the client.
  CSumRec* orphanSumRec(const KvDbRec_t* client, bool create, int* error);
  // Walk over every valid record; *cursor is left at the slot after the one returned.
  CSumRec* orphanGetFirst(unsigned* cursor);
  CSumRec* orphanGetNext(unsigned* cursor);

  int GetYear() const { return m_nYear; }
  unsigned GetSlotSize() const { return m_nSlotSize; }
  bool IsOpen() const { return m_pFile != nullptr; }

 protected:
  // Reads slot seq into the record; on failure the record is cleared and
  // *error is -1 past the end, a system error number or the unpacking code.
  bool Read(unsigned seq, CSumRec* record, int* error);

 private:
  friend class CSumFileMgr;
  // InitFile, or with create unset an open of an existing file only.
  bool Open(const char* root, int taxType, int year, bool truncate, bool create, int* error);
  bool GrowToHold(uint64_t end);

  int m_nYear;
  std::unique_ptr<kvw::platform::File> m_pFile;  // null while closed
  unsigned m_nSlotSize;
};

class KVW_API CSumFileMgr : public CObjArray {
 public:
  CSumFileMgr();
  ~CSumFileMgr() override;

  virtual bool Init(const char* root, int taxType, int year);
  // The manager's file of that year, opened on first use; null when it cannot be opened.
  virtual CSumFile* GetSumFile(int year, bool ignored);

  // A newly opened file owned by the caller, or null.
  CSumFile* orphanSumFile(int year, bool ignored);
  // The client's record of that year, else of the year before, else one made
  // from the client record. Owned by the caller.
  CSumRec* orphanSumRec(const KvDbRec_t* client, int year, int* error);
  // True only when no year's file holds a valid record of this number.
  bool IsAvailableSeqNum(unsigned seq);

  const std::string& GetRoot() const { return m_root; }
  int GetTaxType() const { return m_nTaxType; }
  int GetYear() const { return m_nYear; }

 private:
  // The held file of that year, else the year's file opened (made when
  // missing only with create) and held; null when there is none.
  CSumFile* HeldFile(int year, bool create);
  // The year's file opened (made when missing only with create), not held.
  CSumFile* OpenedFile(int year, bool create);

  std::string m_root;
  int m_nTaxType;
  int m_nYear;
};

// Created by the flat API's initialisation and deleted by its close.
extern KVW_API CSumFileMgr* g_pCSumFileMgr;

// The best summary record of a client for the library's year: this year's,
// else last year's carried forward, else one made from the client record.
// 0, or 99 without buffers; *prevCalcSaveLevel (when given) receives last
// year's calculated save level.
KVW_API int GetBestSumRec(const KvDbRec_t* client, SumRec_t* out, int markInactive,
                          uint32_t* prevCalcSaveLevel);
// The same by client id through the client database: 99 without one, or the
// database's status when the client cannot be read.
KVW_API int GetBestSumRec(int32_t clientId, SumRec_t* out);
