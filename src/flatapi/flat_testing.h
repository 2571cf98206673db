// Test support for the flat interface: a data root in a temporary folder
// (family_testing.h's FamilyRoot, with its fake clock) initialised through
// KVFlat_InitEx with a scrambling key, and a committed family of a head, a
// spouse-less household and two dependants, each with a yearly record.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "family/family_testing.h"
#include "kvwflat/kvwflat.h"
#include "member/mem_rec.h"
#include "testing/file_util.h"

namespace kvw::testing {

inline constexpr int32_t kHead = 100;
inline constexpr int32_t kDep1 = 101;
inline constexpr int32_t kDep2 = 102;
inline constexpr const char kFlatKey[] = "flat-key";

// The record keeps the root's pointer: the text must outlive it.
inline FlatInit_t MakeInit(const char* root, int taxType, int year, const char* key = kFlatKey) {
  FlatInit_t init{};
  init.rootPath = root;
  init.taxType = taxType;
  init.taxYear = year;
  init.key = key;
  init.keyLen = key != nullptr ? static_cast<int32_t>(std::strlen(key)) : 0;
  init.userId = "tstu";
  init.appNumber = 7;
  init.auditEvents = 1;
  init.auditSysEvents = 1;
  return init;
}
inline FlatInit_t MakeInit(const std::string& root, int taxType, int year,
                           const char* key = kFlatKey) {
  return MakeInit(root.c_str(), taxType, year, key);
}
FlatInit_t MakeInit(std::string&& root, int taxType, int year, const char* key = kFlatKey) = delete;

// The family file of kHead: head with yearly records of plans 0 and 2, two
// dependants with one each. Committed through the classes, in place of any
// file there was.
inline void CommitFamily(int year, const std::vector<uint8_t>& headYearly = {}) {
  char path[256];
  ASSERT_TRUE(CFamFile::BuildFamilyFilePath(path, sizeof path, kHead, year));
  platform::GetEnv()->DeleteFile(path);
  CFamFile fam(kHead, year, 0, true);
  const int32_t ids[] = {kHead, kDep1, kDep2};
  const unsigned types[] = {1, 3, 3};
  for (int i = 0; i < 3; ++i) {
    auto m = NewMember(&fam, Client(ids[i], types[i], kHead, year));
    std::vector<uint8_t> yearly =
        i == 0 && !headYearly.empty()
            ? headYearly
            : RecordBytes(300 + static_cast<size_t>(i) * 50, static_cast<unsigned>(i + 1));
    ASSERT_TRUE(m->GetRec(22, 0)->Set(yearly.data(), static_cast<unsigned>(yearly.size()), true));
    if (i == 0) {
      ASSERT_TRUE(m->GetRec(22, 2)->Set(yearly.data(), static_cast<unsigned>(yearly.size()), true));
    }
    ASSERT_TRUE(fam.AddMemberAndTakeOwnership(m.get()));
    m.release();
  }
  int err = 0;
  ASSERT_TRUE(fam.Commit(&err)) << err;
}

// The shipped library's path in the form of the target (under Wine the
// host's root is drive Z).
inline std::string SharedLibraryPath() { return TargetPath(KVW_SHARED_LIBRARY_PATH); }

class FlatRoot {
 public:
  explicit FlatRoot(int taxType = 1, int year = 2020) : root_(taxType, year) {
    init_ = MakeInit(root_.path(), taxType, year);
    EXPECT_EQ(KVFlat_InitEx(&init_), 1);
  }
  ~FlatRoot() { KVFlat_Close(); }
  FlatRoot(const FlatRoot&) = delete;
  FlatRoot& operator=(const FlatRoot&) = delete;

  FamilyRoot& family() { return root_; }
  const std::string& path() const { return root_.path(); }
  platform::FaultEnv& env() { return root_.env(); }
  const FlatInit_t& init() const { return init_; }

 private:
  FamilyRoot root_;
  FlatInit_t init_{};
};

}  // namespace kvw::testing
