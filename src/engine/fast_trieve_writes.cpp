// Slots of the data file and the three changing operations of CFastTrieve.
//
// A write runs in this order: take the change log's lock, bring the keys up
// to date and check them, append the change entry, write the slot, release
// the lock, fix up this object's indexes. The entry comes first so that a
// process dying at any point leaves every process with one view: before the
// entry nothing changed; after it, whatever the slot holds is what every
// process reads, since the open ones refresh that record from the slot and
// new ones read the file. Readers leave an entry alone while its writer still
// holds the lock, so none reads the slot before the change is made.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "engine/fast_trieve.h"
#include "engine/report.h"

namespace platform = kvw::platform;
using kvw::engine::Report;
using kvw::engine::SlotOffset;

namespace {

// The file grows to 1,000 empty slots past the one written, so that rising
// sequence numbers extend it once per thousand records.
constexpr uint64_t kGrowthSlots = 1001;
constexpr size_t kMinZeroBuffer = 10000;
constexpr size_t kMaxZeroBuffer = size_t{1} << 20;
constexpr int kGrowthAttempts = 10;
constexpr uint32_t kGrowthWaitMs = 500;
// Slots read at once while stepping over empty ones.
constexpr int kStepChunk = 64;

}  // namespace

int CFastTrieve::ReadSlot(void* buffer, int32_t seq) {
  int ret = 0;
  platform::Status s;
  if (buffer == nullptr) {
    ret = -1;
  } else if (!file_) {
    ret = 3;
  } else {
    const int length = header_.recordLength;
    int got = kvw::engine::ReadAtWithRetry(
        file_.get(), SlotOffset(static_cast<uint32_t>(seq), length), buffer, length, &s);
    // At or past the end of the file. A slot only partly there (growth still
    // under way in another process, or cut short by a crash) is past it too.
    if (got >= 0 && got < length) return 9;
    if (got < 0) {
      ret = 2;
    } else {
      if (seq == 0 || SequenceOf(buffer) != seq) {
        std::memset(buffer, 0, static_cast<size_t>(length));
        return 4;
      }
      return 0;
    }
  }
  if (!s.ok()) lastOsError_ = s.os_error;
  Report(2, "FTrieve.read failed ret %d seq= %d errno=%d", ret, seq, s.os_error);
  return ret;
}

int CFastTrieve::WriteInPlace(const void* record, int32_t /*seq*/, uint64_t offset) {
  platform::Status s =
      file_->PositionedWrite(offset, record, static_cast<size_t>(header_.recordLength));
  if (s.ok()) return 0;
  lastOsError_ = s.os_error;
  return s.code == platform::Err::kDiskFull ? 18 : 2;
}

int CFastTrieve::WriteSlot(const void* record, int32_t seq) {
  return WriteSlotAt(record, seq, false);
}

// slotInFile: the caller has just read the whole slot, so it lies inside the
// file (which only grows) and needs no size check.
int CFastTrieve::WriteSlotAt(const void* record, int32_t seq, bool slotInFile) {
  int ret = 0;
  if (record == nullptr) {
    ret = -1;
  } else if (!file_) {
    ret = 3;
  } else {
    const int32_t own = SequenceOf(record);
    if (own != 0 && own != seq) {
      ret = -1;
    } else {
      const uint64_t offset = SlotOffset(static_cast<uint32_t>(seq), header_.recordLength);
      uint64_t end = 0;
      platform::Status s;
      if (slotInFile) {
        end = offset + static_cast<uint64_t>(header_.recordLength);
      } else {
        s = file_->Size(&end);
      }
      if (!s.ok()) {
        lastOsError_ = s.os_error;
        ret = 2;
      } else if (offset + static_cast<uint64_t>(header_.recordLength) <= end) {
        ret = WriteInPlace(record, seq, offset);
      } else {
        ret = Extend(record, seq, offset);
      }
    }
  }
  if (ret != 0) Report(2, "FTrieve.Write failed errno=%d ret %d seq= %d", lastOsError_, ret, seq);
  return ret;
}

