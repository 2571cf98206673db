/*
 * Reads a fixed list of sections from a family container, unpacks each and logs those that fail.
 * CheckWatchedSections drives the work: it reads into one reused buffer, checks the stated data
 * length, then calls UnpackRecordInPlace, and looks up the write time only for a section it
 * reports. The audit code calls it before and after rewriting its section, with labels that tell
 * the two apart.
 */
#include "family/watched_sections.h"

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
#include "member/record_codec.h"
#include "platform/path.h"

namespace kvw {
namespace {

// The first print-queue buffer and the yearly record of members 1 and 2.
constexpr int kWatchedSections[] = {1017, 2017, 1013, 2013};
constexpr bool kWatchEnabled = true;

// Admits a data length of up to 65535, since the check below adds 18 to it.
constexpr unsigned kSectionBuffer = 65553;

// File name of a container path without folders and extension.
std::string StemOf(const char* path) {
  // Only the last extension goes: "a.b.c" becomes "a.b".
  std::string name = kvw::platform::BaseName(path != nullptr ? path : "");
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return name;
}

// Write time of a section as the directory records it; empty without an entry.
std::string SectionTimeText(CKVFile* file, int section) {
  int count = 0;
  // This call only fetches the count that sizes the vector for the second one.
  file->ReadDirectory(nullptr, nullptr, &count, 0, nullptr);
  if (count <= 0) return {};
  std::vector<kvw::kvfile::DirEntry> entries(static_cast<size_t>(count) + 1);
  if (!file->ReadDirectory(nullptr, entries.data(), &count, count + 1, nullptr)) return {};
  // The second call gets count by pointer too, so the loop is also bounded by the vector's real
  // size.
  for (int i = 0; i < count && i < static_cast<int>(entries.size()); ++i) {
    if (entries[static_cast<size_t>(i)].Section() != section) continue;
    int32_t t = static_cast<int32_t>(entries[static_cast<size_t>(i)].Time());
    char text[24] = {};
    KVFlat_BinaryDateToYYYYDDMMHHMMSS(&t, text);
    return text;
  }
  return {};
}

}  // namespace

int UnpackRecordInPlace(uint8_t* buffer, unsigned* inout) {
  if (buffer == nullptr || inout == nullptr) return 9;
  const uint32_t data_len = kvw::codec::DataLength(buffer);
  // The sum is formed in 64 bits so that a huge length cannot wrap. A data length of 5000 gives
  // 10000, 20000 gives 20018 and 200000 gives 100000.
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
  // Output is copied back even when an error is set; with no output the packed bytes stay in
  // place.
  if (out != 0) std::memcpy(buffer, work.get(), out);
  *inout = out;
  return error;
}

intptr_t CheckWatchedSections(CKVFile* file, const char* label) {
  if (kvw::Ctx().logCallback == nullptr || file == nullptr || !kWatchEnabled) return 0;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kSectionBuffer]);
  if (!buffer) return 0;
  intptr_t result = 0;
  int n = 0;
  for (const int section : kWatchedSections) {
    ++n;
    // Clears the header left by the previous section, so a short read is not judged by an old
    // length.
    std::memset(buffer.get(), 0, kvw::codec::kHeaderSize);
    unsigned length = 0;
    bool sound = true;
    if (!file->ReadSection(section, buffer.get(), kSectionBuffer, &length)) {
      const int code = file->GetErrorCode();
      // An absent section counts as sound, as a family need not have a member 2.
      sound = code == 0 || code == FILE_ERR_NOSECTION;
    } else if (kvw::codec::DataLength(buffer.get()) + uint64_t{18} > kSectionBuffer) {
      sound = false;
    } else {
      // Unpacking overwrites its length argument, so a copy is passed and the log shows the length
      // that was read.
      unsigned inout = length;
      const int code = UnpackRecordInPlace(buffer.get(), &inout);
      sound = code == 0 || code == FILE_ERR_NOSECTION;
    }
    if (sound) continue;
    const std::string when = SectionTimeText(file, section);
    char text[512];
    std::snprintf(text, sizeof text, "File %s Sect %d %s len=%d, %s",
                  StemOf(file->GetPath()).c_str(), section, when.c_str(), static_cast<int>(length),
                  label != nullptr ? label : "");
    // n is the section's place in the list, so 1013 is reported as 3. The loop goes on, and one
    // call can report several sections.
    kvw::ReportLog(n, text);
    result = -1;
  }
  return result;
}

}  // namespace kvw
