// A fresh, empty folder for one test (a temporary data root), removed with
// everything in it when the object goes (kept when KVW_KEEP_TEST_DIRS is set).
#pragma once

#include <string>

namespace kvw::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with a relative name in the host's form.
  std::string Sub(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace kvw::testing
