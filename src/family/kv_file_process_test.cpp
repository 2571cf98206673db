// Several real processes on one family file: the exclusive open of every
// operation is what keeps them apart.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "family/kv_file.h"
#include "family/kv_file_testing.h"
#include "platform/fault_env.h"
#include "testing/child_process.h"
#include "testing/file_util.h"
#include "testing/temp_dir.h"

namespace kvw {
namespace {

using testing::Pattern;

constexpr int kWriters = 4;
constexpr int kSectionsPerWriter = 25;  // 100 in all: the directory grows four times

// Each writer gets its own number range, as k stays below 1000: writer 0 has 1011 to 1035, writer
// 3 has 4011 to 4035.
int SectionOf(int writer, int k) { return (writer + 1) * 1000 + 11 + k; }
// Lengths run from 40 to 328 bytes: section 1011 leaves 41 after % 97, which gives 163 bytes.
size_t LengthOf(int section) { return 40 + static_cast<size_t>(section % 97) * 3; }

// Another process holds the file: the operation fails after three attempts,
// each followed by a 500 ms wait (on the child's fake clock).
KVW_CHILD_MAIN(kvfile_open_while_held) {
  if (args.size() != 1) return 90;
  CKVFile f;
  // An Init that succeeds is the failure here. The parent counts on this nonzero exit once it has
  // closed its stream.
  if (f.Init(args[0].c_str(), 2020, false, false)) return 1;
  if (f.GetErrorCode() != FILE_ERR_OPEN) return 2;
  auto* env = dynamic_cast<platform::FaultEnv*>(platform::GetEnv());
  if (env == nullptr || env->sleeps() != std::vector<uint32_t>{500, 500, 500}) return 3;
  return 0;
}

// Writes its own sections, retrying a refused open as a caller does.
KVW_CHILD_MAIN(kvfile_writer) {
  if (args.size() != 2) return 90;
  int writer = std::atoi(args[1].c_str());
  CKVFile f;
  // One limit covers Init and all the sections, so a file that stays held ends the child instead
  // of hanging the test.
  int tries = 0;
  while (!f.Init(args[0].c_str(), 2020, false, false)) {
    if (f.GetErrorCode() != FILE_ERR_OPEN || ++tries > 100000) return 1;
  }
  for (int k = 0; k < kSectionsPerWriter; ++k) {
    int section = SectionOf(writer, k);
    std::vector<uint8_t> data = Pattern(LengthOf(section), static_cast<unsigned>(section));
    while (!f.WriteSection(section, data.data(), static_cast<unsigned>(data.size()))) {
      // Only a refused open is tried again; any other code ends the child with exit code 2.
      if (f.GetErrorCode() != FILE_ERR_OPEN || ++tries > 100000) {
        std::fprintf(stderr, "writer %d: section %d failed with %x\n", writer, section,
                     f.GetErrorCode());
        return 2;
      }
    }
  }
  return 0;
}

TEST(KvFileProcessTest, OpenStreamKeepsOtherProcessesOut) {
  testing::TempDir dir;
  std::string path = dir.Sub("100.P20");
  CKVFile f;
  ASSERT_TRUE(f.Init(path.c_str(), 2020, true, false));
  ASSERT_TRUE(f.OpenStream(false));
  EXPECT_EQ(testing::RunChild("kvfile_open_while_held", {path}), 0);
  ASSERT_TRUE(f.CloseStream());
  EXPECT_NE(testing::RunChild("kvfile_open_while_held", {path}), 0) << "free again";
}

TEST(KvFileProcessTest, ConcurrentWritersAllLandTheirSections) {
  testing::TempDir dir;
  std::string path = dir.Sub("100.P20");
  {
    // The children pass false for creation, so the file has to exist before the first of them
    // starts.
    CKVFile f;
    ASSERT_TRUE(f.Init(path.c_str(), 2020, true, false));
  }
  std::vector<std::unique_ptr<platform::Process>> children;
  for (int w = 0; w < kWriters; ++w) {
    // All children are started before the first Wait, so that their writes can overlap.
    children.push_back(testing::StartChild("kvfile_writer", {path, std::to_string(w)}));
    ASSERT_TRUE(children.back());
  }
  for (auto& child : children) EXPECT_EQ(child->Wait(), 0);

  testing::ExpectValid(path);
  CKVFile f;
  ASSERT_TRUE(f.Init(path.c_str(), 2020, false, false));
  for (int w = 0; w < kWriters; ++w) {
    for (int k = 0; k < kSectionsPerWriter; ++k) {
      int section = SectionOf(w, k);
      // The pattern is seeded with the section number, so data stored under a wrong number would
      // show.
      EXPECT_EQ(testing::ReadBack(f, section),
                Pattern(LengthOf(section), static_cast<unsigned>(section)))
          << section;
    }
  }
  int32_t count = 0;
  ASSERT_TRUE(f.GetWriteCount(&count, nullptr));
  // Creation counts as 1 and each completed write adds 1, which gives 101; refused opens must not
  // count.
  EXPECT_EQ(count, 1 + kWriters * kSectionsPerWriter);
}

}  // namespace
}  // namespace kvw
