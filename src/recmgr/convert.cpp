#include "recmgr/convert.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "clientdb/kvdb_rec.h"
#include "engine/fast_trieve.h"
#include "engine/file_spec.h"
#include "engine/ftrv_service.h"
#include "family/kv_file_dir.h"
#include "foundation/context.h"
#include "platform/env.h"
#include "platform/path.h"
#include "recmgr/create_file.h"
#include "recmgr/file_format.h"
#include "recmgr/record_manager.h"
#include "recmgr/service_function.h"

namespace kvw::recmgr {
namespace {

namespace platform = kvw::platform;

constexpr uint16_t kCopyBufferLength = 1024;
constexpr int16_t kOpenExclusive = -4;
constexpr int32_t kMaxClientSequence = 300000;
constexpr int16_t kStatusBadRecordLength = 28;
constexpr int16_t kStatusBadSequence = 43;
constexpr int16_t kStatusFileExists = 59;
constexpr int16_t kStatusFileLocked = 85;

int SystemError(const platform::Status& s) {
  return s.os_error != 0 ? s.os_error : 1000 + static_cast<int>(s.code);
}

bool IsMissing(const platform::Status& s) {
  return s.code == platform::Err::kNotFound || s.code == platform::Err::kPathNotFound;
}

// 0 when nothing is left at the path.
int RemoveIfThere(const std::string& path) {
  platform::Status s = platform::GetEnv()->DeleteFile(path);
  return s.ok() || IsMissing(s) ? 0 : SystemError(s);
}

bool PathIsUsable(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  return std::string_view(path).size() <= kConvertMaxPath;
}

// One open file of a service function, closed on destruction. The engine
// keeps an object for a block whose open failed until Close, so every
// attempted open is closed.
class ServiceFile {
 public:
  explicit ServiceFile(BtrvServiceFn fn) : fn_(fn) {}
  ~ServiceFile() { Close(); }
  ServiceFile(const ServiceFile&) = delete;
  ServiceFile& operator=(const ServiceFile&) = delete;

  int Open(const std::string& path, int16_t mode) {
    Close();
    char key[256] = {};
    std::memcpy(key, path.data(), path.size());
    uint8_t owner[kCopyBufferLength] = {};
    uint16_t length = kCopyBufferLength;
    attempted_ = true;
    return fn_(kOpOpen, block_, owner, &length, key, mode);
  }
  int Call(uint16_t op, void* data, uint16_t* length) {
    uint8_t key[256] = {};
    return fn_(op, block_, data, length, key, 0);
  }
  // Record length and record count from Stat.
  int Stat(uint16_t* recordLength, uint32_t* records) {
    uint8_t buffer[4096] = {};
    uint16_t length = sizeof buffer;
    int rc = Call(kOpStat, buffer, &length);
    if (rc != kStatusOk) return rc;
    *recordLength = static_cast<uint16_t>(buffer[0] | (buffer[1] << 8));
    std::memcpy(records, buffer + 6, sizeof *records);
    return kStatusOk;
  }
  void Close() {
    if (!attempted_) return;
    uint16_t length = 0;
    fn_(kOpClose, block_, nullptr, &length, nullptr, 0);
    attempted_ = false;
    std::memset(block_, 0, sizeof block_);
  }
  void* block() { return block_; }

