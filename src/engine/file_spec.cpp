#include "engine/file_spec.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/env.h"

using kvw::engine::kCreateBufferLength;

namespace {

int16_t Int16At(const unsigned char* p) {
  int16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

int BuildFastTrieveFileSpecFromLegacyBtrieveCreateBuffer(const void* buffer, unsigned length,
                                                         FastTrieveFileSpec* spec) {
  if (buffer == nullptr || spec == nullptr || length == 0) return -1;
  unsigned char work[kCreateBufferLength] = {};
  std::memcpy(work, buffer, std::min(length, kCreateBufferLength));
  std::memset(spec, 0, sizeof *spec);

  spec->recordLength = Int16At(work + 0);
  spec->headerLength = kvw::engine::kHeaderLength;
  const int keys = Int16At(work + 4);
  const int sequenceKey = Int16At(work + 8);
  // The descriptors and the collating table of more than 83 keys would lie
  // past the work area.
  if (keys < 1 || keys > kvw::engine::kMaxCreateKeys) return kvw::engine::kStatusBadKeyCount;
  if (sequenceKey < 1 || sequenceKey > keys) return kvw::engine::kStatusBadSequenceKey;
  spec->numberOfKeys = static_cast<int16_t>(keys);
  spec->sequenceKey = static_cast<int16_t>(sequenceKey);
  std::memcpy(&spec->fileFlags, work + 10, sizeof spec->fileFlags);
  std::memcpy(spec->signature, kvw::engine::kDataSignature, sizeof spec->signature);

  const size_t descriptors = 16u * static_cast<size_t>(keys);
  std::memcpy(spec->collatingTable, work + 25 + descriptors, sizeof spec->collatingTable);
  std::memcpy(spec->keys, work + 16, descriptors);
  return 0;
}

int CreateFastTrieveSkeletonFile(const char* path, const FastTrieveFileSpec* spec,
                                 bool keepExisting) {
  namespace platform = kvw::platform;
  if (path == nullptr || spec == nullptr) return -1;
  platform::OpenOptions options;
  options.access = platform::Access::kReadWrite;
  options.share = platform::Share::kExclusive;
  options.disposition =
      keepExisting ? platform::Disposition::kOpenAlways : platform::Disposition::kCreateAlways;
  std::unique_ptr<platform::File> file;
  if (!platform::GetEnv()->OpenFile(path, options, &file).ok()) return -1;
  return file->WriteAt(0, spec, sizeof *spec).ok() ? 0 : -1;
}

namespace kvw::engine {
namespace {

namespace platform = kvw::platform;

constexpr int kCreateAttempts = 3;
constexpr uint32_t kCreateWaitMs = 50;

std::string ChangeLogOf(const char* path) { return std::string(path) + ".lck"; }

// A change log left beside the path belongs to no file once the file is new.
bool RemoveChangeLog(platform::Env* env, const char* path) {
  platform::Status s = env->DeleteFile(ChangeLogOf(path));
  return s.ok() || s.code == platform::Err::kNotFound || s.code == platform::Err::kPathNotFound;
}

// The header written over the file held exclusively, the file cut to it. On a
// failure the old leading bytes and length are put back.
int ReplaceContent(platform::File* file, const FastTrieveFileSpec& spec) {
  uint64_t oldSize = 0;
  if (!file->Size(&oldSize).ok()) return kStatusCreateFailed;
  std::vector<unsigned char> old(std::min<uint64_t>(oldSize, sizeof spec));
  if (!old.empty() && !file->ReadExactAt(0, old.data(), old.size()).ok()) {
    return kStatusCreateFailed;
  }
  if (file->WriteAt(0, &spec, sizeof spec).ok() && file->Truncate(sizeof spec).ok()) return 0;
  if (!old.empty()) file->WriteAt(0, old.data(), old.size());
  if (oldSize < sizeof spec) file->Truncate(oldSize);
  return kStatusCreateFailed;
}

}  // namespace

int CreateDataFile(const char* path, const FastTrieveFileSpec& spec, bool keepExisting) {
  if (path == nullptr || path[0] == '\0') return kStatusCreateFailed;
  platform::Env* env = platform::GetEnv();
  platform::OpenOptions options;
  options.access = platform::Access::kReadWrite;
  options.share = platform::Share::kExclusive;
  options.disposition = platform::Disposition::kCreateNew;
  std::unique_ptr<platform::File> file;
  platform::Status s = env->OpenFile(path, options, &file);
  bool created = s.ok();
  // Created, but an opener took the file in the moment before the lock: it lets
  // go when it finds no header.
  bool createdUnlocked = s.code == platform::Err::kSharingViolation;
  if (!created && !createdUnlocked && s.code != platform::Err::kExists) return kStatusCreateFailed;
  // A file to keep is not even opened: its users go on undisturbed.
  if (s.code == platform::Err::kExists && keepExisting) return kStatusFileExists;
  if (!created) {
    options.disposition = platform::Disposition::kOpenExisting;
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
      if (attempt > 0) env->SleepMs(kCreateWaitMs);
      s = env->OpenFile(path, options, &file);
      // Only our own creation is waited for; a file in use elsewhere stays.
      if (s.ok() || s.code != platform::Err::kSharingViolation || !createdUnlocked) break;
    }
    if (!s.ok()) return kStatusCreateFailed;
    uint64_t size = 0;
    created = createdUnlocked && file->Size(&size).ok() && size == 0;
    if (!created && keepExisting) return kStatusFileExists;
  }
  if (!RemoveChangeLog(env, path)) return kStatusCreateFailed;
  if (!created) return ReplaceContent(file.get(), spec);
  if (file->WriteAt(0, &spec, sizeof spec).ok()) return 0;
  file.reset();
  env->DeleteFile(path);
  return kStatusCreateFailed;
}

}  // namespace kvw::engine
