// The family file manager: knows the data root, tax type and tax year in use
// and hands out family file objects. CFamFileMgr_DB, the class of the one
// process-wide instance g_pCFamFileMgr, adds what keeps family files and the
// client database consistent across every year: the family file of a client
// (rolling another year forward when the year has none), renumbering a
// client, changing an account code, removing a client, cloning one into
// another family. It caches the objects it hands out for clients.
#pragma once

#include <cstdint>
#include <vector>

#include "family/kv_file_dir.h"
#include "foundation/export.h"
#include "foundation/obj_array.h"

class CFamFile;
class CFamFileDB;

// Detailed codes of the manager beside those of the family file.
inline constexpr int kFamErrClientExists = 5;     // the new id is a client already
inline constexpr int kFamErrFileExists = 6;       // a family file carries the new id
inline constexpr int kFamErrLockedByOther = 777;  // another user holds the family's lock
// A client id, family file number or new id that cannot be one: not above 0,
// or a renumbering or clone of a client onto itself. Nothing is changed.
inline constexpr int kFamErrBadClientId = 998;

namespace kvw {

// Where the family file manager records its audit events; the flat
// interface's audit log installs itself here. Without one they are dropped.
class FamilyAudit {
 public:
  virtual void RecordEvent(uint16_t code, int32_t fileNumber, int value1, int value2, int value3,
                           const char* text) = 0;
  virtual void RecordSysEvent(int code, int value1, int value2, int value3, const char* text) = 0;

 protected:
  virtual ~FamilyAudit() = default;
};

// Installs the audit recorder (null removes it); returns the previous one.
FamilyAudit* SetFamilyAudit(FamilyAudit* audit);

}  // namespace kvw

class KVW_API CFamFileMgr : public CObjArray {
 public:
  CFamFileMgr();
  ~CFamFileMgr() override;

  // Virtual operations after the array's, in this order.
  // Stores the settings and initialises the family file directory with root
  // and tax type. False for a tax type outside 1..4 (kept as 0) and for a root
  // the directory refuses; the manager then does no work.
  virtual bool Init(const char* root, int taxType, int year, int options);
  // A new, not loaded object (not cached) when create is set or the file
  // exists; year 0 or less is the manager's.
  virtual CFamFileDB* GetFamFile(int32_t fileNumber, int year, bool create);
  virtual bool FileExists(int32_t fileNumber, int year);
  // The file exists and its family record can be read.
  virtual bool HasFamilyRecord(int32_t fileNumber, int year);
  // Whether the family file is there and holds no byte (its making stopped
  // before the header).
  bool FileIsEmpty(int32_t fileNumber, int year);
  // The family files of a year as new, not loaded objects the caller deletes;
  // null at the end.
  virtual CFamFile* GetFirstFamFile(int year, KvSearchHandle* search);
  virtual CFamFile* GetNextFamFile(int year, KvSearchHandle* search);

  int GetTaxType() const { return m_nTaxType; }
  int GetTaxYear() const { return m_nTaxYear; }
  const char* GetRoot() const { return m_pszRoot != nullptr ? m_pszRoot : ""; }

 protected:
  bool Ready() const { return m_bReady; }
  int YearOr(int year) const { return year > 0 ? year : m_nTaxYear; }

  int32_t m_nOptions;
  char* m_pszRoot;  // owned
  int32_t m_nTaxType;
  int32_t m_nTaxYear;

 private:
  bool m_bReady;
};

class KVW_API CFamFileMgr_DB : public CFamFileMgr {
 public:
  CFamFileMgr_DB();
  // Deletes every cached object, in use or not.
  ~CFamFileMgr_DB() override;

  bool Init(const char* root, int taxType, int year, int options) override;
  // The family file object of a client for a year, cached: one per family file
  // and year, whether loaded or not. A cached object holding nothing
  // uncommitted is read again when its file changed since. A missing file is
  // rolled forward from another year when asked, else (with the client
  // database) built from the database when asked. Its usage count is raised;
  // the caller gives it back with ReleaseFile. Objects of existing files come
  // unloaded (InitializeFromFile).
  virtual CFamFileDB* GetFamFileForClient(int32_t clientId, int year, int buildFlag,
                                          bool rollForward, bool buildFromDatabase, int* err);
  // A new object, not cached.
  virtual CFamFileDB* NewFamFileDB(int32_t fileNumber, int year, bool create);
  // Renumbers a client in every year's family file (renaming the files when
  // the client names them) and then in the client database. Never replaces a
  // family file (err 6), refuses under another user's lock (err 777); a year
  // that fails stops it and the years done are put back, so the family and
  // the database stay as they were.
  virtual bool RenumberClient(int32_t oldId, int32_t newId, int* err);
  // Every year's family file, then the client database (also without files);
  // false when a year or the database fails.
  virtual bool ChangeClientAcct(int32_t clientId, const char* account);
  // The client's record marked active or not for the year and stored.
  virtual bool SetClientActive(int32_t clientId, bool active, int year, bool thisAndLater);
  // Removes a client from every year's family file and summary file, then
  // from the client database; with whole family its whole family (the files
  // go when they have one head at most). Without it only that client goes
  // (its file only when it is the family's one member). False when any year
  // fails: the client is then kept in the database.
  virtual bool RemoveClient(int32_t clientId, bool wholeFamily);
  // A copy of a client with a new id in another family (or its own): the
  // client record, the permanent record and the other records, in the
  // manager's year. False, with the new record removed again, when the new
  // member does not join the target family.
  virtual bool CloneClient(int32_t sourceId, int32_t targetFileNumber, int32_t newId,
                           int memberType, int* err);
  // The cached object of that year for the client: one of whose members it
  // is, or the one of its family file.
  virtual CFamFileDB* FindCachedFamFile(int32_t clientId, int year);

  // A new, committed family file object for a year without one: rolled
  // forward from the nearest year that has the family, else built from the
  // database; not cached. Null when a year's file of the family could not be
  // read (the file made for it goes again).
  CFamFileDB* CreateFamilyForYear(int32_t clientId, int year);
  // Deletes the cached objects nobody uses; true when one went.
  bool ReleaseUnused();

  // CreateFamilyForYear with the reason it gives none: 0, or 12 when a year's
  // file could not be read.
  CFamFileDB* CreateFamilyForYear(int32_t clientId, int year, int* status);

 private:
  // The client's family file number from the database, else the id itself.
  int32_t FileNumberOf(int32_t clientId);
  CFamFileDB* FindCachedByFile(int32_t fileNumber, int year);
  void Cache(CFamFileDB* file);
  // Puts renumbered years back after a later year failed.
  void PutBack(int32_t fileNumber, int32_t oldId, int32_t newId, const std::vector<int>& years,
               const std::vector<char>& moved);
};

// The process's family file manager; null until the flat API's initialisation
// sets it (with kvw::SetFamilyFileManager).
extern KVW_API CFamFileMgr_DB* g_pCFamFileMgr;

namespace kvw {

// Sets g_pCFamFileMgr and with it the manager's half of the family files'
// source, which fills a family file being created (null removes both).
KVW_API void SetFamilyFileManager(CFamFileMgr_DB* manager);

}  // namespace kvw
