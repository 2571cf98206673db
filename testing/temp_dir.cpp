#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/path.h"

namespace kvw::testing {

TempDir::TempDir() {
  platform::Env* env = platform::Env::Default();
  platform::Status s = env->CreateTempDir("kvwt", &path_);
  if (!s.ok()) ADD_FAILURE() << "cannot create a temporary folder: " << platform::ErrName(s.code);
}

TempDir::~TempDir() {
  platform::Env* env = platform::Env::Default();
  std::string keep;
  if (path_.empty() || env->GetEnvVar("KVW_KEEP_TEST_DIRS", &keep)) return;
  env->RemoveTree(path_);
}

std::string TempDir::Sub(const std::string& name) const {
  std::string out = path_;
  std::string rel = name;
  for (char& c : rel) {
    if (c == '/' || c == '\\') c = platform::kPathSep;
  }
  return platform::JoinPath(out, rel);
}

}  // namespace kvw::testing