// Grows the file under a lock on the region appended, so that two processes
// never fill the same bytes; a process that finds the region locked waits,
// since the other may already have grown the file far enough.
int CFastTrieve::Extend(const void* record, int32_t seq, uint64_t offset) {
  platform::Env* env = platform::GetEnv();
  const uint64_t length = static_cast<uint64_t>(header_.recordLength);
  const uint64_t wanted = offset + kGrowthSlots * length;
  uint64_t end = 0;
  platform::Status s = file_->Size(&end);
  if (!s.ok()) {
    lastOsError_ = s.os_error;
    return -1;
  }
  // The zero fill goes in whole slots, so that a file whose growth stops
  // part way (a crash, a full disk) still ends on a slot boundary.
  auto wholeSlots = [length](uint64_t bytes) { return std::max(length, bytes / length * length); };
  size_t zeroSize = static_cast<size_t>(wholeSlots(std::min<uint64_t>(wanted - end, kMaxZeroBuffer)));
  std::unique_ptr<unsigned char[]> zero;
  for (;;) {
    zero.reset(new (std::nothrow) unsigned char[zeroSize]());
    if (zero || zeroSize <= kMinZeroBuffer || zeroSize <= length) break;
    zeroSize = static_cast<size_t>(wholeSlots(zeroSize / 2));
  }
  if (!zero) return -1;

  for (int attempt = 0; attempt < kGrowthAttempts; ++attempt) {
    s = file_->Size(&end);
    if (!s.ok()) {
      lastOsError_ = s.os_error;
      return -1;
    }
    if (offset + length <= end) return WriteInPlace(record, seq, offset);
    // From the last whole slot: a partial one at the end counts as past it.
    const uint64_t header = static_cast<uint64_t>(kvw::engine::kHeaderLength);
    const uint64_t start = end > header ? end - (end - header) % length : end;
    const uint64_t grow = wanted - start;
    s = file_->LockRange(start, grow, platform::LockMode::kExclusive);
    if (!s.ok()) {
      lastOsError_ = s.os_error;
      if (s.code == platform::Err::kLockConflict) env->SleepMs(kGrowthWaitMs);
      continue;
    }
    uint64_t now = 0;
    if (!file_->Size(&now).ok() || now != end) {
      file_->UnlockRange(start, grow);  // the end moved before the lock: look again
      continue;
    }
    bool ok = true;
    for (uint64_t at = start; ok && at < wanted;) {
      size_t piece = static_cast<size_t>(std::min<uint64_t>(wanted - at, zeroSize));
      s = file_->PositionedWrite(at, zero.get(), piece);
      ok = s.ok();
      at += piece;
    }
    if (ok) {
      s = file_->PositionedWrite(offset, record, static_cast<size_t>(length));
      ok = s.ok();
    }
    if (!ok) {
      lastOsError_ = s.os_error;
      file_->Truncate(end);  // give back what was filled: the file stays as it was
    }
    file_->UnlockRange(start, grow);
    return ok ? 0 : -1;
  }
  s = file_->Size(&end);
  if (s.ok() && offset + length <= end) return WriteInPlace(record, seq, offset);
  Report(2, "FTrieve.Write failed extending file errno=%d length= %d seq= %d", lastOsError_,
         static_cast<int>(end), seq);
  return -1;
}

// The write of a change under the lock: its entry in the log, then the slot.
// On failure the slot gets back what scratch_ holds and the entry goes again
// (were it to stay, it would only make others re-read an unchanged slot).
int CFastTrieve::LogAndWrite(const void* record, int32_t seq, const char* word, bool slotInFile) {
  if (changeLog_->AppendChangeSeq(seq, word) != 0) return -1;
  const int rc = WriteSlotAt(record, seq, slotInFile);
  if (rc != 0) {
    RestoreSlot(scratch_.data(), seq);
    changeLog_->DropEntry();
    return rc;
  }
  changeLog_->SkipOwnEntry(changeLog_->LockPosition());
  return 0;
}

// Takes the write lock and brings the keys up to the moment: under the lock
// no other writer can change the file, so the checks that follow see every
// record there is. 0, or the lock's or the rebuild's failure (80 when other
// writers merely held the lock, so callers retry).
int CFastTrieve::LockForWrite(const char* word, int lockFailure) {
  if (changeLog_->AcquireLock(word) != 0) {
    return changeLog_->LockWasBusy() ? 80 : lockFailure;
  }
  int rc = RefreshKeysFromChangeLog();
  if (rc != 0) rc = BuildKeysByFileTraversal();
  if (rc != 0) changeLog_->ReleaseLock();
  return rc;
}

void CFastTrieve::RestoreSlot(const void* previous, int32_t seq) {
  if (!file_) return;
  const uint64_t length = static_cast<uint64_t>(header_.recordLength);
  const uint64_t offset = SlotOffset(static_cast<uint32_t>(seq), header_.recordLength);
  uint64_t end = 0;
  if (file_->Size(&end).ok() && offset + length <= end) {
    file_->PositionedWrite(offset, previous, static_cast<size_t>(length));
  }
}

