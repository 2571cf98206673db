// KVFlat_AnalyseFile: every section of a family file with its place, size,
// time and a verdict, for a support tool that looks for damage without
// loading the family. The header, the directory and each entry's own bytes
// (at the entry's offset, not looked up again by number) are read under one
// exclusive open, so every verdict is about the file as it was at one moment.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "family/kv_file.h"
#include "family/kv_file_dir.h"
#include "family/kv_file_format.h"
#include "family/section_map.h"
#include "foundation/record_pack.h"
#include "kvwflat/kvwflat.h"
#include "member/record_codec.h"
#include "platform/env.h"

namespace kvw::flat {
namespace {

namespace kf = kvw::kvfile;

static_assert(sizeof(KVFlatAnalysisEntry_t) == 60);
static_assert(offsetof(KVFlatAnalysisEntry_t, member) == 16);
static_assert(offsetof(KVFlatAnalysisEntry_t, date) == 56);
static_assert(KVFLAT_FILE_HEADER_SIZE == kf::kHeaderSize);

// Sections are read for this many bytes at most: the longest record buffer.
constexpr unsigned kSectionRoom = 65553;
constexpr unsigned kHeader = kRecHeaderSize;
// Family-level sections that are not record buffers.
bool IsPlainSection(int section) { return section == 4 || section == 6 || section == 14; }
// Member 1's print queue and carry-forward record of plan 0.
constexpr int kHeadPrintQueue = 1017;
constexpr int kHeadCarryForward = 1016;
// Where print-queue-like records keep their version and date (payload offsets).
constexpr unsigned kQueueVersion = 76;
constexpr unsigned kQueueDate = 90;
constexpr unsigned kQueueHeader = 100;
constexpr unsigned kYearlyVersion = 4;
constexpr unsigned kYearlyFixed = 20;

int32_t Clamp(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

bool IsQueueLike(int type) {
  return type == 11 || type == 12 || type == 30 || type == 40 || type == 50;
}

int16_t I16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return static_cast<int16_t>(v);
}
int32_t I32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Reads an entry's bytes (at most kSectionRoom of them) from the held file:
// 0, FILE_ERR_SEEK for an offset before the file, FILE_ERR_READ for data the
// file's end cuts or a read that fails.
int ReadEntry(platform::File& file, uint64_t fileSize, const kf::DirEntry& e, uint8_t* buffer,
              unsigned* got) {
  *got = 0;
  const int64_t offset = e.Offset();
  const int64_t length = e.Length();
  if (offset < 0) return FILE_ERR_SEEK;
  if (length < 0) return FILE_ERR_READ;
  const uint64_t want = std::min<uint64_t>(static_cast<uint64_t>(length), kSectionRoom);
  if (static_cast<uint64_t>(offset) > fileSize || want > fileSize - static_cast<uint64_t>(offset)) {
    return FILE_ERR_READ;
  }
  if (want == 0) return 0;
  if (!file.ReadExactAt(static_cast<uint64_t>(offset), buffer, static_cast<size_t>(want)).ok()) {
    return FILE_ERR_READ;
  }
  *got = static_cast<unsigned>(want);
  return 0;
}

struct Outputs {
  int* version;
  int* date;
};

// The verdict on a record buffer of n bytes (modified: it is unpacked).
void JudgeRecord(uint8_t* bytes, unsigned n, const kf::DirEntry& e, uint8_t* plain,
                 KVFlatAnalysisEntry_t* a, const Outputs& out) {
  if (n < kHeader) {
    // Too short to hold a record header: nothing of one is taken.
    a->status = KVFLAT_ANALYSIS_NOT_UNPACKED;
    return;
  }
  RecBuffHdr_t h;
  std::memcpy(&h, bytes, sizeof h);
  const uint32_t dataLength = kvw::codec::DataLength(bytes);
  a->dataLength = static_cast<int32_t>(dataLength);
  a->sizeCheck = int64_t{h.compLen} + kHeader == e.Length() ? 1 : -1;
  const unsigned mode = h.scramble >> 3;
  if (mode == 0 || mode == 1) return;
  if (uint64_t{dataLength} + kHeader > kSectionRoom) {
    a->status = KVFLAT_ANALYSIS_NOT_UNPACKED;
    return;
  }
  unsigned plainLength = 0;
  int code = 0;
  if (!kvw::codec::UnpackWhole(bytes, n, plain, kSectionRoom, &plainLength, &code) && code == 0) {
    code = kPackNoBuffer;
  }
  a->status = code;
  if (code != 0 && code != kPackBadCrc) return;
  const unsigned payload = plainLength > kHeader ? plainLength - kHeader : 0;
  const uint8_t* p = plain + kHeader;
  if (IsQueueLike(a->recordType) && payload >= kQueueHeader) {
    a->version = I16(p + kQueueVersion);
    a->date = I32(p + kQueueDate);
  } else if ((a->recordType == 22 || a->recordType == 23) && payload >= kYearlyFixed) {
    a->version = I16(p + kYearlyVersion);
  }
  if (a->section == kHeadPrintQueue) {
    *out.version = a->version;
    *out.date = a->date;
  } else if (a->section == kHeadCarryForward) {
    *out.version = a->version;
  }
}

}  // namespace
}  // namespace kvw::flat

