// Support of kvw's tests: the tool run as a process (both targets: kvw.exe
// under Wine), a data root built once through the library and copied for each
// test, snapshots of every file's bytes, and small damaging edits.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/env.h"
#include "platform/path.h"
#include "testing/file_util.h"
#include "testing/temp_dir.h"
#include "tools/kvw/fixture/data_root_builder.h"

namespace kvw::tool::testing {

using Json = nlohmann::ordered_json;
namespace fx = kvw::tool::fixture;

inline std::string ToolPath() { return kvw::testing::TargetPath(KVW_TOOL_PATH); }

struct RunResult {
  int exit = -1;
  std::string out;
  std::string err;
  Json json() const {
    Json j = Json::parse(out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not one JSON document:\n" << out;
    return j;
  }
};

inline std::string ReadText(const std::string& path) {
  std::vector<uint8_t> bytes = kvw::testing::ReadFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// Runs kvw with the arguments and waits for it; its output goes through files.
inline RunResult RunKvw(const std::vector<std::string>& args) {
  static int counter = 0;
  platform::Env* env = platform::GetEnv();
  kvw::testing::TempDir scratch;
  const std::string out = scratch.Sub("out" + std::to_string(++counter));
  const std::string err = scratch.Sub("err" + std::to_string(counter));
  std::vector<std::string> argv{ToolPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::unique_ptr<platform::Process> process;
  RunResult r;
  platform::Status s = env->StartProcessWithOutput(argv, out, err, &process);
  EXPECT_TRUE(s.ok()) << "cannot start " << argv[0];
  if (!s.ok()) return r;
  r.exit = process->Wait();
  r.out = ReadText(out);
  r.err = ReadText(err);
  return r;
}

// Sets (or with an empty value, clears) an environment variable that the
// tool started next inherits.
inline void SetVariable(const std::string& name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name.c_str(), value.c_str());
#else
  if (value.empty()) {
    unsetenv(name.c_str());
  } else {
    setenv(name.c_str(), value.c_str(), 1);
  }
#endif
}

// Every file below a folder, by relative path, with its bytes.
using Snapshot = std::map<std::string, std::vector<uint8_t>>;
inline void SnapshotInto(const std::string& dir, const std::string& relative, Snapshot* out) {
  std::vector<platform::DirEntry> entries;
  platform::GetEnv()->ListDir(dir, "*", &entries);
  for (const platform::DirEntry& e : entries) {
    const std::string path = platform::JoinPath(dir, e.name);
    const std::string rel = relative.empty() ? e.name : relative + "/" + e.name;
    if (e.is_dir) {
      SnapshotInto(path, rel, out);
    } else {
      (*out)[rel] = kvw::testing::ReadFileBytes(path);
    }
  }
}
inline Snapshot TakeSnapshot(const std::string& dir) {
  Snapshot s;
  SnapshotInto(dir, "", &s);
  return s;
}

inline void CopyTree(const std::string& from, const std::string& to) {
  platform::Env* env = platform::GetEnv();
  ASSERT_TRUE(env->CreateDirs(to).ok());
  std::vector<platform::DirEntry> entries;
  env->ListDir(from, "*", &entries);
  for (const platform::DirEntry& e : entries) {
    const std::string a = platform::JoinPath(from, e.name), b = platform::JoinPath(to, e.name);
    if (e.is_dir) {
      CopyTree(a, b);
    } else {
      ASSERT_TRUE(env->CopyFile(a, b, false).ok()) << a;
    }
  }
}

// The findings of a verify document whose text (file, where or what)
// contains `text`, with the given severity.
inline std::vector<Json> FindingsWith(const Json& doc, const std::string& text,
                                      const std::string& severity = "problem") {
  std::vector<Json> found;
  for (const Json& f : doc["findings"]) {
    if (f["severity"] != severity) continue;
    const std::string all = f["file"].get<std::string>() + ": " + f["where"].get<std::string>() +
                            ": " + f["what"].get<std::string>();
    if (all.find(text) != std::string::npos) found.push_back(f);
  }
  return found;
}

// Client lock records written straight into the lock file of tax type 1.
inline void WriteLocks(const std::string& root,
                       const std::vector<std::tuple<int32_t, std::string, int32_t>>& locks) {
  std::vector<uint8_t> bytes;
  for (const auto& [client, user, time] : locks) {
    uint8_t record[12] = {};
    std::memcpy(record, &client, 4);
    std::memcpy(record + 4, user.data(), std::min<size_t>(user.size(), 4));
    std::memcpy(record + 8, &time, 4);
    bytes.insert(bytes.end(), record, record + 12);
  }
  ASSERT_TRUE(kvw::testing::WriteFileBytes(
      platform::JoinPath(platform::JoinPath(root, "T1"), "KV1#lock"), bytes));
}

// A settings file of a running instance of user `user`, held open as the
// instance holds it (others may read it, not write it).
inline std::unique_ptr<platform::File> HoldSettings(const std::string& root, const std::string& user,
                                                    const std::string& description) {
  std::vector<uint8_t> bytes(1000, 0);
  std::memcpy(bytes.data() + 859, description.data(), std::min<size_t>(description.size(), 31));
  std::memcpy(bytes.data() + 980, user.data(), std::min<size_t>(user.size(), 4));
  const std::string path = platform::JoinPath(platform::JoinPath(root, "T1"), "KV#U" + user + ".SET");
  EXPECT_TRUE(kvw::testing::WriteFileBytes(path, bytes));
  platform::OpenOptions o;
  o.access = platform::Access::kRead;
  o.share = platform::Share::kDenyWrite;
  std::unique_ptr<platform::File> f;
  EXPECT_TRUE(platform::GetEnv()->OpenFile(path, o, &f).ok()) << path;
  return f;
}

// A data root of two families of three members over two years, built once
// and copied into a fresh folder for each test.
class KvwTest : public ::testing::Test {
 public:
  static constexpr int kFirstYear = 2023;
  static constexpr int kYear = 2024;

  static void SetUpTestSuite() {
    master_ = new kvw::testing::TempDir();
    const std::string root = master_->Sub("root");
    ASSERT_TRUE(platform::GetEnv()->CreateDirs(root).ok());
    builder_ = new fx::DataRootBuilder(root);
    fx::RootSpec spec;
    spec.families = 2;
    spec.years = {kFirstYear, kYear};
    std::string error;
    ASSERT_TRUE(builder_->Build(spec, &error)) << error;
  }
  static void TearDownTestSuite() {
    delete builder_;
    builder_ = nullptr;
    delete master_;
    master_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(builder_, nullptr);
    keyFile_ = dir_.Sub("key");
    ASSERT_TRUE(kvw::testing::WriteFileBytes(keyFile_, fx::DataRootBuilder::Key()));
    Fresh();
  }

  // A new copy of the built root, which root_ then names.
  void Fresh() {
    root_ = dir_.Sub("root" + std::to_string(++copies_));
    CopyTree(builder_->root(), root_);
  }

  // A path of the copy, given the master's.
  std::string Here(const std::string& masterPath) const {
    return root_ + masterPath.substr(builder_->root().size());
  }
  std::string FamilyFile(int family, int year = kYear) const {
    return Here(builder_->FamilyFilePath(builder_->families()[size_t(family)].fileNumber, year));
  }
  std::string SummaryFile(int year = kYear) const { return Here(builder_->SummaryFilePath(year)); }
  std::string Database() const { return Here(builder_->DatabasePath()); }
  const fx::BuiltFamily& Family(int family) const { return builder_->families()[size_t(family)]; }

  RunResult Verify(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"verify", root_, "--key-file", keyFile_, "--json", "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunKvw(args);
  }

  kvw::testing::TempDir dir_;
  std::string root_;
  std::string keyFile_;
  int copies_ = 0;
  static inline kvw::testing::TempDir* master_ = nullptr;
  static inline fx::DataRootBuilder* builder_ = nullptr;
};

}  // namespace kvw::tool::testing
