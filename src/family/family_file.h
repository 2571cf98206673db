// A family bound to its family file: finds the file from a family file number
// and tax year, loads the family record and the members from it (recovering a
// record that cannot be read from the client database or the previous year's
// file), gives the members their section access, and commits the family
// record, every member's records and the summary records of the year.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "family/family_record.h"

#include "family/fam.h"
#include "foundation/export.h"
#include "member/member_file.h"

class CKVFile;
class CFamMemAllData;
namespace kvw {
struct KvFileImage;
}

// Detailed codes of the family file beside the container's.
inline constexpr int kFamErrMissing = 4;         // family file missing, or newly created
inline constexpr int kFamErrCommitRefused = 12;  // the last load ended unresolved
inline constexpr int kFamErrWritePath = 99;      // a write was entered (kept after success)
inline constexpr int kFamErrNoContainer = 995;   // commit without a file
// A family's members carry the numbers 1..29 that their sections are formed
// from: a 30th member cannot join, and a commit with a member carrying
// another number is refused with this code before anything is written.
inline constexpr int kFamErrNoMemberNumber = 996;
inline constexpr int kMaxMemberNumber = 29;
// Another writer changed the members the file's family record lists since
// this object read it (or the file gained a family record this object never
// read): the commit is refused before anything is written, since writing
// would drop that writer's members or hand their sections to others.
inline constexpr int kFamErrChangedElsewhere = 997;

class KVW_API CFamFile : public CFam, public kvw::MemberFile {
 public:
  // The packed family record is read into this much; unpacked it takes its
  // header's length, at least kMinUnpackSize and at most kMaxUnpackSize.
  static constexpr unsigned kReadBufferSize = 65535;
  static constexpr unsigned kMinUnpackSize = 10000;
  static constexpr unsigned kMaxUnpackSize = 100000;

  // The family file of the context's data root and tax type; year 0 is the
  // context's year. With create, a missing file is created (and the first
  // commit stamps it). A container that fails stays attached and fails later
  // operations.
  CFamFile(int32_t fileNumber, int year, int reserved, bool create);
  // The family file at a path; the file number is the file's name.
  CFamFile(const char* path, int year);
  ~CFamFile() override;

  // ----- CFam
  void Clear() override;
  // Deletes the container and the members; file number and flags stay.
  void CleanUp() override;
  bool AddMemberNoTakeOwnership(CFamMem* source) override;
  bool AddMemberAndTakeOwnership(CFamMem* member) override;
  // The member's record of that type and plan, read whole.
  virtual bool GetClientRec(int32_t clientId, int recordType, int plan, void* buffer,
                            unsigned capacity, unsigned* length);
  virtual bool Commit(int* err);

  // "<root>\T<n>\<year>\<file number>.<letter><yy>" of the context's root and
  // tax type (year 0: the context's year); false for a tax type without
  // letter or when the text with its zero byte needs capacity bytes or more.
  static bool BuildFamilyFilePath(char* out, unsigned capacity, int32_t fileNumber, int year);

  // The lowest number 1..29 that no member carries and whose sections the
  // file does not hold (a file may keep the sections of a member its family
  // record lost); 0 when none is left.
  int GetUnusedMemberNumberForNewMember() const;
  // A member without number, or with one another member carries, gets a free
  // one; false for a client id already present or a full family.
  bool AddMemberAndTakeOwnership(CFamMemAllData* member);
  bool AddMemberNoTakeOwnership(CFamMemAllData* source);

  bool IsSysPwdOK(const char*) { return false; }
  bool IsIndivPwdOK(const char*) { return false; }
  bool IsRequireIndivPwd() { return false; }
  int32_t GetFileId() const { return m_nFileNumber; }
  bool GetReadSecurityFail() const { return m_bReadSecurityFail; }
  bool IsNewFile() const { return m_bNewFile; }
  CKVFile* GetKVFile() const { return m_pFile; }
  int GetUsageCount() const { return m_nUsageCount; }
  // Whether the file was written since this object last read or committed
  // it (false when that cannot be told).
  bool FileChangedSinceRead();
  // Whether the members this object holds (number and client id) differ from
  // those it read from the file, or last wrote to it.
  bool MembersDifferFromRead() const;
  // Whether the family record this object last read or wrote lists the client.
  bool ReadRecordListsClient(int32_t clientId) const;

  // ----- loading
  // Loads the family of the file (see family_file.cpp); *err: 0, 4 for a file
  // missing or created, or the code that stayed unresolved.
  bool LoadWithCreate(int32_t fileNumber, int year, bool force, bool create, int* err);
  bool Load(int32_t fileNumber, int year, bool force, int* err);
  bool InitializeFromFile(bool unused);
  // Loads what the file itself holds, recovering nothing from elsewhere (a
  // file without a family record leaves the family empty); false when the
  // load ended unresolved.
  bool LoadOwnRecord();

