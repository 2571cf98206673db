// The family file directory: where the family files of one tax type lie under
// a data root, and the operations on whole files (existence, path, opening a
// container, copy, move, delete, the searches of a year's files, the range of
// years present). One instance exists from load on; g_pCKVFileDir points to it
// and the family file manager initialises it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/export.h"

class CKVFile;

namespace kvw {
struct KvDirSearch;
namespace platform {
class File;
}
}

// The state of a search between its first and next calls; null (invalid) once
// the search has ended. A search abandoned before its end is given back with
// CKVFileDir::CloseSearch.
using KvSearchHandle = kvw::KvDirSearch*;

class KVW_API CKVFileDir {
 public:
  constexpr CKVFileDir() : m_szRoot{}, m_nErrorCode(0), m_nTaxType(0), m_bInit(false) {}
  CKVFileDir(const CKVFileDir&) = delete;
  CKVFileDir& operator=(const CKVFileDir&) = delete;

  // The virtual operations keep this slot order (0..12). Every one but Init and
  // GetErrorCode fails with FILE_ERR_NOTINIT before a successful Init; failures
  // leave a container code or an operating-system error number in
  // GetErrorCode.
  //
  // Tax type outside 1..4: FILE_ERR_BADTYPE. A root that is not an existing
  // folder (or has 256 characters or more): its error number. On failure the
  // previous root, tax type and state stay. May be called again.
  virtual bool Init(const char* root, int taxType);
  virtual bool FileExists(int32_t fileNumber, int year);
  virtual bool RemoveFile(int32_t fileNumber, int year);
  // Replaces an existing target; FILE_ERR_COPY on failure.
  virtual bool CopyFile(int32_t fileNumber, int year, int32_t targetFileNumber, int targetYear);
  // Copy to the new file number in the same year, then delete the old file;
  // FILE_ERR_MOVE when the copy fails (a failed delete is not reported).
  virtual bool MoveFile(int32_t fileNumber, int year, int32_t newFileNumber);
  // A container on the file (Init(path, year, create, stamp)), owned by the
  // caller; null with the container's code when it cannot be initialised.
  virtual CKVFile* OpenFile(int32_t fileNumber, int year, bool create, bool stamp);
  // The path, zero-terminated within capacity; false when it does not fit.
  virtual bool GetFilePath(char* out, unsigned capacity, int32_t fileNumber, int year);
  // Whether the family file is there and holds no byte: its making stopped
  // before the header, and the container makes it again like a missing one.
  bool FileIsEmpty(int32_t fileNumber, int year);
  // Oldest and newest year folder of the tax type (years 1991..2026); false
  // with FILE_ERR_NOFILE, oldest 2026 and newest 1990 when there is none.
  virtual bool GetYearRange(int* oldest, int* newest);
  // The family files of a year folder, in name order; the file number is the
  // numeric value of the file name. At the end: false, FILE_ERR_NOFILE and an
  // invalid handle.
  virtual bool FindFirstFile(int year, int32_t* fileNumber, KvSearchHandle* search);
  virtual bool FindNextFile(int year, int32_t* fileNumber, KvSearchHandle* search);
  // The same, keeping only files whose header carries the modified flag '1'.
  virtual bool FindFirstModified(int year, int32_t* fileNumber, KvSearchHandle* search);
  virtual bool FindNextModified(int year, int32_t* fileNumber, KvSearchHandle* search);
  virtual int GetErrorCode() const;

  // Declared after the slots above so they keep their places.
  virtual ~CKVFileDir();

  // Ends a search before its end; the handle becomes invalid.
  static void CloseSearch(KvSearchHandle* search);

  // MoveFile that never replaces a file: false with EEXIST when the target
  // is there (decided in one step with the rename), FILE_ERR_MOVE otherwise.
  bool MoveFileNoReplace(int32_t fileNumber, int year, int32_t newFileNumber);
  // GetYearRange from the year folders as they are now, for operations over
  // every year that must not miss a folder added since the range was first
  // taken (the remembered range follows).
  bool GetYearRangeAfresh(int* oldest, int* newest);

  const char* GetRoot() const { return m_szRoot; }
  int GetTaxType() const { return m_nTaxType; }
  bool IsInitialized() const { return m_bInit; }

 private:
  bool Fail(int code);
  bool Ready();
  bool PathOf(int32_t fileNumber, int year, std::string* path);
  // The folder number: 1, 2, 3, or 5013 for tax type 4.
  int FolderNumber() const;
  bool NextMatch(int32_t* fileNumber, KvSearchHandle* search, bool modifiedOnly);
  bool StartSearch(int year, int32_t* fileNumber, KvSearchHandle* search, bool modifiedOnly);
  // The copy behind CopyFile and MoveFile: 0 or the failure's code. Without
  // replace a target that is there is left alone. With keepSource the
  // source stays held (for a move to delete).
  int CopyWhole(const std::string& from, const std::string& to, bool replace,
                std::unique_ptr<kvw::platform::File>* keepSource);
  bool Move(int32_t fileNumber, int year, int32_t newFileNumber, bool replace);
  bool YearRange(int* oldest, int* newest, bool afresh);

  char m_szRoot[256];
  int32_t m_nErrorCode;
  int32_t m_nTaxType;
  bool m_bInit;
};

// The process-wide directory, there from load.
extern KVW_API CKVFileDir* g_pCKVFileDir;

namespace kvw {

// Deletes a family file under its lock (where the system allows it) with the
// replacement names the container keeps beside it; true when it is gone.
bool RemoveFamilyFile(const std::string& path);

// The year range GetYearRange remembers for the process context's data root is
// kept for the life of the process; tests that add year folders forget it.
void ForgetRememberedYearRangeForTesting();

}  // namespace kvw