KVW_C_API int KVFlat_AnalyseFile(int32_t clientId, int taxYear, void* header,
                                 KVFlatAnalysisEntry_t* entries, int* count, int capacity,
                                 KVW_BOOL problemsOnly, int* version, int* date) {
  namespace kf = kvw::kvfile;
  namespace flat = kvw::flat;
  if (entries == nullptr || count == nullptr || version == nullptr || date == nullptr ||
      capacity <= 0) {
    return -1;
  }
  *count = 0;
  *version = 0;
  *date = 0;
  try {
    // Only a file that exists is opened: none is created, and a missing one
    // costs no open attempts.
    char path[256];
    if (g_pCKVFileDir == nullptr ||
        !g_pCKVFileDir->GetFilePath(path, sizeof path, clientId, taxYear) ||
        !g_pCKVFileDir->FileExists(clientId, taxYear)) {
      return -1;
    }
    std::unique_ptr<kvw::platform::File> file;
    uint64_t size = 0;
    if (kvw::OpenKvFileHeld(path, &file) != 0 || !file->Size(&size).ok()) return -1;
    std::vector<uint8_t> section(flat::kSectionRoom);
    std::vector<uint8_t> plain(flat::kSectionRoom);

    kf::FileHeader h;
    size_t got = 0;
    if (!file->ReadAt(0, h.bytes.data(), kf::kHeaderSize, &got).ok()) got = 0;
    if (header != nullptr) std::memcpy(header, h.bytes.data(), kf::kHeaderSize);
    const int n = h.Count();
    // A file without a sound header or a whole directory is no family file
    // the container would open: nothing to analyse (its header is delivered
    // as read, for the caller to look at).
    if (got < kf::kHeaderSize || !h.HasSignature("KVLYN") || n < 0 ||
        n > kf::kMaxReadableEntries) {
      return -1;
    }
    std::vector<kf::DirEntry> dir(static_cast<size_t>(n));
    if (n > 0 &&
        !file->ReadExactAt(kf::kHeaderSize, dir.data(), kf::kEntrySize * dir.size()).ok()) {
      return -1;
    }
    const flat::Outputs out{version, date};
    for (const kf::DirEntry& e : dir) {
      if (*count >= capacity) break;
      if (!e.Used()) continue;
      KVFlatAnalysisEntry_t a{};
      a.section = static_cast<int32_t>(e.Section());
      char name[7] = {};
      int member = 0;
      int plan = 0;
      int type = 0;
      g_pCSectionMap->IdentifySection(a.section, &member, &plan, &type, name);
      std::memcpy(a.name, name, sizeof name);
      a.member = member;
      a.recordType = type;
      a.offset = flat::Clamp(e.Offset());
      a.length = flat::Clamp(e.Length());
      a.time = flat::Clamp(e.Time());
      unsigned read = 0;
      a.status = flat::ReadEntry(*file, size, e, section.data(), &read);
      if (a.status == 0 && !flat::IsPlainSection(a.section)) {
        flat::JudgeRecord(section.data(), read, e, plain.data(), &a, out);
      }
      if (a.status != 0 || !problemsOnly) entries[(*count)++] = a;
    }
    return 0;
  } catch (const std::exception&) {
    return -1;  // no memory for the buffers
  }
}
