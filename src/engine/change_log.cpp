#include "engine/change_log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/report.h"

namespace platform = kvw::platform;
using kvw::engine::kBinaryEntryLength;
using kvw::engine::kLogHeaderLength;
using kvw::engine::kTextEntryLength;
using kvw::engine::Report;

namespace {

constexpr char kVersion[8] = {'0', '1', '.', '0', '0', '2', '\0', '\0'};
constexpr char kOldVersion[] = "01.001";
// Longest entry a header may declare; anything longer is not a change log.
constexpr int kMaxEntryLength = 4096;
// Wait before looking again at a log that another process is creating.
constexpr uint32_t kCreationWaitMs = 50;

int g_handleNumbers = 2;  // messages name an open log by a small number, as a descriptor would

bool IsTextFormat(const ChangeLogHeader& h) { return h.entryFormat == 1; }

bool ZeroTerminatedEquals(const char* field, size_t width, const char* text) {
  return strnlen(field, width) == std::strlen(text) &&
         std::memcmp(field, text, std::strlen(text)) == 0;
}

ChangeLogHeader FreshHeader(int format, int64_t now) {
  ChangeLogHeader h = {};
  std::memcpy(h.signature, kvw::engine::kLogSignature, sizeof h.signature);
  h.headerLength = kLogHeaderLength;
  std::memcpy(h.version, kVersion, sizeof h.version);
  h.entryFormat = format;
  h.entryLength = format == 1 ? kTextEntryLength : kBinaryEntryLength;
  std::snprintf(h.creationStamp, sizeof h.creationStamp, "%d", static_cast<int>(now));
  return h;
}

// The sequence number an entry names: its 4 bytes, or the decimal number at
// the start of a text entry.
int32_t EntrySeq(const unsigned char* entry, int length, bool text) {
  if (!text) {
    int32_t seq;
    std::memcpy(&seq, entry, sizeof seq);
    return seq;
  }
  int i = 0;
  while (i < length && (entry[i] == ' ' || entry[i] == '\t')) ++i;
  bool negative = false;
  if (i < length && (entry[i] == '-' || entry[i] == '+')) negative = entry[i++] == '-';
  int64_t value = 0;
  while (i < length && entry[i] >= '0' && entry[i] <= '9') {
    value = value * 10 + (entry[i++] - '0');
    if (value > 0xFFFFFFFFLL) break;
  }
  return static_cast<int32_t>(negative ? -value : value);
}

}  // namespace

namespace {

// The retry policy shared by the engine's reads: read(done, out, n, got)
// reads the bytes from `done` on.
template <class ReadOnce>
int ReadRetrying(void* buffer, int length, platform::Status* failure, const ReadOnce& read) {
  if (buffer == nullptr || length < 0) {
    if (failure != nullptr) *failure = platform::Status::Error(platform::Err::kInvalidArgument);
    return -1;
  }
  auto* out = static_cast<unsigned char*>(buffer);
  int total = 0;
  int retries = 0;
  while (total < length) {
    size_t got = 0;
    platform::Status s = read(total, out + total, static_cast<size_t>(length - total), &got);
    if (!s.ok()) {
      // A range that another process holds locked reads as refused until it
      // is released (mandatory locks on Windows).
      if (s.code == platform::Err::kLockConflict && retries < 10) {
        platform::GetEnv()->SleepMs(retries < 4 ? 50u << retries : 800u);
        ++retries;
        continue;
      }
      if (failure != nullptr) *failure = s;
      return -1;
    }
    if (got == 0) break;
    total += static_cast<int>(got);
  }
  if (failure != nullptr) *failure = platform::Status::Ok();
  return total;
}

}  // namespace

int readwithretry(platform::File* file, void* buffer, int length, platform::Status* failure) {
  return ReadRetrying(file != nullptr ? buffer : nullptr, length, failure,
                      [&](int, void* p, size_t n, size_t* got) { return file->Read(p, n, got); });
}

namespace kvw::engine {

int ReadAtWithRetry(platform::File* file, uint64_t offset, void* buffer, int length,
                    platform::Status* failure) {
  return ReadRetrying(file != nullptr ? buffer : nullptr, length, failure,
                      [&](int done, void* p, size_t n, size_t* got) {
                        return file->PositionedRead(offset + static_cast<uint64_t>(done), p, n,
                                                    got);
                      });
}

}  // namespace kvw::engine

