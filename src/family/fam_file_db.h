// A family file bound to the client database, as the family file manager
// hands it out: its commit also stores the changed client records in the
// database, it fills a new year's file by rolling another year's family
// forward, and it removes, renumbers and re-accounts members. A usage count
// tells the manager whether a cached object is still in use.
#pragma once

#include <cstdint>
#include <vector>

#include "family/family_file.h"
#include "foundation/export.h"

class CKVFile;

class KVW_API CFamFileDB : public CFamFile {
 public:
  // CopyFrom goes through a family record of at most this size.
  static constexpr unsigned kCopyBufferSize = 20240;

  // The family file of the directory's data root and tax type (year 0: the
  // context's year), its container from the family file directory; with
  // create a missing file is created (and the first commit stamps it). The
  // container is null when the file cannot be opened or created.
  CFamFileDB(int32_t fileNumber, int year, int reserved, bool create);
  ~CFamFileDB() override;

  void IncUsageCount() { ++m_nUsageCount; }
  void DecUsageCount() { --m_nUsageCount; }
  void ReleaseFile() { DecUsageCount(); }

  // ----- CFam / CFamFile
  // This family becomes a copy of other (every member), through its record.
  bool CopyFrom(CFam* other) override;
  // CFamFile::Commit, then the client records that changed go to the client
  // database. False with the family file's code when that commit fails, and
  // with the first failing status when a database write fails: records
  // written are clean, those that failed stay dirty for the next commit.
  bool Commit(int* err) override;
  // Loads the family afresh, then every member applies the renumbering.
  virtual bool Renumber(int32_t oldId, int32_t newId);
  // clientId < 1: every member takes the account code; otherwise that member
  // (false when it is not one).
  virtual bool ChangeAcct(int32_t clientId, const char* account);

  // Removes a member of this family (false for one that is not a member);
  // the family record and the removal of the member's sections follow at the
  // next commit, sections only once the record without the member is
  // written, so a commit that fails leaves the member whole in the file.
  bool RemoveMember(int32_t clientId);
  bool RemoveMember(CFamMemAllData* member);
  // Fills this year's file from another year's loaded family: the members
  // with their years' records rolled forward, nothing written until the
  // caller commits. A file that already holds changes of its own is copied
  // to the backup folder "rl" and this object takes its family from it
  // instead (true), so a commit never puts a roll-forward over another
  // writer's family. False for no source, no file, a corporation source
  // without its permanent data, or a copy that fails.
  bool RollForwardFrom(CFamFile* source);

  // Whether this object holds anything its file does not: a new file not yet
  // stamped, members added or removed, dirty records, or (with a client
  // database) client records not yet stored.
  bool HasUncommittedChanges();

 private:
  // The container from the family file directory, and whether opening it
  // made the file.
  struct Opened {
    CKVFile* file = nullptr;
    bool created = false;
    int year = 0;
  };
  static Opened OpenContainer(int32_t fileNumber, int year, bool create);
  CFamFileDB(int32_t fileNumber, const Opened& opened);

  void RemoveSectionsOfRemovedMembers();
  // Member numbers whose sections go once the family record no longer lists them.
  std::vector<int> m_removedNumbers;
};
