// The page reader beside other processes that commit and lock print queues,
// and beside a platform whose reads fail.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "family/family_file.h"
#include "family/family_testing.h"
#include "family/kv_file.h"
#include "foundation/context.h"
#include "kvwflat/kvwflat.h"
#include "member/fam_mem.h"
#include "member/mem_rec.h"
#include "platform/fault_env.h"
#include "printq/page_reader.h"
#include "printq/print_rec_mgr.h"
#include "printq/print_tree.h"
#include "printq/printq_testing.h"
#include "testing/child_process.h"

namespace kvw {
namespace {

using testing::kPqFile;
using testing::kPqHead;
using testing::PqFamily;
using testing::PrintQueueBuilder;

constexpr int kYear = 2020;
constexpr int kPages = 40;

// Pages "P00".."P39", field 1 of each carrying the page number and a mark,
// spread over several buffers.
std::vector<std::vector<uint8_t>> NumberedQueue(const std::string& mark) {
  PrintQueueBuilder q;
  for (int i = 0; i < kPages; ++i) {
    char code[4];
    std::snprintf(code, sizeof code, "P%02d", i);
    q.PageStart(code).Text(1, mark + std::to_string(i)).Text(2, std::string(200, 'x')).PageEnd();
  }
  return q.Buffers(1500);
}

int RetryWhileHeld(int, int code, const char*) { return code == FILE_ERR_OPEN ? 1 : 0; }

void ChildContext(const std::string& root) {
  std::snprintf(Ctx().dataRoot, sizeof Ctx().dataRoot, "%s", root.c_str());
  Ctx().taxType = 1;
  Ctx().taxYear = kYear;
  Ctx().messageCallback = &RetryWhileHeld;
}

// args: root, mark. Commits a new queue for the head, with the mark in each page.
KVW_CHILD_MAIN(printq_commit_queue) {
  if (args.size() != 2) return 90;
  ChildContext(args[0]);
  CFamFile fam(kPqFile, kYear, 0, false);
  if (!fam.InitializeFromFile(false)) return 1;
  auto* m = static_cast<CFamMemAllData*>(fam.GetMemberById(kPqHead));
  if (m == nullptr || !testing::SetPrintQueue(m, NumberedQueue(args[1]))) return 2;
  int err = 0;
  return fam.Commit(&err) ? 0 : 3;
}

// args: root. Locks the head's print queue for the federal jurisdiction.
KVW_CHILD_MAIN(printq_lock_federal) {
  if (args.size() != 1) return 90;
  ChildContext(args[0]);
  CFamFile* fam = KVFlat_GetFamHandle(kPqFile, kYear, 0, nullptr);
  if (fam == nullptr) return 1;
  int err = 0;
  const int locked = KVFlat_LockPrintQForJur(fam, kPqHead, true, 1, &err);
  // The lock commits what it changes: nothing is left to commit.
  KVFlat_ReleaseFamHandle(fam, 0, nullptr);
  return locked == 1 ? 0 : 2;
}

std::vector<std::string> AllMarks(PQPageRdr* h) { return testing::FieldOnEveryPage(h, 1); }

std::vector<std::string> Expected(const std::string& mark) {
  std::vector<std::string> v;
  for (int i = 0; i < kPages; ++i) v.push_back(mark + std::to_string(i));
  return v;
}

TEST(PageReaderProcessTest, AStartedClientKeepsItsQueueWhileAnotherProcessCommitsOne) {
  testing::FamilyRoot root(1, kYear);
  PqFamily f;
  f.queue = NumberedQueue("old");
  ASSERT_GT(f.queue.size(), 3u);
  testing::CommitPqFamily(f, kYear);
  PQPageRdr* h = KVWFlat_GetPQPageRdrHandle();
  int error = 0;
  ASSERT_TRUE(KVWFlat_PQPageRdr_StartClient(h, kPqFile, kPqHead, kYear, &error));
  ASSERT_EQ(testing::RunChild("printq_commit_queue", {root.path(), "new"}), 0);
  EXPECT_EQ(AllMarks(h), Expected("old"));
  ASSERT_TRUE(KVWFlat_PQPageRdr_StartClient(h, kPqFile, kPqHead, kYear, &error));
  EXPECT_EQ(AllMarks(h), Expected("new"));
  KVWFlat_ReleasePQPageRdrHandle(h);
}

TEST(PageReaderProcessTest, AQueueLockedInOneProcessReadsBackAsTheFederalSnapshot) {
  testing::FamilyRoot root(1, kYear);
  PqFamily f;
  f.queue = NumberedQueue("filed");
  testing::CommitPqFamily(f, kYear);
  PQPageRdr* h = KVWFlat_GetPQPageRdrHandle();
  int error = 0;
  ASSERT_TRUE(KVWFlat_PQPageRdr_StartClientEx(h, kPqFile, kPqHead, 40, kYear, &error));
  EXPECT_TRUE(AllMarks(h).empty()) << "nothing locked yet";
  ASSERT_EQ(testing::RunChild("printq_lock_federal", {root.path()}), 0);
  ASSERT_TRUE(KVWFlat_PQPageRdr_StartClientEx(h, kPqFile, kPqHead, 40, kYear, &error));
  EXPECT_EQ(AllMarks(h), Expected("filed"));
  KVWFlat_ReleasePQPageRdrHandle(h);
}

// A chained buffer that cannot be read ends the stream there, and a search
// that reaches that end says why instead of "no such page".
TEST(PageReaderFaultTest, AFailedReadOfAChainedBufferIsReportedBySearches) {
  testing::FamilyRoot root(1, kYear);
  PqFamily f;
  f.queue = NumberedQueue("x");
  ASSERT_GT(f.queue.size(), 3u);
  testing::CommitPqFamily(f, kYear);
  CFamFile fam(kPqFile, kYear, 0, false);
  ASSERT_TRUE(fam.InitializeFromFile(false));
  auto* member = static_cast<CFamMemAllData*>(fam.GetMemberById(kPqHead));
  // Buffers 0 and 1 are read; from then on every open of the file fails.
  unsigned got = 0;
  std::vector<uint8_t> scratch(70000);
  for (int n : {30, 31}) {
    ASSERT_TRUE(member->GetRec(n, 0)->Get(scratch.data(), 70000, &got, true));
  }
  platform::FaultRule rule;
  rule.op = platform::FaultOp::kOpen;
  rule.times = platform::FaultRule::kForever;
  rule.path_contains = root.PathOf(kPqFile, kYear);
  root.env().AddRule(rule);
  PrintRecMgr m(member, 0, 1, false);
  EXPECT_EQ(m.GetReadError(), FILE_ERR_OPEN);
  PrintPos_t pos{};
  int error = -1;
  std::unique_ptr<PrintQ_Page> page(m.BuildPageFirst("P01", 0, nullptr, true, &pos, &error));
  EXPECT_NE(page, nullptr) << "pages before the failed buffer are found";
  EXPECT_EQ(error, 0);
  page.reset(m.BuildPageFirst("P39", 0, nullptr, true, &pos, &error));
  EXPECT_EQ(page, nullptr);
  EXPECT_EQ(error, FILE_ERR_OPEN);
  root.env().ClearRules();
}

}  // namespace
}  // namespace kvw
