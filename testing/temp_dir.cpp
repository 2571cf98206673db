/*
 * Keeps one process-wide Env pointer for test files, which a scoped object swaps and later
 * restores from the value it remembered, so nested scopes must end in reverse order. A TempDir
 * keeps the Env it was made with and removes its tree through that one, whatever the pointer says
 * by then.
 */
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/path.h"

namespace kvw::testing {

namespace {
platform::Env* g_files_env = nullptr;
}

platform::Env* FilesEnv() {
  return g_files_env != nullptr ? g_files_env : platform::Env::Default();
}

ScopedFilesEnv::ScopedFilesEnv(platform::Env* env) : previous_(g_files_env) { g_files_env = env; }
ScopedFilesEnv::~ScopedFilesEnv() { g_files_env = previous_; }

TempDir::TempDir(platform::Env* env) : env_(env) {
  platform::Status s = env_->CreateTempDir("kvwt", &path_);
  if (!s.ok()) ADD_FAILURE() << "cannot create a temporary folder: " << platform::ErrName(s.code);
}

TempDir::~TempDir() {
  std::string keep;
  // An empty path_ names no folder, so it must not reach RemoveTree.
  if (path_.empty() || env_->GetEnvVar("KVW_KEEP_TEST_DIRS", &keep)) return;
  env_->RemoveTree(path_);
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