bool CFastTrieve::TakeScratch() {
  return IsOpen() && scratch_.size() == static_cast<size_t>(header_.recordLength);
}

bool CFastTrieve::IsUniqueNonSequence(int k) const {
  return k != sequenceKeyIndex_ && !indexes_[static_cast<size_t>(k)]->AllowsDuplicates();
}

int CFastTrieve::CheckInsertKeys(const void* record, int32_t seq) {
  for (int k = 0; k < NumberOfKeys(); ++k) {
    if (!IsUniqueNonSequence(k)) continue;
    CKeyIndex& index = *indexes_[static_cast<size_t>(k)];
    if (index.IsBinary()) {
      if (index.ContainsBinary(BinaryValue(index.Descriptor(), record))) {
        Report(5, "Insert duplicate BIN key %d seq= %d", k, seq);
        return 5;
      }
    } else {
      TextValue(index.Descriptor(), record, keyText_.data());
      if (index.ContainsText(keyText_.data())) {
        Report(5, "Insert duplicate text key %d seq= %d", k, seq);
        return 5;
      }
    }
  }
  return 0;
}

// An insert into a slot that holds a record. It replaces the record only as a
// repeat of the same insert: when the file has unique keys besides the
// sequence key, the stored record must agree with the new one on all of them;
// otherwise two records given one sequence number would silently become one.
// Without such keys, a record differing in at most two binary keys is replaced.
int CFastTrieve::CheckOccupiedSlot(const void* stored, const void* record, int32_t seq) {
  bool anyUnique = false;
  int differing = 0;
  std::vector<unsigned char> other(keyText_.size(), 0);
  for (int k = 0; k < NumberOfKeys(); ++k) {
    if (!IsUniqueNonSequence(k)) continue;
    anyUnique = true;
    const FastTrieveKeySpec& key = header_.keys[k];
    bool same;
    if (kvw::engine::IsBinaryKey(key)) {
      same = BinaryValue(key, stored) == BinaryValue(key, record);
    } else {
      TextValue(key, stored, keyText_.data());
      TextValue(key, record, other.data());
      same = std::memcmp(keyText_.data(), other.data(), static_cast<size_t>(key.length)) == 0;
    }
    if (!same) {
      Report(5, "Insert duplicate - safety check key %d seq= %d", k, seq);
      ++differing;
    }
  }
  if (anyUnique) return differing > 0 ? 5 : 0;

  int count = 0;
  for (int k = 0; k < NumberOfKeys(); ++k) {
    const FastTrieveKeySpec& key = header_.keys[k];
    if (!kvw::engine::IsBinaryKey(key)) continue;
    const int32_t was = BinaryValue(key, stored);
    if (was == 0 || was == BinaryValue(key, record)) continue;
    if (++count >= 3) {
      Report(count == 3 ? 0 : 5, "Insert duplicate - safety check key %d seq= %d", k, seq);
    }
  }
  return count >= 3 ? 5 : 0;
}

int CFastTrieve::InsertRecord(const void* record) {
  int32_t seq = 0;
  bool locked = false;
  const int ret = [&]() -> int {
    if (record == nullptr || !TakeScratch() || !changeLog_) return -1;
    int rc = LockForWrite("insert", 80);
    if (rc != 0) return rc;
    locked = true;
    seq = SequenceOf(record);
    if (seq == 0) return -1;  // slot 0 never holds a record
    rc = CheckInsertKeys(record, seq);
    if (rc != 0) return rc;
    const int read = ReadSlot(scratch_.data(), seq);
    if (read == 0) {
      rc = CheckOccupiedSlot(scratch_.data(), record, seq);
      if (rc != 0) return rc;
    } else if (read == 9) {
      std::fill(scratch_.begin(), scratch_.end(), 0);
    } else if (read != 4) {
      return read;
    }
    rc = LogAndWrite(record, seq, "insert", read != 9);
    if (rc != 0) return rc;
    changeLog_->ReleaseLock();
    locked = false;
    FixupIndexes(record, seq);
    return 0;
  }();
  if (ret != 0) {
    Report(2, "InsertRecord failed ret = %d seq=%d", ret, seq);
    if (locked) changeLog_->ReleaseLock();
  }
  return ret;
}

