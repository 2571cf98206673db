/*
 * Classifies a file by its first ten bytes. The outputs get their defaults before anything can
 * fail, so a caller finds defined values after each return. True says only that ten bytes were
 * read; it can come with an unknown format.
 */
#include "recmgr/file_format.h"

#include <cstring>
#include <memory>

#include "platform/env.h"

namespace {

uint16_t Word(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

bool cbtrvFileFormat(const char* path, int* format, uint32_t* size, uint16_t* version) {
  using namespace kvw::recmgr;
  namespace platform = kvw::platform;
  int dummy_format = 0;
  if (format == nullptr) format = &dummy_format;
  *format = kFormatUnknown;
  if (size != nullptr) *size = 0;
  if (version != nullptr) *version = 0;
  if (path == nullptr) {
    *format = kFormatMissing;
    return false;
  }

  platform::Env* env = platform::GetEnv();
  platform::FileInfo info;
  if (size != nullptr && env->GetFileInfo(path, &info).ok() && !info.is_dir) {
    *size = info.size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(info.size);
  }

  platform::OpenOptions options;
  options.access = platform::Access::kRead;
  options.share = platform::Share::kShared;
  std::unique_ptr<platform::File> file;
  platform::Status s = env->OpenFile(path, options, &file);
  if (!s.ok()) {
    bool missing = s.code == platform::Err::kNotFound || s.code == platform::Err::kPathNotFound;
    *format = missing ? kFormatMissing : kFormatCannotOpen;
    return false;
  }

  uint8_t head[10];
  size_t got = 0;
  // A read may deliver fewer bytes than asked, so the loop gathers all ten. A shorter file returns
  // false with the format still unknown, though its size is already set.
  while (got < sizeof head) {
    size_t n = 0;
    if (!file->Read(head + got, sizeof head - got, &n).ok() || n == 0) return false;
    got += n;
  }

  uint16_t w0 = Word(head), w1 = Word(head + 2), w4 = Word(head + 8);
  // The engine's signature has letters at offset 2, so the two branches cannot overlap; its
  // compare includes the terminating zero.
  if (w1 == 0) {
    if (w0 == 0) *format = kFormatOldRecordManager;
    if (w0 == 0x4346) *format = kFormatRecordManager;  // "FC"
  } else if (std::memcmp(head, "FTKVLYN", 8) == 0) {
    *format = kFormatEngine;
  }
  if (version != nullptr && *format != kFormatUnknown) *version = w4;
  return true;
}