int CreateEmptyChangeLogFile(const char* path, bool truncate, int format) {
  if (path == nullptr) return -1;
  ChangeLogHeader h = FreshHeader(format, platform::GetEnv()->NowUnix());
  platform::OpenOptions options;
  options.share = platform::Share::kExclusive;
  options.disposition =
      truncate ? platform::Disposition::kCreateAlways : platform::Disposition::kOpenAlways;
  std::unique_ptr<platform::File> file;
  platform::Status s = platform::GetEnv()->OpenFile(path, options, &file);
  if (s.ok()) s = file->WriteAt(0, &h, sizeof h);
  if (!s.ok()) {
    Report(2, "ChangeLog %s create failed, errno=%d", path, s.os_error);
    return -1;
  }
  return 0;
}

namespace kvw::engine {

void FormatTextEntry(char out[kTextEntryLength], int32_t seq, const std::tm* time, int milliseconds,
                     const char* operationWord) {
  char date[40];
  if (time != nullptr) {
    std::snprintf(date, sizeof date, "%04d-%02d-%2dT%02d:%02d:%02d", time->tm_year + 1900,
                  time->tm_mon + 1, time->tm_mday, time->tm_hour, time->tm_min, time->tm_sec);
  } else {
    std::snprintf(date, sizeof date, "****-**-**T00:00:00");
  }
  char line[96];
  std::snprintf(line, sizeof line, "%8d %s.%3.3d %-10.10s", seq, date, milliseconds,
                operationWord != nullptr ? operationWord : "");
  size_t n = std::strlen(line);
  std::memset(out, ' ', kTextEntryLength - 1);
  std::memcpy(out, line, n < kTextEntryLength - 1 ? n : kTextEntryLength - 1);
  out[kTextEntryLength - 1] = '\n';
}

}  // namespace kvw::engine

CChangeLog::CChangeLog(const char* path) : path_(path != nullptr ? path : "") {}

CChangeLog::~CChangeLog() {
  if (lockHeld_ && file_ && lockPosition_ >= 0) {
    file_->UnlockRange(static_cast<uint64_t>(lockPosition_), LockSpan());
  }
  Close();
}

void CChangeLog::Close() {
  file_.reset();
  handleNumber_ = -1;
  headerCurrent_ = false;
}

int64_t CChangeLog::WholeEntriesEnd(uint64_t end) const {
  const int64_t e = static_cast<int64_t>(end);
  const int64_t length = header_.entryLength;
  if (e <= kLogHeaderLength || length <= 0) return e;
  return kLogHeaderLength + (e - kLogHeaderLength) / length * length;
}

bool CChangeLog::EntryInProgress(int64_t at) {
  const uint64_t length = static_cast<uint64_t>(header_.entryLength);
  // A writer holds its entry's bytes locked until its change is made; a
  // shared lock there is refused until then (and never blocks another reader).
  platform::Status s = file_->LockRange(static_cast<uint64_t>(at), length, platform::LockMode::kShared);
  if (!s.ok()) return true;
  file_->UnlockRange(static_cast<uint64_t>(at), length);
  return false;
}

platform::Status CChangeLog::EndIfStillNamed(uint64_t* end, bool* named, int64_t* modified) {
  uint32_t links = 1;
  platform::Status s = file_->SizeAndLinks(end, &links, modified);
  *named = !s.ok() || links > 0;
  return s;
}

int CChangeLog::OpenOnce(bool* existed) {
  platform::OpenOptions options;
  options.share = platform::Share::kShared;
  options.disposition = platform::Disposition::kOpenExisting;
  platform::Env* env = platform::GetEnv();
  platform::Status s = env->OpenFile(path_, options, &file_);
  *existed = s.code != platform::Err::kNotFound && s.code != platform::Err::kPathNotFound;
  if (!s.ok() && !*existed) {
    CreateEmptyChangeLogFile(path_.c_str(), false, 0);
    s = env->OpenFile(path_, options, &file_);
  }
  sharingRefused_ = s.code == platform::Err::kSharingViolation;
  if (!s.ok()) {
    lastOsError_ = s.os_error;
    file_.reset();
    return *existed ? -2 : -1;
  }
  handleNumber_ = ++g_handleNumbers;
  return 0;
}

