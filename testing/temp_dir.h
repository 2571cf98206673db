// A fresh, empty folder for one test (a temporary data root), removed with
// everything in it when the object goes (kept when KVW_KEEP_TEST_DIRS is set).
#pragma once

#include <string>

#include "platform/env.h"

namespace kvw::testing {

// The file system the test support itself uses for temporary folders and raw
// file access (file_util.h): the real one, unless a test that needs no real
// files puts an in-memory one in its place for its lifetime.
platform::Env* FilesEnv();

class ScopedFilesEnv {
 public:
  explicit ScopedFilesEnv(platform::Env* env);
  ~ScopedFilesEnv();
  ScopedFilesEnv(const ScopedFilesEnv&) = delete;
  ScopedFilesEnv& operator=(const ScopedFilesEnv&) = delete;

 private:
  platform::Env* previous_;
};

class TempDir {
 public:
  // Made on the files Env of the moment, or on the one given.
  explicit TempDir(platform::Env* env = FilesEnv());
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with a relative name in the host's form.
  std::string Sub(const std::string& name) const;

 private:
  platform::Env* env_;
  std::string path_;
};

}  // namespace kvw::testing
