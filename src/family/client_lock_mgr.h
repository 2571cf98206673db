// Advisory locks on families, shared by every user of a data root: one lock
// file per tax type lists which user holds which family. The application asks
// for the lock before it edits a family; a lock whose holder runs no instance
// of the application any more (its settings file is not held) is stale and
// is taken over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/export.h"

namespace kvw::platform {
class File;
}

// One lock: the record of the lock file and of the interface.
struct tagClientLock_t {
  int32_t clientId;  // family file number of the locked family
  char user[4];      // the holder's user id, not terminated
  int32_t time;      // when the lock was taken, seconds since the Unix epoch
};
static_assert(sizeof(tagClientLock_t) == 12);
static_assert(offsetof(tagClientLock_t, user) == 4);
static_assert(offsetof(tagClientLock_t, time) == 8);

class KVW_API CClientLockMgr {
 public:
  // The lock file holds at most this many records; the buffer has room for one more.
  static constexpr int kMaxLocks = 100;
  static constexpr int kBufferRecords = kMaxLocks + 1;
  static constexpr int kOpenAttempts = 5;
  static constexpr uint32_t kRetryWaitMs = 500;
  // Where a running instance's settings file keeps its description and user id.
  static constexpr unsigned kDescriptionOffset = 859;
  static constexpr unsigned kDescriptionLength = 31;
  static constexpr unsigned kUserIdOffset = 980;

  CClientLockMgr();
  ~CClientLockMgr();
  CClientLockMgr(const CClientLockMgr&) = delete;
  CClientLockMgr& operator=(const CClientLockMgr&) = delete;

  // Takes the lock on a family for the current user, giving up any other lock
  // the user holds. holder (5 bytes) and holderInfo (32 bytes, optional) are
  // cleared and *lock zeroed first. True once the new record is written into
  // the lock file (*lock then holds it). False when a user with a running
  // instance holds the family (holder: that user's id, holderInfo: the
  // instance's description; the caller keeps its own lock), and, with holder
  // empty, when the lock file stays busy or cannot be written.
  bool Lock(tagClientLock_t* lock, int32_t clientId, char* holder, char* holderInfo);
  // Removes every lock of the current user and the record equal to *lock, then
  // zeroes *lock. The file stays as it was when it cannot be opened.
  void UnLock(tagClientLock_t* lock);
  // Removes every lock on the family (client id above 0), whoever holds it.
  void UnLockByAdministrator(int32_t clientId);
  // Removes every lock of the user (case and trailing blanks do not matter).
  void UnLockByAdministrator(const char* user);
  // holder (5 bytes) becomes "????", or the user of the first lock on the
  // family; true when the family is locked (by anyone, the current user too).
  bool IsLocked(int32_t clientId, char* holder);
  // The records of the lock file as GetFirstLock reads them; false with a
  // zeroed record at the end or when the file cannot be read.
  bool GetFirstLock(tagClientLock_t* lock);
  bool GetNextLock(tagClientLock_t* lock);

 private:
  // Reads the lock file into the buffer; for writing the file stays open
  // (exclusively) until WriteLocks. False when it cannot be opened or, for
  // writing, read.
  bool ReadLocks(bool forWriting);
  // Writes the buffer's records over the file, cuts it to them and closes it.
  bool WriteLocks();
  void BuildLock(tagClientLock_t* lock, int32_t clientId);
  void AddLockToBuff(const tagClientLock_t* lock);
  // The first record on the family whose user is not `exceptUser` (null: any).
  bool FindInBuffer(int32_t clientId, tagClientLock_t* lock, const char* exceptUser = nullptr);
  // Removes every record on the family (client id above 0) and, with a user,
  // every record of that user. True when a record went.
  bool CleanLockBuffer(int32_t clientId, const char* user);
  // Removes the records equal to *lock (client id and user).
  bool CleanLockBuffer(const tagClientLock_t* lock);
  void CloseLocks();

  std::unique_ptr<kvw::platform::File> m_pFile;  // open only between ReadLocks(true) and WriteLocks
  int32_t m_nCount;
  int32_t m_nCursor;
  tagClientLock_t* m_pBuffer;  // kBufferRecords records, allocated on demand
};

namespace kvw {

// The lock file of the context's data root and tax type:
// "<root>\T<n>\KV<n>#lock"; false for a tax type outside 1..4.
bool ClientLockFilePath(std::string* path);

// Whether the user (up to 4 characters, trailing blanks and zeros dropped)
// runs an instance of the application on the context's data root: its
// settings file, or one of the "KV#0*.SET" files, is held and names the user.
// The description of that instance goes to info (32 bytes) when given. An
// empty user id, or one that cannot name a settings file of its own, runs nothing.
bool ClientLockHolderRuns(const char user[4], char* info);

// User ids as the lock file compares them: 4 characters at most, trailing
// blanks and zeros dropped, case ignored.
bool SameLockUser(const char* a, const char* b);

}  // namespace kvw