int CChangeLog::Initialize() {
  int ret = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Another process may be making the log just now: its exclusive open
    // refuses ours, or its header is not written yet. Look again shortly.
    const bool canWait = attempt < 2;
    // A log deleted (and perhaps made again) while open has no name left:
    // the other processes lock and append to the one the path names now.
    // Change over to it; what was read from the old one tells nothing of the
    // new. The end found on the way serves the caller.
    endKnown_ = false;
    int64_t modified = 0;
    if (file_ && !lockHeld_) {
      bool named = true;
      platform::Status s = EndIfStillNamed(&knownEnd_, &named, &modified);
      if (!named) {
        Close();
        replaced_ = true;
      } else {
        endKnown_ = s.ok();
        // Nothing wrote to the log since its header was read: the header
        // read then still holds, and this look costs one call.
        if (endKnown_ && headerCurrent_ && knownEnd_ == headerEnd_ && modified != 0 &&
            modified == headerModified_) {
          return 0;
        }
      }
    }
    headerCurrent_ = false;
    if (!file_) {
      bool existed = false;
      ret = OpenOnce(&existed);
      if (ret != 0) {
        if (!canWait || !sharingRefused_) break;
        platform::GetEnv()->SleepMs(kCreationWaitMs);
        continue;
      }
    }
    platform::Status s;
    int got = kvw::engine::ReadAtWithRetry(file_.get(), 0, &header_, sizeof header_, &s);
    if (got < 0 && s.code == platform::Err::kInvalidArgument) {
      // The handle went bad (a network drive reconnected): open it again.
      lastOsError_ = s.os_error;
      Report(2, "CChangeLog.Initialize readwithretry failed ret %d errno=%d fh=%d", got, s.os_error,
             handleNumber_);
      Close();
      ret = -7;
      continue;
    }
    if (got != static_cast<int>(sizeof header_)) {
      if (got < 0) lastOsError_ = s.os_error;
      ret = -3;
      if (got < 0 || !canWait) break;
      Close();
      platform::GetEnv()->SleepMs(kCreationWaitMs);
      continue;
    }
    if (std::memcmp(header_.signature, kvw::engine::kLogSignature, sizeof header_.signature) != 0) {
      ret = -4;
      break;
    }
    if (ZeroTerminatedEquals(header_.version, sizeof header_.version, kOldVersion)) {
      header_.entryLength = IsTextFormat(header_) ? kTextEntryLength : kBinaryEntryLength;
      std::memcpy(header_.version, kVersion, sizeof header_.version);
      file_->PositionedWrite(0, &header_, sizeof header_);
    }
    // Entries are walked, locked and written by this length: a value that no
    // entry could have makes the file unusable rather than misread.
    const int minimum = IsTextFormat(header_) ? 1 : kBinaryEntryLength;
    if (header_.entryLength < minimum || header_.entryLength > kMaxEntryLength) {
      ret = -4;
      break;
    }
    // The look taken before the read describes the file as it was read (or
    // older, which only makes the next call read it again).
    headerCurrent_ = endKnown_;
    headerEnd_ = knownEnd_;
    headerModified_ = modified;
    return 0;
  }
  Report(2, "CChangeLog.Initialize failed ret %d errno=%d fh=%d", ret, lastOsError_, handleNumber_);
  return ret;
}

