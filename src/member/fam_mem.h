// Family members. CFamMem is the light form a family's member list holds: the
// client record, the summary record, the member number and the tax year, with
// the fixed 444-byte member header of the family record. CFamMemAllData is the
// full form of a family file: it adds the link to the family file and the
// member's records, created on demand, and the operations on all of them at
// once (commit, copy, roll-forward, calculated-results removal, member type).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/export.h"
#include "foundation/obj_array.h"
#include "member/mem_rec_owner.h"
#include "member/member_file.h"

class CFamFile;
class CKvDbRec;
class CSumRec;
class CMemRec;
class CMemRecPerm;
class CMemRecParaMgr;
struct KvDbRec_t;

class KVW_API CFamMem {
 public:
  static constexpr unsigned kSerializeLength = 444;
  static constexpr unsigned kClientRecordOffset = 4;
  static constexpr unsigned kSummaryOffset = 94;
  static constexpr unsigned kSummaryLength = 350;

  CFamMem();
  explicit CFamMem(int taxYear);
  explicit CFamMem(CFamMem* other);
  CFamMem(CKvDbRec* rec, int taxYear);
  virtual ~CFamMem();

  CFamMem(const CFamMem&) = delete;
  CFamMem& operator=(const CFamMem&) = delete;

  // The member from a client record for a tax year; the member number stays.
  virtual bool Init(CKvDbRec* rec, int taxYear);
  // 1 for CFamMem, 2 for CFamMemAllData.
  virtual int GetFamMemClassType();
  // Every member to 0/null/false without freeing.
  virtual void Clear();
  // Deletes both records, then Clear.
  virtual void CleanUp();
  virtual bool CopyFrom(CFamMem* other);

  // The 444-byte member header: member number, the 90-byte client record and
  // the summary record's stored form in 350 bytes.
  bool Load(void* src, unsigned length, unsigned* outLength);
  bool Serialize(void* dst, unsigned capacity, unsigned* outLength);
  unsigned GetSerializeLength() const { return kSerializeLength; }

  int32_t GetClientId() const { return m_nClientNumber; }
  int GetMemberNumber() const { return m_nMemberNumber; }
  void SetMemberNumber(int n) { m_nMemberNumber = n; }
  int GetTaxYear() const { return m_nTaxYear; }
  void SetTaxYear(int year) { m_nTaxYear = year; }
  CKvDbRec* GetCKvDbRec() const { return m_pClientRec; }
  CSumRec* GetCSummaryRec() const { return m_pSumRec; }
  bool IsValid() const { return m_bValid; }
  unsigned GetClientType() const;
  // Four characters: the summary record's code when it has one, else the client record's.
  void GetAcct(char* out) const;
  // The same text from one buffer shared by all calls.
  const char* GetAcct() const;
  void GetName(char* out, unsigned capacity) const;
  uint32_t GetYearProcStat() const;
  int IsActiveInYear() const;
  bool IsRestricted() const;
  bool GetMarkForDelete() const { return m_bMarkForDelete; }
  void SetMarkForDelete(bool mark) { m_bMarkForDelete = mark; }

 protected:
  bool m_bValid;
  int m_nTaxYear;
  int32_t m_nClientNumber;
  int m_nMemberNumber;
  bool m_bMarkForDelete;
  CSumRec* m_pSumRec;
  CKvDbRec* m_pClientRec;
};

class KVW_API CFamMemAllData : public CFamMem, public kvw::MemRecOwner {
 public:
  // Most records a commit removes in one call.
  static constexpr unsigned kMaxCollectedRemovals = 1000;

  // An empty member of that family file (which also gives the tax year).
  CFamMemAllData(kvw::MemberFile* family, int memberNumber);
  ~CFamMemAllData() override;

  int GetFamMemClassType() override;
  // Forgets the data and the local records without freeing them; the family
  // file link stays (it says where the member lives, not what it holds).
  void Clear() override;
  // Deletes the local records and both records, then Clear.
  void CleanUp() override;

  virtual bool GetHHId(int32_t* out);
  virtual bool Commit(int* error);
  virtual void ChangeAcct(const char* acct);
  virtual void Renumber(int32_t oldId, int32_t newId);
  virtual bool SetActive(bool active, int year, bool thisAndLater);
  virtual bool IsDirty();

