#include "engine/file_spec.h"

#include <algorithm>
#include <cstring>
#include <memory>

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