int CChangeLog::AcquireLock(const char* operationWord) {
  if (lockHeld_) {
    ++lockDepth_;
    return 0;
  }
  const char* word = operationWord != nullptr ? operationWord : "";
  lockBusy_ = false;
  int ret = Initialize();
  if (ret == 0 && !file_) ret = -1;
  if (ret != 0) {
    Report(2, "Acquire lock failed ret %d", ret);
    return ret;
  }
  platform::Env* env = platform::GetEnv();
  uint32_t delay = 1;
  bool onlyHeld = true;  // every refusal so far: the range held by another writer
  for (int count = 0; count < 10; ++count) {
    uint64_t end = 0;
    platform::Status s;
    if (count == 0 && endKnown_) {
      end = knownEnd_;  // Initialize found it just now
    } else {
      s = file_->Size(&end);
    }
    if (!s.ok()) {
      lastOsError_ = s.os_error;
      Report(2, "Acquire lock failed ret %d", -1);
      return -1;
    }
    // The lock starts where the whole entries end: past them lies at most
    // the fragment of an entry whose writer died while writing it.
    const uint64_t at = static_cast<uint64_t>(WholeEntriesEnd(end));
    const uint64_t span = LockSpan();
    s = file_->LockRange(at, span, platform::LockMode::kExclusive);
    if (!s.ok()) {
      lastOsError_ = s.os_error;
      if (s.code != platform::Err::kLockConflict) onlyHeld = false;
      env->SleepMs(delay);
      delay *= 2;
      if (count >= 3) {
        Report(2, "fail lock count=%d at pos %d errno=%d on %s", count, static_cast<int>(end),
               s.os_error, word);
      }
      continue;
    }
    lockTimeSeconds_ = env->NowUnix();
    lockTimeMilliseconds_ = static_cast<int>(env->TickMs() % 1000u);
    uint64_t now = 0;
    bool named = true;
    int64_t modified = 0;
    s = EndIfStillNamed(&now, &named, &modified);
    const bool same = s.ok() && now == end;
    if (same && named) {
      // A torn entry goes, so that this writer's entry and every later one
      // stand where readers walking whole entries look for them.
      if (at != end && !file_->Truncate(at).ok()) {
        file_->UnlockRange(at, span);
        Report(2, "Acquire lock failed ret %d", -1);
        return -1;
      }
      lockHeld_ = true;
      lockDepth_ = 1;
      lockPosition_ = static_cast<int64_t>(at);
      return 0;
    }
    file_->UnlockRange(at, span);
    if (!s.ok()) {
      lastOsError_ = s.os_error;
      Report(2, "Acquire lock failed ret %d", -1);
      return -1;
    }
    if (same) {
      // The log was deleted meanwhile: lock the one the path names now.
      ret = Initialize();
      if (ret != 0) {
        Report(2, "Acquire lock failed ret %d", ret);
        return ret;
      }
      continue;
    }
    // Another writer appended between finding the end and locking it.
    Report(2, "End moved since lock count=%d on %s", count, word);
  }
  lockBusy_ = onlyHeld;
  Report(2, "Acquire lock failed ret %d", -1);
  return -1;
}

int CChangeLog::DropEntry() {
  if (!lockHeld_ || !file_ || lockPosition_ < kLogHeaderLength) return -1;
  return file_->Truncate(static_cast<uint64_t>(lockPosition_)).ok() ? 0 : -1;
}

int CChangeLog::ReleaseLock() {
  if (lockDepth_ > 1) {
    --lockDepth_;
    return 0;
  }
  lockDepth_ = 0;
  if (!file_) {
    lockHeld_ = false;
    return -1;
  }
  if (lockPosition_ < 0) return -1;
  file_->UnlockRange(static_cast<uint64_t>(lockPosition_), LockSpan());
  lockHeld_ = false;
  lockPosition_ = -1;
  return 0;
}

int CChangeLog::AppendChangeSeq(int32_t seq, const char* operationWord) {
  if (!lockHeld_ || !file_ || lockPosition_ < kLogHeaderLength) return -1;
  const int length = header_.entryLength;
  std::vector<char> entry(static_cast<size_t>(length), IsTextFormat(header_) ? ' ' : '\0');
  if (IsTextFormat(header_)) {
    char line[kTextEntryLength];
    std::time_t t = static_cast<std::time_t>(lockTimeSeconds_);
    kvw::engine::FormatTextEntry(line, seq, std::localtime(&t), lockTimeMilliseconds_,
                                 operationWord);
    std::memcpy(entry.data(), line, static_cast<size_t>(std::min(length, kTextEntryLength)));
    entry[static_cast<size_t>(length) - 1] = '\n';
  } else {
    std::memcpy(entry.data(), &seq, sizeof seq);
  }
  platform::Status s =
      file_->PositionedWrite(static_cast<uint64_t>(lockPosition_), entry.data(), entry.size());
  if (!s.ok()) {
    lastOsError_ = s.os_error;
    // A torn entry would shift every later one out of step for all readers.
    file_->Truncate(static_cast<uint64_t>(lockPosition_));
    Report(2, "AppendChangeSeq failed errno=%d ret = %d", s.os_error, -1);
    return -1;
  }
  return 0;
}

void CChangeLog::SkipOwnEntry(int64_t entryPosition) {
  if (stateSaved_ && savedReadPosition_ == entryPosition) {
    savedReadPosition_ = entryPosition + header_.entryLength;
  }
}