 private:
  BtrvServiceFn fn_;
  uint8_t block_[kPosBlockSize] = {};
  bool attempted_ = false;
};

bool Cancelled(int copied, uint32_t total, const std::string& source) {
  char text[300];
  std::snprintf(text, sizeof text, "%d %u %s", copied, total, source.c_str());
  return ReportProgress(kConvertProgressEvent, text) == -1;
}

// Writes the records into their slots of the new engine file in long runs
// and makes them durable. The file was just created empty, so the slots
// between records are zero already and nothing else is in the file.
int WriteSlots(const std::string& path, int recordLength,
               std::vector<std::pair<int32_t, uint32_t>>& slots,
               const std::vector<uint8_t>& bytes) {
  constexpr size_t kRunBytes = size_t{1} << 20;
  constexpr uint64_t kZeroFillBytes = 4096;  // a gap this small is written, not skipped
  std::sort(slots.begin(), slots.end());
  platform::OpenOptions o;
  o.access = platform::Access::kReadWrite;
  std::unique_ptr<platform::File> file;
  platform::Status s = platform::GetEnv()->OpenFile(path, o, &file);
  std::vector<uint8_t> run;
  uint64_t runStart = 0;
  auto flush = [&] {
    if (s.ok() && !run.empty()) s = file->WriteAt(runStart, run.data(), run.size());
    run.clear();
  };
  const auto length = static_cast<size_t>(recordLength);
  for (const auto& [seq, index] : slots) {
    if (!s.ok()) break;
    const uint64_t at = kvw::engine::SlotOffset(static_cast<uint32_t>(seq), recordLength);
    const uint64_t end = runStart + run.size();
    if (!run.empty() && (at < end || at - end > kZeroFillBytes || run.size() >= kRunBytes)) flush();
    if (run.empty()) runStart = at;
    run.resize(static_cast<size_t>(at - runStart), 0);
    run.insert(run.end(), bytes.begin() + static_cast<std::ptrdiff_t>(index * length),
               bytes.begin() + static_cast<std::ptrdiff_t>((index + 1) * length));
  }
  flush();
  if (s.ok()) s = file->Sync();
  return s.ok() ? 0 : SystemError(s);
}

// The records in the engine file, counted by a fresh open.
int CountThroughEngine(const std::string& path, uint32_t* records) {
  ServiceFile target(FtrvServiceFunction);
  int rc = target.Open(path, 0);
  uint16_t recordLength = 0;
  if (rc == kStatusOk) rc = target.Stat(&recordLength, records);
  return rc;
}

// Copies the open source into the engine file at target: the records in
// their sequence-number slots, synced and counted again through a fresh open.
// maxSequence 0: the target's kind decides (300,000 for client records).
int CopyInto(ServiceFile& source, const std::string& sourcePath, const std::string& target,
             int32_t maxSequence, int* count) {
  *count = 0;
  uint16_t recordLength = 0;
  uint32_t records = 0;
  int rc = source.Stat(&recordLength, &records);
  if (rc != kStatusOk) return rc;

  ServiceFile out(FtrvServiceFunction);
  rc = out.Open(target, 0);
  if (rc != kStatusOk) return rc;
  CFastTrieve* engine = kvw::engine::EngineOfPositionBlock(out.block());
  if (engine == nullptr) return kStatusFileNotOpen;
  if (engine->HighestSequence() != 0) return kConvertTargetNotEmpty;
  const int targetLength = engine->RecordLength();
  if (maxSequence == 0) {
    maxSequence = targetLength == kKvDbRecordLength ? kMaxClientSequence : INT32_MAX;
  }

  // The records are taken first, checked, and then written in slot order.
  std::unordered_set<int32_t> taken;
  taken.reserve(records);
  std::vector<std::pair<int32_t, uint32_t>> slots;
  slots.reserve(records);
  std::vector<uint8_t> bytes;
  bytes.reserve(static_cast<size_t>(records) * static_cast<size_t>(targetLength));
  std::vector<uint8_t> record(kCopyBufferLength);
  uint16_t length = kCopyBufferLength;
  rc = source.Call(kOpStepFirst, record.data(), &length);
  while (rc == kStatusOk) {
    if (length != recordLength || length != targetLength) return kStatusBadRecordLength;
    const int32_t seq = engine->SequenceOf(record.data());
    if (seq <= 0 || seq > maxSequence || !taken.insert(seq).second) return kStatusBadSequence;
    slots.emplace_back(seq, static_cast<uint32_t>(slots.size()));
    bytes.insert(bytes.end(), record.begin(), record.begin() + length);
    *count += 1;
    if (*count % kConvertProgressEvery == 0 && Cancelled(*count, records, sourcePath)) {
      return kConvertCancelled;
    }
    length = kCopyBufferLength;
    rc = source.Call(kOpStepNext, record.data(), &length);
  }
  if (rc != kStatusEndOfFile) return rc;
  if (static_cast<uint32_t>(*count) != records) return kConvertCountMismatch;
  out.Close();

  rc = WriteSlots(target, targetLength, slots, bytes);
  if (rc != 0) return rc;
  uint32_t stored = 0;
  rc = CountThroughEngine(target, &stored);
  if (rc != kStatusOk) return rc;
  if (stored != records) return kConvertCountMismatch;
  if (Cancelled(*count, records, sourcePath)) return kConvertCancelled;
  return kStatusOk;
}

// Whole content of a file through the platform layer.
int ReadWhole(const std::string& path, std::vector<uint8_t>* bytes) {
  platform::OpenOptions o;
  o.access = platform::Access::kRead;
  std::unique_ptr<platform::File> file;
  platform::Status s = platform::GetEnv()->OpenFile(path, o, &file);
  uint64_t size = 0;
  if (s.ok()) s = file->Size(&size);
  if (s.ok()) {
    bytes->resize(size);
    s = file->ReadExactAt(0, bytes->data(), bytes->size());
  }
  return s.ok() ? 0 : SystemError(s);
}

// Writes the backup beside the source whole (a temporary name, synced, then
// renamed), so that the name never holds a cut copy.
int WriteBackup(const std::vector<uint8_t>& bytes, const std::string& backup) {
  platform::Env* env = platform::GetEnv();
  const std::string scratch = backup + ".tmp";
  platform::OpenOptions o;
  o.access = platform::Access::kReadWrite;
  o.share = platform::Share::kExclusive;
  o.disposition = platform::Disposition::kCreateAlways;
  std::unique_ptr<platform::File> file;
  platform::Status s = env->OpenFile(scratch, o, &file);
  if (s.ok()) s = file->WriteAt(0, bytes.data(), bytes.size());
  if (s.ok()) s = file->Sync();
  file.reset();
  if (s.ok()) s = env->RenameFile(scratch, backup);
  if (s.ok()) s = env->SyncDir(platform::DirName(backup));
  if (s.ok()) return 0;
  RemoveIfThere(scratch);
  return SystemError(s);
}

struct Names {
  explicit Names(const std::string& p)
      : path(p),
        temp(p + "_TEMP"),
        tempLog(p + "_TEMP.lck"),
        log(p + ".lck"),
        backup(p + "_btrv") {}
  std::string path, temp, tempLog, log, backup;
};

// The conversion in place; kind tells the target's create buffer, and the
// e-file kind keeps a backup of the old file.
int ConvertInPlace(const char* pathArg, int kind, int* countArg) {
  int ignored = 0;
  int* count = countArg != nullptr ? countArg : &ignored;
  *count = 0;
  if (!PathIsUsable(pathArg)) return kConvertBadArgument;
  const Names n{std::string(pathArg)};
  platform::Env* env = platform::GetEnv();

  int format = kFormatUnknown;
  cbtrvFileFormat(n.path.c_str(), &format, nullptr, nullptr);
  if (format == kFormatEngine) return kStatusOk;
  if (format == kFormatMissing) return kStatusFileNotFound;
  if (format == kFormatCannotOpen) return kStatusFileLocked;
  if (format != kFormatRecordManager) return 30;

  // Held exclusively until the new file is in place: nobody writes to the
  // old one meanwhile, and no second converter touches our temporary file.
  ServiceFile source(BtrvServiceFunction);
  int rc = source.Open(n.path, kOpenExclusive);
  if (rc != kStatusOk) {
    source.Close();
    // Another converter may have finished while we looked.
    cbtrvFileFormat(n.path.c_str(), &format, nullptr, nullptr);
    return format == kFormatEngine ? kStatusOk : rc;
  }

  std::vector<uint8_t> original;
  bool backupDone = false;
  if (kind == kKindEFile) {
    platform::FileInfo info;
    if (env->GetFileInfo(n.backup, &info).ok()) {
      // A backup that is a copy of this very file is our own, from a run that
      // stopped before the swap; any other is never replaced.
      std::vector<uint8_t> backup;
      if (ReadWhole(n.path, &original) != 0 || ReadWhole(n.backup, &backup) != 0 ||
          backup != original) {
        return kStatusFileExists;
      }
      backupDone = true;
    }
  }

  // A leftover target of an interrupted run goes first: the engine's Create
  // keeps an existing file's bytes where it can.
  rc = RemoveIfThere(n.temp);
  if (rc == 0) rc = RemoveIfThere(n.tempLog);
  if (rc != 0) return rc;
  rc = CreateDatabaseFile(n.temp.c_str(), kind, kFormatEngine, 0);
  if (rc != kStatusOk) return rc;

  auto dropTarget = [&n] {
    RemoveIfThere(n.temp);
    RemoveIfThere(n.tempLog);
  };
  rc = CopyInto(source, n.path, n.temp, kind == kKindClientMaster ? kMaxClientSequence : INT32_MAX,
                count);
  if (rc == kStatusOk && kind == kKindEFile && !backupDone) {
    if (original.empty()) rc = ReadWhole(n.path, &original);
    if (rc == 0) rc = WriteBackup(original, n.backup);
  }
  // Both change logs go before the swap, so that the new file under the old
  // name starts with a log of its own and nothing is left after it.
  if (rc == kStatusOk) rc = RemoveIfThere(n.log);
  if (rc == kStatusOk) rc = RemoveIfThere(n.tempLog);
  if (rc != kStatusOk) {
    dropTarget();
    return rc;
  }

  platform::Status s = env->RenameFile(n.temp, n.path);
  if (s.code == platform::Err::kSharingViolation || s.code == platform::Err::kAccessDenied) {
    // Where an open file cannot be renamed over (Windows without delete
    // sharing), the old file is let go just before the swap.
    source.Close();
    s = env->RenameFile(n.temp, n.path);
    // Once let go, another process may open the old file (or start converting
    // it and clear this run's copy as its leftover) before the swap: the old
    // file stays whole and in the other's hands, as if it had been open from
    // the start.
    if (IsMissing(s)) return kStatusFileLocked;
    if (s.code == platform::Err::kSharingViolation || s.code == platform::Err::kAccessDenied) {
      dropTarget();
      return kStatusFileLocked;
    }
  }
  if (!s.ok()) {
    dropTarget();
    return SystemError(s);
  }
  s = env->SyncDir(platform::DirName(n.path));
  source.Close();
  return s.ok() ? kStatusOk : SystemError(s);
}

std::string EFilePath(const std::string& root, int year, int taxNumber) {
  char name[32];
  std::snprintf(name, sizeof name, "KV%dEI%02d", taxNumber, year % 100);
  return platform::JoinPath(platform::JoinPath(root, std::to_string(year)), name);
}

}  // namespace
}  // namespace kvw::recmgr