int CFastTrieve::UpdateRecord(const void* record) {
  int32_t seq = 0;
  bool locked = false;
  const int ret = [&]() -> int {
    if (record == nullptr || !TakeScratch()) return -1;
    seq = SequenceOf(record);
    if (!changeLog_) return -1;
    int rc = LockForWrite("update", -1);
    if (rc != 0) return rc;
    locked = true;
    for (int k = 0; k < NumberOfKeys(); ++k) {
      CKeyIndex& index = *indexes_[static_cast<size_t>(k)];
      if (!IsUniqueNonSequence(k) || !index.IsBinary()) continue;
      if (index.HasOtherBinary(BinaryValue(index.Descriptor(), record), seq)) {
        Report(2, "update duplicate key %d seq= %d", k, seq);
        return 5;
      }
    }
    if (ReadSlot(scratch_.data(), seq) != 0) return 8;
    rc = LogAndWrite(record, seq, "update", true);
    if (rc != 0) return rc;
    changeLog_->ReleaseLock();
    locked = false;
    FixupIndexes(record, seq);
    return 0;
  }();
  if (ret != 0) {
    Report(2, "UpdateRecord failed ret %d seq= %d", ret, seq);
    if (locked) changeLog_->ReleaseLock();
  }
  return ret;
}

int CFastTrieve::DeleteRecordFromFile(int32_t seq) {
  const int ret = [&]() -> int {
    if (!TakeScratch() || !changeLog_) return -1;
    // Under the lock, so that no other writer changes the record between the
    // look and the write.
    int rc = LockForWrite("delete", -1);
    if (rc != 0) return rc;
    const int read = ReadSlot(scratch_.data(), seq);
    if (read == 0) {
      rc = LogAndWrite(zeros_.data(), seq, "delete", true);
    } else if (read != 4 && read != 9) {
      rc = read;
    }  // else nothing to write
    changeLog_->ReleaseLock();
    return rc;
  }();
  if (ret != 0) {
    Report(2, "DeleteRecordFromFile failed ret = %d seq=%d", ret, seq);
    return ret;
  }
  for (auto& index : indexes_) index->Remove(seq);
  if (extraIndex_) extraIndex_->Remove(seq);
  return 0;
}

int CFastTrieve::StepUp(void* buffer, int64_t from, int32_t* seq) {
  if (from < 1) from = 1;
  if (from > 0x7FFFFFFF) return 9;
  int rc = ReadSlot(buffer, static_cast<int32_t>(from));
  if (rc != 4) {
    if (rc == 0) *seq = static_cast<int32_t>(from);
    return rc;
  }
  // A run of empty slots (the 1,000 kept at the end, deleted records): read
  // them a chunk at a time.
  const size_t length = static_cast<size_t>(header_.recordLength);
  std::vector<unsigned char> chunk(length * kStepChunk);
  for (int64_t at = from + 1;;) {
    if (at > 0x7FFFFFFF) return 9;
    platform::Status s;
    int got = kvw::engine::ReadAtWithRetry(
        file_.get(), SlotOffset(static_cast<uint32_t>(at), header_.recordLength), chunk.data(),
        static_cast<int>(chunk.size()), &s);
    if (got < 0) {
      lastOsError_ = s.os_error;
      Report(2, "FTrieve.read failed ret %d seq= %d errno=%d", 2, static_cast<int>(at), s.os_error);
      return 2;
    }
    if (got == 0) return 9;
    const size_t whole = static_cast<size_t>(got) / length;
    for (size_t i = 0; i < whole; ++i) {
      const unsigned char* slot = chunk.data() + i * length;
      const int32_t n = static_cast<int32_t>(at + static_cast<int64_t>(i));
      if (SequenceOf(slot) == n) {
        std::memcpy(buffer, slot, length);
        *seq = n;
        return 0;
      }
    }
    // The end of the file (a partial slot there lies past it).
    if (whole < static_cast<size_t>(kStepChunk)) return 9;
    at += kStepChunk;
  }
}

int CFastTrieve::StepDown(void* buffer, int64_t from, int32_t* seq) {
  for (int64_t at = std::min<int64_t>(from, 0x7FFFFFFF); at >= 0; --at) {
    int rc = ReadSlot(buffer, static_cast<int32_t>(at));
    if (rc == 4) continue;  // slot 0 is always empty and ends the walk
    if (rc == 0) *seq = static_cast<int32_t>(at);
    return rc;
  }
  return 4;
}