  // ----- records
  // The local record of that id and plan, created on first use (null when the
  // factory gives none). The last argument has no effect.
  CMemRec* GetRec(int recordId, int planId, bool unused = false);
  CMemRecPerm* GetPermRec();
  CMemRecParaMgr* GetMemRecParaMgr(int recordId, int planId);
  bool AccessRec(int recordId, int planId);
  int GetRecordSection(int recordId, int planId) const;
  CMemRec* GetFirstLocalRec(unsigned* position);
  CMemRec* GetNextLocalRec(unsigned* position);
  bool MakeAllRecordsLocal();
  bool DropLocalData(bool commitFirst);

  // ----- sections of the family file (false without one)
  bool ReadSection(int section, void* buffer, unsigned capacity, unsigned* length, int* error);
  bool WriteSection(int section, const void* data, unsigned length, int* error);
  bool ClearSections(int* sections, unsigned count, int* error);
  bool ClearSectionsInRange(int first, int last, int* error);

  // ----- whole member
  bool CopyFrom(CFamMemAllData* other);
  using CFamMem::CopyFrom;
  bool CopyRecsFrom(CFamMemAllData* source);
  bool RollForward(CFamMemAllData* source);
  bool ChangeMemberType(unsigned type);
  void SetSumRecSeqNum(int n);
  void In_Re_Activate(int operation, int* code, int* year);

  // ----- calculated results
  void RemoveCalcEfile(int plan);
  void RemoveCalcPrint(int plan);
  void RemoveCalcResults(int plan);
  void RemoveCalcResultsAllPlans();
  // Freezes the print queue (records 30.. of plan 0, as far as the chain flags
  // lead) as the snapshot of a jurisdiction: 50.. for 2 (Quebec), 40.. for any
  // other. Every buffer is read before the first snapshot record is written,
  // and each is written at once; targets the queue does not reach are removed
  // at the member's next commit. False with *error 1 (no queue), a buffer's
  // load code, a snapshot record's commit code, or 99 (no memory).
  bool CopyPrintQueueToLockedJur(int jurisdiction, int* error);

  // ----- derived records
  bool UpdateKvDbRec();
  bool UpdateSumRec();
  // The last UpdateSumRec had to rebuild the summary record and could not
  // (the permanent record is unreadable or too short): the summary record is
  // the one from before the changes, and the commit does not store it.
  bool SumRecBuildRefused() const { return m_bSumRecRefused; }
  void GetRecBuffNotification(int recordId, int planId, void* buffer, unsigned length);
  void SetRecBuffNotification(int recordId, int planId, const void* source, unsigned length);

  CFamFile* GetParentFamFile() const;
  kvw::MemberFile* GetMemberFile() const { return m_pFamily; }
  void SetParentFam(kvw::MemberFile* family) { m_pFamily = family; }

  // ----- kvw::MemRecOwner
  CFamMemAllData* OwnerFamMem() override { return this; }
  int OwnerMemberNumber() override { return m_nMemberNumber; }
  int32_t OwnerFileNumber() override;
  int OwnerFamilyTaxYear() override;
  bool OwnerReadSection(int section, void* buffer, unsigned capacity, unsigned* length,
                        int* error) override;
  bool OwnerWriteSection(int section, const void* data, unsigned length, int* error) override;
  bool OwnerRemoveSections(int* sections, unsigned count, int* error) override;
  bool OwnerReadSecurityFailed() override;
  void OwnerGetNotification(int recordId, int planId, void* buffer, unsigned length) override;
  void OwnerSetNotification(int recordId, int planId, const void* source, unsigned length) override;
  const KvDbRec_t* OwnerClientRecord() override;
  int32_t OwnerClientNumber() override { return m_nClientNumber; }
  unsigned OwnerClientType() override { return GetClientType(); }
  void OwnerAcct(char acct[4]) override { GetAcct(acct); }
  bool OwnerFamilyHeadId(int32_t* id) override;
  bool OwnerFamilySpouseId(int32_t* id) override;
  bool OwnerChangeMemberType(unsigned type) override { return ChangeMemberType(type); }

 protected:
  bool AddLocalRec(CMemRec* rec);
  CMemRec* MemRecFactory(int recordId, int planId);

 private:
  // Marks the records of the given ids in one plan for deletion.
  void MarkForDeletion(std::initializer_list<int> ids, int plan);
  // The summary sequence number the member is known by.
  uint32_t SummarySeqNum() const;

  kvw::MemberFile* m_pFamily;
  CObjArray m_localRecs;
  bool m_bSumRecRefused = false;
};
