#include "flatapi/kvflat_op.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "family/kv_file.h"
#include "family/kv_file_format.h"
#include "foundation/context.h"
#include "foundation/date_text.h"
#include "foundation/encrypt.h"
#include "foundation/record_pack.h"
#include "member/fam_mem.h"
#include "member/mem_rec.h"
#include "member/mem_rec_para.h"
#include "member/record_codec.h"
#include "platform/env.h"
#include "platform/path.h"

namespace {

char g_uuidText[38];

// The first print-queue buffer and the yearly record of members 1 and 2.
constexpr int kWatchedSections[] = {1017, 2017, 1013, 2013};
constexpr bool kWatchEnabled = true;

constexpr unsigned kSectionBuffer = 65553;

int UnpackInPlace(uint8_t* buffer, unsigned* inout) {
  if (buffer == nullptr || inout == nullptr) return 9;
  const uint32_t data_len = kvw::codec::DataLength(buffer);
  const unsigned work_size =
      static_cast<unsigned>(std::clamp<uint64_t>(uint64_t{data_len} + 18, 10000, 100000));
  std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[work_size]);
  if (!work) {
    *inout = 0;
    return 99;
  }
  unsigned out = 0;
  int error = 0;
  kvw::codec::Unpack(buffer, *inout, work.get(), work_size, &out, &error);
  if (out != 0) std::memcpy(buffer, work.get(), out);
  *inout = out;
  return error;
}

int PackInPlace(uint8_t* buffer, unsigned* inout) {
  if (buffer == nullptr || inout == nullptr) return 9;
  const unsigned plain_len = *inout;
  // The payload the header announces must lie inside the caller's buffer.
  if (kvw::codec::DataLength(buffer) > plain_len) {
    *inout = 0;
    return kvw::kPackNoBuffer;
  }
  std::vector<uint8_t> packed;
  int error = 0;
  if (!kvw::codec::PackForSection(buffer, plain_len + 18, &packed, &error)) {
    *inout = 0;
    return error == kMemRecErrTooLarge ? kvw::kPackNoRoom : error;
  }
  // A packed form longer than the caller's room would be cut, and a cut
  // record cannot be unpacked again.
  if (packed.size() > uint64_t{plain_len} + 18) {
    *inout = 0;
    return kvw::kPackNoRoom;
  }
  std::memcpy(buffer, packed.data(), packed.size());
  *inout = static_cast<unsigned>(packed.size());
  return 0;
}

// File name of a container path without folders and extension.
std::string StemOf(const char* path) {
  std::string name = kvw::platform::BaseName(path != nullptr ? path : "");
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return name;
}

// Write time of a section as the directory records it; empty without an entry.
std::string SectionTimeText(CKVFile* file, int section) {
  int count = 0;
  file->ReadDirectory(nullptr, nullptr, &count, 0, nullptr);
  if (count <= 0) return {};
  std::vector<kvw::kvfile::DirEntry> entries(static_cast<size_t>(count) + 1);
  if (!file->ReadDirectory(nullptr, entries.data(), &count, count + 1, nullptr)) return {};
  for (int i = 0; i < count && i < static_cast<int>(entries.size()); ++i) {
    if (entries[static_cast<size_t>(i)].Section() != section) continue;
    int32_t t = static_cast<int32_t>(entries[static_cast<size_t>(i)].Time());
    char text[24] = {};
    KVFlat_BinaryDateToYYYYDDMMHHMMSS(&t, text);
    return text;
  }
  return {};
}

intptr_t CheckWatchedSections(CKVFile* file, const char* label) {
  if (kvw::Ctx().logCallback == nullptr || file == nullptr || !kWatchEnabled) return 0;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kSectionBuffer]);
  if (!buffer) return 0;
  intptr_t result = 0;
  int n = 0;
  for (const int section : kWatchedSections) {
    ++n;
    std::memset(buffer.get(), 0, kvw::codec::kHeaderSize);
    unsigned length = 0;
    bool sound = true;
    if (!file->ReadSection(section, buffer.get(), kSectionBuffer, &length)) {
      const int code = file->GetErrorCode();
      sound = code == 0 || code == FILE_ERR_NOSECTION;
    } else if (kvw::codec::DataLength(buffer.get()) + uint64_t{18} > kSectionBuffer) {
      sound = false;
    } else {
      unsigned inout = length;
      const int code = UnpackInPlace(buffer.get(), &inout);
      sound = code == 0 || code == FILE_ERR_NOSECTION;
    }
    if (sound) continue;
    const std::string when = SectionTimeText(file, section);
    char text[512];
    std::snprintf(text, sizeof text, "File %s Sect %d %s len=%d, %s",
                  StemOf(file->GetPath()).c_str(), section, when.c_str(), static_cast<int>(length),
                  label != nullptr ? label : "");
    kvw::ReportLog(n, text);
    result = -1;
  }
  return result;
}

}  // namespace

namespace kvw {

const char* FlatOpUuidText() { return g_uuidText; }

}  // namespace kvw

KVW_C_API intptr_t KVFlatOp(int operation, void* object, void* inout) {
  kvw::Context& ctx = kvw::Ctx();
  switch (operation) {
    case 1:
      ctx.user.rollOverFlag = 1;
      ctx.rollOverClientId = object != nullptr ? *static_cast<const int32_t*>(object) : 0;
      return 0;
    case 2:
      ctx.user.rollOverFlag = 0;
      return 0;
    case 3:
      if (object != nullptr) {
        *static_cast<int32_t*>(object) = g_pCEncrypt != nullptr ? g_pCEncrypt->Checksum() : 0;
      }
      return 0;
    case 4:
      return UnpackInPlace(static_cast<uint8_t*>(object), static_cast<unsigned*>(inout));
    case 5: {
      if (object == nullptr) return 0;
      const int plan = inout != nullptr ? static_cast<int>(*static_cast<unsigned*>(inout)) : 0;
      return reinterpret_cast<intptr_t>(
          new (std::nothrow) CMemRecParaMgr(static_cast<CFamMemAllData*>(object), 7, plan));
    }
    case 6:
      delete static_cast<CMemRec*>(object);
      return 0;
    case 7:
      return PackInPlace(static_cast<uint8_t*>(object), static_cast<unsigned*>(inout));
    case 8:
      return CheckWatchedSections(static_cast<CKVFile*>(object), static_cast<const char*>(inout));
    case 9: {
      const std::string text = kvw::platform::GetEnv()->NewUuidText();
      if (!text.empty()) {
        std::memset(g_uuidText, 0, sizeof g_uuidText);
        std::memcpy(g_uuidText, text.data(), std::min<size_t>(text.size(), 37));
      }
      return 0;
    }
    case 10: {
      // v - 1 is a three-bit set: byte 6, byte 7, the third switch.
      const intptr_t v = reinterpret_cast<intptr_t>(object);
      const int bits = v >= 1 && v <= 8 ? static_cast<int>(v - 1) : 0;
      ctx.user.featureByte6 = (bits & 1) != 0 ? 1 : 0;
      ctx.user.featureByte7 = (bits & 2) != 0 ? 1 : 0;
      ctx.thirdFeatureSwitch = (bits & 4) != 0;
      return 0;
    }
    default:
      return 0;
  }
}
