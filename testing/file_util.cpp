/*
 * Reads and writes whole files through the files Env, cuts a fixed-width text field out of bytes
 * already read, and turns a host path into the form Windows code opens.
 */
#include "testing/file_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "platform/env.h"
#include "testing/temp_dir.h"

namespace kvw::testing {

using platform::File;
using platform::OpenOptions;

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::unique_ptr<File> f;
  OpenOptions o;
  o.access = platform::Access::kRead;
  // Windows may refuse to open a file another process has just renamed into
  // place for a moment: a file that exists is tried again for up to 10 s.
  for (int i = 0; !FilesEnv()->OpenFile(path, o, &f).ok(); ++i) {
    // A missing file fails at once; one that exists is waited for, up to 20,000 pauses of 500
    // microseconds.
    if (i == 20000 || !FilesEnv()->FileExists(path)) {
      ADD_FAILURE() << "cannot open " << path;
      return {};
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  uint64_t size = 0;
  f->Size(&size);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (size > 0 && !f->ReadExactAt(0, bytes.data(), bytes.size()).ok()) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  return bytes;
}

bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::unique_ptr<File> f;
  OpenOptions o;
  o.disposition = platform::Disposition::kCreateAlways;
  if (!FilesEnv()->OpenFile(path, o, &f).ok()) return false;
  // With no bytes to write, the open alone decides the result.
  return bytes.empty() || f->WriteAt(0, bytes.data(), bytes.size()).ok();
}

std::string TextAt(const std::vector<uint8_t>& bytes, size_t offset, size_t width) {
  std::string out;
  // An offset past the end gives an empty string, and a field that fills its width needs no NUL.
  for (size_t i = offset; i < offset + width && i < bytes.size() && bytes[i] != 0; ++i) {
    out.push_back(static_cast<char>(bytes[i]));
  }
  return out;
}

std::string TargetPath(std::string hostPath) {
#ifdef _WIN32
  // "/src/a" becomes "Z:\src\a"; a relative path only has its separators changed.
  if (!hostPath.empty() && hostPath[0] == '/') hostPath = "Z:" + hostPath;
  for (char& c : hostPath) {
    if (c == '/') c = '\\';
  }
#endif
  return hostPath;
}

}  // namespace kvw::testing
