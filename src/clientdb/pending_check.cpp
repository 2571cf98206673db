/*
 * Grants a number by looking it up in a shared table and, if no other user holds it, putting the
 * caller's entry at the front of that table. Test drives the work: Initialize opens, locks and
 * reads the file into m_image, Find and RemoveEntry work on that copy, Write stores it whole, and
 * Close unlocks. The exclusive lock spans the read and the write, so two users who get the lock
 * cannot both find the same number free.
 */
#include "clientdb/pending_check.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/context.h"
#include "foundation/date_text.h"
#include "platform/path.h"

namespace {

namespace platform = kvw::platform;

constexpr char kSignature[8] = "KVPENDG";
constexpr char kVersion[8] = "01.001";
// Eleven attempts make ten sleeps: 25, 50, 100, 200, 400 and then 800 five times, 4775 ms in all,
// since 400 is still doubled and 800 is not.
constexpr int kLockAttempts = 11;
constexpr uint32_t kFirstLockSleepMs = 25;
constexpr uint32_t kLastDoublingMs = 500;  // sleeps double while at most this
constexpr int kWriteRetries = 5;
constexpr int kUnlockAttempts = 5;
constexpr uint32_t kUnlockSleepMs = 50;

constexpr size_t kMaxDataRoot = 255;
constexpr size_t kLogSize = 640;

void Log(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

void Log(const char* format, ...) {
  if (kvw::Ctx().messageCallback == nullptr) return;
  char text[kLogSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  kvw::ReportMessage(2, 0, text);
}

char Fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsEmpty(const PendingEntry_t& e) { return e.clientId == 0 && e.seq == 0; }

void MakeEmptyImage(PendingFile_t* image) {
  std::memset(image, 0, sizeof *image);
  std::memcpy(image->signature, kSignature, sizeof kSignature);
  image->length = static_cast<int32_t>(sizeof *image);
  std::memcpy(image->version, kVersion, sizeof kVersion);
}

// Handles in the log: a number per open, since the platform's files have none.
int NextHandleNumber() {
  static int counter = 0;
  return ++counter;
}

}  // namespace

bool CPendingCheck::PathInDataRoot(const char* dataRoot, std::string* path) {
  if (dataRoot == nullptr || std::strlen(dataRoot) > kMaxDataRoot) return false;
  *path = std::string(dataRoot) + platform::kPathSep + "T1" + platform::kPathSep + "kv1db.pnd";
  return true;
}

CPendingCheck::CPendingCheck(const char* path, const char* userId)
    : m_path(),
      m_userId(),
      m_handle(-1),
      m_image(),
      m_entryLimit(kPendingEntries),
      m_locked(false),
      m_lockLength(0),
      m_firstOpen(true),
      m_reserved(false),
      m_osError(0) {
  // The strict comparison keeps room for the terminating zero: the buffer has 269 bytes, so 268
  // characters fit. A refused path leaves m_path empty, and Initialize then opens nothing.
  if (path != nullptr && std::strlen(path) < sizeof m_path) {
    std::memcpy(m_path, path, std::strlen(path) + 1);
  }
  if (userId != nullptr) {
    for (int i = 0; i < 4 && userId[i] != '\0'; ++i) m_userId[i] = userId[i];
  }
}

CPendingCheck::~CPendingCheck() { Close(); }

// Compares without regard to ASCII case and over four characters at most, so longer ids with the
// same first four count as one user. Shorter ids must end at the same place.
bool CPendingCheck::IsOwn(const PendingEntry_t& e) const {
  for (int i = 0; i < 4; ++i) {
    if (Fold(e.userId[i]) != Fold(m_userId[i])) return false;
    if (e.userId[i] == '\0') return true;
  }
  return true;
}

// Initialize ignores the result and opens the file again either way: when another user created it
// first, the second open finds that user's file. The exclusive handle is closed on return, before
// the shared open.
bool CPendingCheck::CreateFile() {
  platform::OpenOptions options;
  options.access = platform::Access::kReadWrite;
  options.share = platform::Share::kExclusive;
  // Only a file that is not there is created: another user's new file, with
  // its first entry, is never replaced by an empty one.
  options.disposition = platform::Disposition::kCreateNew;
  std::unique_ptr<platform::File> file;
  platform::Status s = platform::GetEnv()->OpenFile(m_path, options, &file);
  if (!s.ok()) return false;
  // On POSIX the new file exists a moment before its creator holds the lock,
  // and another user may give it its first image in between (see Initialize):
  // only a file still empty under the lock is written.
  uint64_t size = 0;
  if (file->Size(&size).ok() && size != 0) return true;
  PendingFile_t empty;
  MakeEmptyImage(&empty);
  return file->WriteAt(0, &empty, sizeof empty).ok();
}

// On true the file is open, locked and read into m_image. On false it can still be open, and with
// status -3 locked too, so the caller must run Close in both cases.
bool CPendingCheck::Initialize(int* status) {
  *status = -1;
  platform::Env* env = platform::GetEnv();
  if (m_file == nullptr && m_path[0] != '\0') {
    platform::OpenOptions options;
    options.access = platform::Access::kReadWrite;
    options.share = platform::Share::kShared;
    platform::Status s = env->OpenFile(m_path, options, &m_file);
    if (s.code == platform::Err::kNotFound) {
      CreateFile();
      s = env->OpenFile(m_path, options, &m_file);
    }
    m_osError = s.os_error;
    if (s.ok()) m_handle = NextHandleNumber();
  }
  if (m_file == nullptr) {
    Log("Fail open pending file %s errno = %d", m_path, m_osError);
  } else if (m_firstOpen) {
    Log("Pending file %s open OK fh=%d", m_path, m_handle);
  }
  m_firstOpen = false;

  if (m_file != nullptr) {
    std::memset(&m_image, 0, sizeof m_image);
    uint32_t sleep = kFirstLockSleepMs;
    for (int attempt = 1; attempt <= kLockAttempts; ++attempt) {
      platform::Status s = m_file->LockRange(0, sizeof m_image, platform::LockMode::kExclusive);
      if (s.ok()) {
        m_locked = true;
        m_lockLength = static_cast<int>(sizeof m_image);
        break;
      }
      m_osError = s.os_error;
      if (attempt == kLockAttempts) break;
      env->SleepMs(sleep);
      if (sleep <= kLastDoublingMs) sleep *= 2;
    }
    if (!m_locked) {
      *status = -2;
    } else {
      // A file of no bytes was created by a user who could not write its
      // first image (on POSIX another user can lock the new file before its
      // creator does): give it that image now, under the lock, instead of
      // leaving a file that every later check would find unreadable.
      uint64_t size = 0;
      if (m_file->Size(&size).ok() && size == 0) {
        PendingFile_t empty;
        MakeEmptyImage(&empty);
        m_file->WriteAt(0, &empty, sizeof empty);
      }
      platform::Status s = m_file->ReadExactAt(0, &m_image, sizeof m_image);
      m_osError = s.os_error;
      if (s.ok() && std::memcmp(m_image.signature, kSignature, sizeof kSignature) == 0) {
        *status = 0;
        return true;
      }
      *status = -3;
    }
  }
  Log("Pending check.Initialize failed ret %d fh=%d, errno=%d", *status, m_handle, m_osError);
  return false;
}

// Another user's matching entry wins: it is returned at once, even when an own entry was already
// met. A 0 asked for matches any value there, so (1200, 0) meets 1200/300. Otherwise the result is
// the best own entry, or -1.
int CPendingCheck::Find(int32_t clientId, int32_t seq, bool* own) const {
  *own = false;
  if (clientId <= 0 && seq <= 0) return -1;
  int kept = -1;
  int keptScore = -1;
  for (int i = 0; i < m_entryLimit; ++i) {
    const PendingEntry_t& e = m_image.entries[i];
    if (IsEmpty(e)) continue;
    if (!IsOwn(e)) {
      if ((clientId == 0 || clientId == e.clientId) && (seq == 0 || seq == e.seq)) return i;
      continue;
    }
    // An equal number counts 4, and a stored number that can fill a requested 0 counts 2: asking
    // (0, 300) of an own 1200/0 scores 2. An own entry that scores 0 is still kept, because
    // keptScore starts at -1.
    int score = 0;
    if (clientId == 0 && e.clientId != 0) score += 2;
    if (seq == 0 && e.seq != 0) score += 2;
    if (clientId != 0 && clientId == e.clientId) score += 4;
    if (seq != 0 && seq == e.seq) score += 4;
    if (score >= keptScore) {  // a later entry wins a tie
      kept = i;
      keptScore = score;
    }
  }
  *own = kept >= 0;
  return kept;
}

// Closes the gap so that the newest-first order stays; for the last index nothing is moved and the
// entry is just cleared.
void CPendingCheck::RemoveEntry(int i) {
  PendingEntry_t* e = m_image.entries;
  std::memmove(&e[i], &e[i + 1],
               sizeof(PendingEntry_t) * static_cast<size_t>(m_entryLimit - 1 - i));
  std::memset(&e[m_entryLimit - 1], 0, sizeof(PendingEntry_t));
}

bool CPendingCheck::Test(int32_t clientId, int32_t seq, int* status) {
  int ignored = 0;
  if (status == nullptr) status = &ignored;
  *status = 0;
  bool result = true;
  bool foundOwn = false;

  if (Initialize(status)) {
    int i = Find(clientId, seq, &foundOwn);
    if (i >= 0 && !foundOwn) {
      *status = 5;
      result = false;
    } else {
      int32_t newClient = clientId;
      int32_t newSeq = seq;
      if (foundOwn) {
        const PendingEntry_t& mine = m_image.entries[i];
        // A 0 asked for takes the stored number, so (0, 300) on an own 1200/0 becomes 1200/300.
        // This must come before RemoveEntry, which shifts the entries that mine refers to.
        if (clientId == 0) newClient = mine.clientId;
        if (seq == 0) newSeq = mine.seq;
        RemoveEntry(i);
      }
      // A user has one entry at a time.
      for (int j = m_entryLimit - 1; j >= 0; --j) {
        // Running from the end downwards, a removal shifts only entries already checked, so none
        // is skipped.
        if (!IsEmpty(m_image.entries[j]) && IsOwn(m_image.entries[j])) RemoveEntry(j);
      }
      PendingEntry_t* e = m_image.entries;
      // Frees slot 0 for the newest entry; when all 16 are taken, the last and oldest falls out.
      std::memmove(&e[1], &e[0], sizeof(PendingEntry_t) * static_cast<size_t>(m_entryLimit - 1));
      std::memset(&e[0], 0, sizeof(PendingEntry_t));
      e[0].clientId = newClient;
      e[0].seq = newSeq;
      std::memcpy(e[0].userId, m_userId, sizeof e[0].userId);
      int64_t now = platform::GetEnv()->NowUnix();
      auto t = static_cast<int32_t>(now > INT32_MAX ? INT32_MAX : now);
      KVFlat_BinaryDateToYYYYDDMMHHMMSS(&t, e[0].time);
      if (Write(status)) m_reserved = true;
    }
  }

  int handle = m_handle;
  // Close also returns false when no file was opened; the check for 0 keeps the status that
  // Initialize gave.
  if (!Close() && *status == 0) *status = -9;
  Log("Pending check.Test %s, Err=%d own=%s clt=%d seq=%d fh_Old=%d", result ? "true" : "false",
      *status, foundOwn ? "Y" : "N", clientId, seq, handle);
  return result;
}

bool CPendingCheck::Write(int* status) {
  *status = -1;
  int sleeps = 0;
  if (m_file != nullptr && m_locked) {
    uint32_t sleep = 50;
    // Six attempts with sleeps of 50, 100, 200, 400 and 800 ms between them add up to 1550 ms with
    // the lock held, less than the 4775 ms another user sleeps while trying for it.
    for (int attempt = 0; attempt <= kWriteRetries; ++attempt) {
      if (attempt > 0) {
        platform::GetEnv()->SleepMs(sleep);
        sleep *= 2;
        ++sleeps;
      }
      platform::Status s = m_file->WriteAt(0, &m_image, sizeof m_image);
      if (s.ok()) {
        *status = 0;
        return true;
      }
      m_osError = s.os_error;
    }
  }
  Log("Pending write %s, clt=%d seq=%d errno=%d count=%d %s fh=%d", "fail",
      m_image.entries[0].clientId, m_image.entries[0].seq, *status, sleeps,
      m_locked ? "lock" : "no lock", m_handle);
  return false;
}

// Failed unlocks do not change the result, and m_file is reset even so, which lets the next Test
// open the file anew.
bool CPendingCheck::Close() {
  if (m_file == nullptr) return false;
  if (m_locked) {
    for (int attempt = 1; attempt <= kUnlockAttempts; ++attempt) {
      if (m_file->UnlockRange(0, sizeof m_image).ok()) break;
      if (attempt < kUnlockAttempts) platform::GetEnv()->SleepMs(kUnlockSleepMs);
    }
    m_locked = false;
    m_lockLength = 0;
  }
  // Closing releases whatever lock is left.
  m_file.reset();
  m_handle = -1;
  return true;
}