int ConvertBtrieveToFtrieve(const char* source, const char* target, int* countArg) {
  using namespace kvw::recmgr;
  int ignored = 0;
  int* count = countArg != nullptr ? countArg : &ignored;
  *count = 0;
  if (!PathIsUsable(source) || !PathIsUsable(target)) return kConvertBadArgument;
  ServiceFile in(BtrvServiceFunction);
  int rc = in.Open(source, kOpenExclusive);
  if (rc != kStatusOk) return rc;
  return CopyInto(in, source, target, 0, count);
}

int ConvertBtrieveToFtrieve(const char* path, int* count) {
  return kvw::recmgr::ConvertInPlace(path, kvw::recmgr::kKindClientMaster, count);
}

int ConvertEfileBtrieveToFtrieve(const char* path, int* count) {
  return kvw::recmgr::ConvertInPlace(path, kvw::recmgr::kKindEFile, count);
}

int ConvertAllEfileBtrieveToFtrieve(const char* root, int taxType) {
  using namespace kvw::recmgr;
  if (!PathIsUsable(root) || taxType < 0 || taxType > 4) return kConvertBadArgument;
  const int taxNumber = taxType == 0 ? 1 : taxType == 4 ? 5013 : taxType;
  int first = 0, last = 0;
  if (g_pCKVFileDir == nullptr || !g_pCKVFileDir->GetYearRange(&first, &last) || last < first) {
    first = 1990;
    last = 2025;
  }
  int result = kConvertNothingToDo;
  for (int year = first; year <= last; ++year) {
    const std::string path = EFilePath(root, year, taxNumber);
    int format = kFormatUnknown;
    cbtrvFileFormat(path.c_str(), &format, nullptr, nullptr);
    if (format != kFormatRecordManager) continue;
    int count = 0;
    result = ConvertEfileBtrieveToFtrieve(path.c_str(), &count);
    if (result != kStatusOk) return result;
  }
  return result;
}