int CChangeLog::SaveState(bool take) {
  stateSaved_ = false;
  savedReadPosition_ = 0;
  if (!take) return 0;
  int ret = Initialize();
  if (ret == 0) {
    std::memcpy(savedStamp_, header_.creationStamp, sizeof savedStamp_);
    uint64_t end = 0;
    platform::Status s;
    if (lockHeld_) {
      end = static_cast<uint64_t>(lockPosition_);  // nobody else appends meanwhile
    } else {
      s = file_->Size(&end);
    }
    if (!s.ok()) {
      lastOsError_ = s.os_error;
      ret = -2;
    } else if (end < static_cast<uint64_t>(kLogHeaderLength)) {
      ret = -1;
    } else {
      // From the end of the whole entries; an entry whose change is still
      // being made is read again once it is done.
      int64_t from = WholeEntriesEnd(end);
      const int64_t last = from - header_.entryLength;
      if (!lockHeld_ && last >= kLogHeaderLength && EntryInProgress(last)) from = last;
      savedReadPosition_ = from;
      stateSaved_ = true;
      replaced_ = false;
      return 0;
    }
  }
  Report(2, "CChangeLog.SaveState failed ret %d", ret);
  return ret;
}

int CChangeLog::GetChangeSeqs(int32_t* array, int* count, int capacity) {
  if (count == nullptr) return -1;
  *count = 0;
  int ret = 0;
  int osError = 0;
  [&] {
    if (!stateSaved_) {
      ret = -3;
      return;
    }
    stateSaved_ = false;
    // While this object holds the write lock nobody can append or make the
    // log again (that needs an exclusive open): the header read when locking
    // stands, and the end is where the lock starts.
    platform::Status s;
    uint64_t end = static_cast<uint64_t>(lockPosition_);
    if (!lockHeld_ || !file_) {
      ret = Initialize();
      if (ret != 0) return;
      if (endKnown_) {
        end = knownEnd_;
      } else {
        s = file_->Size(&end);
      }
      if (!s.ok()) {
        osError = s.os_error;
        ret = -5;
        return;
      }
    }
    if (replaced_ || std::memcmp(header_.creationStamp, savedStamp_, sizeof savedStamp_) != 0) {
      ret = -4;  // the log was made again: earlier positions mean nothing
      return;
    }
    const int length = header_.entryLength;
    if (static_cast<int64_t>(end) < savedReadPosition_) {
      ret = -7;  // the log shrank
      return;
    }
    if ((savedReadPosition_ - kLogHeaderLength) % length != 0) {
      ret = -7;  // never walk entries out of step
      return;
    }
    // Whole entries only, and none whose writer is still making its change.
    int64_t limit = WholeEntriesEnd(end);
    if (!lockHeld_ && limit - length >= savedReadPosition_ && EntryInProgress(limit - length)) {
      limit -= length;
    }
    const int64_t size = limit - savedReadPosition_;
    if (size == 0) {
      stateSaved_ = true;
      return;
    }
    if (size > static_cast<int64_t>(capacity) * length * 5) {
      ret = -2;
      return;
    }
    std::vector<unsigned char> bytes(static_cast<size_t>(size));
    int got = kvw::engine::ReadAtWithRetry(file_.get(), static_cast<uint64_t>(savedReadPosition_),
                                           bytes.data(), static_cast<int>(size), &s);
    if (got < 0) {
      osError = s.os_error;
      ret = -8;
      return;
    }
    const bool text = IsTextFormat(header_);
    const int entries = got / length;
    for (int i = 0; i < entries; ++i) {
      int32_t seq = EntrySeq(bytes.data() + static_cast<size_t>(i) * length, length, text);
      bool known = false;
      for (int j = 0; j < *count && !known; ++j) known = array[j] == seq;
      if (known) continue;
      if (*count >= capacity - 1) {
        ret = -2;  // too many changes for a refresh
        return;
      }
      array[(*count)++] = seq;
    }
    savedReadPosition_ += static_cast<int64_t>(entries) * length;
    stateSaved_ = true;
  }();
  if (ret != 0) {
    stateSaved_ = false;
    *count = 0;
    Report(2, "CChangeLog.get change seq failed ret %d errno=%d", ret, osError);
  }
  return ret;
}