  // ----- sections
  bool ReadSection(int section, void* buffer, unsigned capacity, unsigned* length, int* err);
  // *err is 99 from the start (and stays 99 after a success); a failure the
  // message callback answers with 1 is tried again.
  bool WriteSection(int section, const void* data, unsigned length, int* err);
  bool AppendToSection(int section, const void* data, unsigned length, int* err);
  bool RemoveSections(int* const sections, unsigned n);
  bool RemoveSectionsInRange(int low, int high);
  unsigned GetSectionLength(int section);
  bool AccessSection(int section);
  void SetModified(char flag);

  // ----- whole family
  bool DropLocalData(bool commitFirst);
  // Moves permanent data that earlier corporation files kept in the yearly and
  // carry-forward records into the permanent record, then commits.
  bool ConvertT2Perm();

  // ----- kvw::MemberFile
  CFamFile* FileAsFamFile() override { return this; }
  int32_t FileNumber() override { return m_nFileNumber; }
  int FileTaxYear() override { return GetTaxYear(); }
  bool FileReadSecurityFailed() override { return m_bReadSecurityFail; }
  bool FileReadSection(int section, void* buffer, unsigned capacity, unsigned* length,
                       int* error) override;
  bool FileWriteSection(int section, const void* data, unsigned length, int* error) override;
  bool FileAppendToSection(int section, const void* data, unsigned length, int* error) override;
  bool FileRemoveSections(int* sections, unsigned count) override;
  bool FileRemoveSectionsInRange(int low, int high) override;
  bool FileAccessSection(int section) override;
  bool FileSectionsExist(const int* sections, char* flags, int count) override;
  bool FileFamilyHeadId(int32_t* id) override;
  bool FileFamilySpouseId(int32_t* id) override;

 protected:
  // A family file object on a container that was opened elsewhere (the family
  // file directory's OpenFile); takes ownership of it, which may be null.
  CFamFile(int32_t fileNumber, int year, CKVFile* file, bool newFile);

  CFamMem* MemberFactory() override;
  // The file's family record has gone (all its sections were removed).
  void NoteFileHoldsNoRecord() { m_readMembers.clear(); }
  // From now on a load keeps what it read of the file (up to kReadAheadLimit
  // of its first bytes, on the open that reads the family record), and the
  // members' records come from there until this object changes the file: the
  // family and its records as they were at one moment, for one open of the
  // file instead of one per record.
  void EnableReadAhead() { m_bReadAhead = true; }
  static constexpr size_t kReadAheadLimit = 65536;
  // The lowest number 1..29 no member carries, and with askFile whose
  // sections the file does not hold; 0 when none.
  int FreeMemberNumber(bool askFile) const;

  CKVFile* m_pFile;  // owned
  int32_t m_nUsageCount;
  int32_t m_nFileNumber;
  bool m_bReadSecurityFail;
  bool m_bNewFile;

 private:
  // What the file's family record listed when this object last read or wrote
  // it (empty: no family record), and the file's change counter then.
  kvw::famrec::MemberList m_readMembers;
  int32_t m_nReadWriteCount = -1;
  // The change counter after this object's last write (-1: failed or none).
  int64_t m_nOwnWriteCounter = -1;
  bool m_bOwnRecordOnly = false;
  bool m_bReadAhead = false;
  std::unique_ptr<kvw::KvFileImage> m_pReadAhead;
  // Drops what the last load kept of the file: this object changes it.
  void DropReadAhead();
  // A member's section from the read-ahead: 1 served (true or false as the
  // container would answer), 0 not held there.
  int ReadAheadSection(int section, void* buffer, unsigned capacity, unsigned* length, int* error,
                       bool* ok);
  void NoteFileAsRead(const unsigned char* plain, unsigned plainLength);
  void NoteWriteCount();
  // The members the packed family record currently in the file lists.
  static kvw::famrec::MemberList MembersOfPacked(const unsigned char* packed, unsigned length);

  // One open of the file and its reading passes; the outcome is decided by the caller.
  bool OpenAndRead(int32_t fileNumber, int year, bool create, bool outermost, bool pinned, int* err,
                   int* state, bool* recordErr);
  bool ReadPasses(int32_t fileNumber, int year, bool create, bool missing, bool outermost,
                  bool pinned, int* err, int* state, bool* recordErr);
  // Rebuilds an unreadable family record into *plain: the database's family, else
  // the previous year's record. True when one was found.
  bool Recover(int32_t fileNumber, int year, bool outermost, bool pinned, int* err,
               std::vector<unsigned char>* plain, unsigned* plainLength);
  // Whether a corporation or partnership family lacks the permanent data that
  // earlier files kept in the yearly record.
  bool LacksPermanentData();
  // A container write between the two watched-section checks; what is "Wr"
  // (a damaging write is reported) or "Ap". *code (when given): 0, or the
  // container's code as the write left it.
  template <class Write>
  bool VerifiedWrite(const char* what, int section, unsigned length, int* code, Write&& write);
  bool WriteFamilyRecord(const unsigned char* plain, unsigned plainLength, int* err);
  void BackUpOtherFamilyFile(int32_t fileNumber, int year);
};
