// The change log of one engine data file (its path plus ".lck"): a byte-range
// lock just past its end serialises writers across processes, and the entries
// appended under that lock name the records each writer changed, so that every
// other process can refresh just those records in its in-memory keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "foundation/export.h"
#include "kvwflat/kvwflat.h"
#include "platform/env.h"

// The 68-byte header at the start of every change log.
struct ChangeLogHeader {
  char signature[8];       // "FTRVLOG" and a zero byte
  int32_t headerLength;    // 68
  char version[8];         // "01.002", zero-padded
  int32_t entryFormat;     // 1 = text entries, anything else = binary entries
  int32_t entryLength;     // 40 for text entries, 4 for binary ones
  char creationStamp[40];  // creation time, decimal seconds since the epoch
};
static_assert(sizeof(ChangeLogHeader) == 68);
static_assert(offsetof(ChangeLogHeader, signature) == 0);
static_assert(offsetof(ChangeLogHeader, headerLength) == 8);
static_assert(offsetof(ChangeLogHeader, version) == 12);
static_assert(offsetof(ChangeLogHeader, entryFormat) == 20);
static_assert(offsetof(ChangeLogHeader, entryLength) == 24);
static_assert(offsetof(ChangeLogHeader, creationStamp) == 28);

class CChangeLog {
 public:
  // The file is opened by the first Initialize.
  explicit CChangeLog(const char* path);
  ~CChangeLog();
  CChangeLog(const CChangeLog&) = delete;
  CChangeLog& operator=(const CChangeLog&) = delete;

  // Opens the file (creating a binary log when missing) and checks its header;
  // later calls re-read the header only. 0 or a negative code.
  int Initialize();
  // Takes the write lock: the entry-length bytes at the current end of the log.
  // Nested calls only count. 0, or -1 / Initialize's code.
  int AcquireLock(const char* operationWord);
  // 0, or -1 when nothing can be unlocked. Only the outermost release unlocks.
  int ReleaseLock();
  // Writes the entry for seq into the locked range. 0 when written.
  int AppendChangeSeq(int32_t seq, const char* operationWord);
  // take: remember the creation stamp and the current end as the point from
  // which GetChangeSeqs reads; !take: forget it. 0 or a negative code.
  int SaveState(bool take);
  // The distinct sequence numbers named since the saved point, at most
  // capacity - 1 of them (-2 when there are more). 0 or a negative code; any
  // failure forgets the saved point.
  int GetChangeSeqs(int32_t* array, int* count, int capacity);

  // Takes back the entry appended under the held lock (its change was not
  // made after all). 0 or -1.
  int DropEntry();
  // Whether the last failed AcquireLock failed only because other writers
  // held the lock (a conflict worth retrying).
  bool LockWasBusy() const { return lockBusy_; }

  bool IsLockHeld() const { return lockHeld_; }
  bool IsStateSaved() const { return stateSaved_; }
  // The saved point moves past this object's own entry when nothing else was
  // pending: the writer's indexes already hold the change.
  void SkipOwnEntry(int64_t entryPosition);
  int64_t LockPosition() const { return lockPosition_; }
  const ChangeLogHeader& Header() const { return header_; }

 private:
  void Close();
  int OpenOnce(bool* existed);
  // The end of the last whole entry at or before end: a torn entry's
  // fragment is not part of the log.
  int64_t WholeEntriesEnd(uint64_t end) const;
  // The bytes a writer locks: the entry it appends and the one after it, so
  // that the next writer cannot lock past an entry whose change is unfinished.
  uint64_t LockSpan() const { return 2 * static_cast<uint64_t>(header_.entryLength); }
  // Whether the entry at `at` belongs to a writer still holding the lock,
  // that is still making its change.
  bool EntryInProgress(int64_t at);
  // The end of the open file, whether it still has a name (a log deleted
  // while open has none, though the handle keeps it) and when it last changed.
  kvw::platform::Status EndIfStillNamed(uint64_t* end, bool* named, int64_t* modified);
  int LastOsError() const { return lastOsError_; }

  std::string path_;
  std::unique_ptr<kvw::platform::File> file_;
  int handleNumber_ = -1;  // names the open file in messages
  ChangeLogHeader header_ = {};
  bool lockHeld_ = false;
  int lockDepth_ = 0;
  bool stateSaved_ = false;
  char savedStamp_[40] = {};
  int64_t savedReadPosition_ = 0;
  int64_t lockPosition_ = -1;
  int64_t lockTimeSeconds_ = 0;
  int lockTimeMilliseconds_ = 0;
  int lastOsError_ = 0;
  bool sharingRefused_ = false;  // the last open was refused by another's exclusive open
  bool lockBusy_ = false;
  // The end Initialize found just now (valid while endKnown_).
  uint64_t knownEnd_ = 0;
  bool endKnown_ = false;
  // The file open when the state was saved was replaced by another since.
  bool replaced_ = false;
  // The size and change time the open file had when its header was last
  // read (valid while headerCurrent_).
  bool headerCurrent_ = false;
  uint64_t headerEnd_ = 0;
  int64_t headerModified_ = 0;
};

// Writes a fresh header (format 1: text entries, else binary) to path,
// truncating an existing file when asked. 0; the short count when fewer than 68
// bytes were written; -1 when the file cannot be opened or written.
KVW_C_API int CreateEmptyChangeLogFile(const char* path, bool truncate, int format);

// The engine's read: up to length bytes at the file's position, retried with
// waits of 50, 100, 200, 400 and then 800 ms (at most 10 retries) while another
// process holds a lock on the range. The bytes read (0 at the end of the file),
// or -1 with *failure (when given) telling why.
int readwithretry(kvw::platform::File* file, void* buffer, int length,
                  kvw::platform::Status* failure = nullptr);

namespace kvw::engine {

// readwithretry at an offset, in one call per read.
int ReadAtWithRetry(kvw::platform::File* file, uint64_t offset, void* buffer, int length,
                    kvw::platform::Status* failure = nullptr);

inline constexpr char kLogSignature[8] = {'F', 'T', 'R', 'V', 'L', 'O', 'G', '\0'};
inline constexpr int kLogHeaderLength = 68;
inline constexpr int kTextEntryLength = 40;
inline constexpr int kBinaryEntryLength = 4;

// The 40-byte text entry: "%8d %s.%3.3d %-10.10s" cut to 39 characters and a
// line feed, with the date as year-month-day, 'T', hours:minutes:seconds (a day
// below 10 as a space and a digit). A null time gives "****-**-**T00:00:00".
void FormatTextEntry(char out[kTextEntryLength], int32_t seq, const std::tm* time, int milliseconds,
                     const char* operationWord);

}  // namespace kvw::engine
