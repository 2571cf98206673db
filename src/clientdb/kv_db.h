// The client master database: one record-manager file of 90-byte client
// records for one tax type, reached through a CBtrvEx handle. It reads, writes
// and removes client records, hands out new client numbers and summary
// sequence numbers, answers who heads a family file and who is its spouse,
// renumbers, clones and re-accounts clients, and assembles a family from the
// records of one family file. It keeps no cache: every operation reads the
// file, which other processes share.
#pragma once

#include <cstdint>

#include "foundation/export.h"

class CBtrvEx;
class CFam;
class CKvDbRec;
class CPendingCheck;
struct KvDbRec_t;

namespace kvw {

// The database's own result codes beside the record manager's statuses.
inline constexpr int kKvDbNoFile = 20;
inline constexpr int kKvDbRefused = 99;
inline constexpr int kKvDbDuplicate = 5;
inline constexpr int kKvDbMissing = 4;
inline constexpr int kKvDbUnreadable = 2;
inline constexpr int kKvDbBadRange = -1;
inline constexpr int kKvDbNoFreeNumber = -2;

// Summary sequence numbers a client may carry.
inline constexpr uint32_t kFirstSumRecSeqNum = 1;
inline constexpr uint32_t kLastSumRecSeqNum = 300000;
// Client numbers GetNewClientNum hands out lie below this.
inline constexpr int32_t kClientNumberLimit = 99999999;
// The last year whose ref year (year - 1996) fits the record's 6 bits.
inline constexpr int kLastRefYear = 2059;
// Master sections orphanMakeFam reads, one per member number.
inline constexpr int kMaxFamilySections = 30;

}  // namespace kvw

class KVW_API CKvDb {
 public:
  CKvDb();
  // Deletes the pending-write check; the file is not closed here.
  ~CKvDb();
  CKvDb(const CKvDb&) = delete;
  CKvDb& operator=(const CKvDb&) = delete;

  // Binds the database to its open file for one tax type (1: individuals) and,
  // for individuals with a user id and the data root's "USE-PND" marker, sets
  // up the pending-write check. A file whose records are not 90 bytes long is
  // refused (false): the database then works as without a file.
  bool Init(CBtrvEx* file, int mode);
  CBtrvEx* GetFile() const { return m_pFile; }
  int GetMode() const { return m_nMode; }
  bool HasPendingCheck() const { return m_pPendingCheck != nullptr; }

  // ----- reading (status: the record manager's, 20 without a file)
  bool GetKvDbRec(int32_t clientId, KvDbRec_t* out, int* status);
  bool GetKvDbRecBySumRecSeqNum(uint32_t seq, KvDbRec_t* out, int* status);
  CKvDbRec* orphanGetKvDbRec(int32_t clientId);
  bool IsExist(int32_t clientId);
  bool GetFileId(int32_t clientId, int32_t* fileId, int* status);
  // The first / next record in client-number order; the record manager's
  // status. The middle arguments are not used.
  int StepFirst(KvDbRec_t* out, unsigned unused, unsigned* unusedLength, int32_t* position);
  int StepNext(KvDbRec_t* out, unsigned unused, unsigned* unusedLength, int32_t* position);

  // ----- families
  bool GetHouseHead(int32_t clientId, int32_t* headId, KvDbRec_t* headRec, int32_t* position,
                    int* status);
  // The head of a family file: in mode 1 its first record of client type 1,
  // in other modes its first record.
  bool GetHouseHeadForFileId(int32_t fileId, int32_t* headId, KvDbRec_t* headRec, int32_t* position,
                             int* status);
  // The first record of client type 2 of a family file; mode 1 only.
  bool GetSpouseForFileId(int32_t fileId, int32_t* spouseId, KvDbRec_t* spouseRec,
                          int32_t* position, int* status);
  // The clients with this SIN, at most capacity - 1 of them into ids (which
  // ends with a 0 entry); capacity 0 stores nothing.
  bool FindSinDuplicates(int32_t sin, int32_t* ids, unsigned capacity, unsigned* count);

  // ----- numbers
  // A client number in [start, end) that neither the file nor a family file
  // uses; -1 with *status -1 (bad range), 2 (no file), -2 (none free) or the
  // record manager's status.
  int32_t GetNewClientNum(int32_t start, int32_t end, int* status);
  // A free summary sequence number (1..300,000, never avoid) with *status 0;
  // 0 with *status 20 (no file), -2 (none free) or the record manager's status.
  uint32_t GetNewSumRecSeqNum(int* status, uint32_t avoid);

  // ----- writing
  // Inserts or updates the record by client number; 99 for a refused record
  // (client id <= 0, sequence number above 300,000, an insert without one).
  bool Commit(CKvDbRec* rec, bool insert, int* status);
  // Makes and stores a new client record, or accepts an existing one made
  // with the same client type, family file (when given) and creation time
  // (not stored again); null with *status 5 for a client number another
  // client holds (any existing one when no creation time is given), -1 for a
  // year past 2059.
  CKvDbRec* orphanMakeNewKvDbRec(int32_t clientId, int32_t fileId, unsigned clientType,
                                 uint32_t createTime, int year, const char* acct, int* status);
  bool Clone(int32_t sourceId, int32_t fileId, int32_t newId, unsigned clientType, int* status);
  bool Remove(int32_t clientId, bool wholeFile);
  bool Renumber(int32_t oldId, int32_t newId, int* status);
  bool ChangeAcct(int32_t clientId, const char* acct);
  // Writes the members' client records that are newer than the stored ones
  // (keeping the stored active years of other years). Always false.
  bool UpdateFromFam(CFam* family);

  // ----- families
  // The family of any of its clients for a year, from the database records of
  // its family file and, where that file exists, the member numbers of its
  // master sections; owned by the caller. *status 20 without a file, 1 when
  // the head's master section cannot be unpacked.
  CFam* orphanMakeFam(int32_t clientId, int year, bool includeInactive, int* status);

 private:
  // Client-number candidates and sequence numbers as the pending check sees them.
  bool PendingAllows(int32_t clientId, uint32_t seq);
  struct YearRange {
    bool known = false;
    int oldest = 0, newest = 0;
  };
  // A family file for the number in any year of the directory's range.
  bool FamilyFileExists(int32_t clientId, const YearRange& years);
  // The smallest and largest client numbers (known only when every number
  // lies from 1 to the limit, in any key order) and whether every number
  // between them is a client's (the record count says so).
  struct NumberSpan {
    bool known = false;
    int64_t first = 0, last = 0;
    bool gapless = false;
  };
  NumberSpan SpanOfNumbers();
  // First record of a family file (key 2) passing the filter.
  template <class Filter>
  bool FirstOfFile(int32_t fileId, Filter&& take, int32_t* id, KvDbRec_t* rec, int32_t* position,
                   int* status);
  uint32_t SearchSeqGap(uint32_t seq, uint32_t* probe);

  CBtrvEx* m_pFile;                // not owned
  CPendingCheck* m_pPendingCheck;  // owned
  int32_t m_nMode;
};

// The process's client database; null until the flat API's initialisation
// sets it (with kvw::SetClientDatabase).
extern KVW_API CKvDb* g_pCKvDb;

namespace kvw {

// Sets g_pCKvDb and with it the sources that reach the database from below:
// the database half of the family files' source (their recovery and backup
// check) and the summary files' client-record source (GetBestSumRec by client
// id). Null clears the pointer and removes them.
KVW_API void SetClientDatabase(CKvDb* db);

}  // namespace kvw
