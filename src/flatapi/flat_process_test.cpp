// The flat interface shared by real processes: system events appended at
// once, family events recorded for one family, companions committing
// different members of one family; and the library's end in a process that
// unloads it or exits while it is initialised.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "family/kv_file_format.h"
#include "flatapi/audit_log.h"
#include "flatapi/flat_testing.h"
#include "foundation/context.h"
#include "kvwflat/kvwflat.h"
#include "platform/env.h"
#include "platform/fault_env.h"
#include "testing/child_process.h"
#include "testing/file_util.h"

namespace kvw {
namespace {

using audit::AuditEvent_t;
using audit::AuditPrefix_t;
using testing::kDep1;
using testing::kHead;

constexpr int kYear = 2020;
constexpr int kEvents = 25;

// Children that wait for each other's holds pause 20 ms of real time per
// retry wait, so the three attempts of an open outlast a rival's append.
void PatientRetries() {
  if (auto* env = dynamic_cast<platform::FaultEnv*>(platform::GetEnv())) {
    env->SetFakeSleepPause(20000);
  }
}

int RetryWhileHeld(int, int code, const char*) { return code == FILE_ERR_OPEN ? 1 : 0; }

bool StartLibrary(const std::string& root) {
  PatientRetries();
  FlatInit_t init = testing::MakeInit(root, 1, kYear);
  if (KVFlat_InitEx(&init) != 1) return false;
  KVFlat_SetCallBack(KVFLAT_CALLBACK_MESSAGE, 0, reinterpret_cast<KvFlatCallback>(&RetryWhileHeld));
  return true;
}

// args: root, event code.
KVW_CHILD_MAIN(flat_sys_events) {
  if (args.size() != 2 || !StartLibrary(args[0])) return 90;
  const int event = std::atoi(args[1].c_str());
  for (int i = 0; i < kEvents; ++i) {
    if (!KVAudit_RecordSysEvent(event, i, 0, 0, "")) return 1;
  }
  KVFlat_Close();
  return 0;
}

// args: root, event code.
KVW_CHILD_MAIN(flat_family_events) {
  if (args.size() != 2 || !StartLibrary(args[0])) return 90;
  const uint16_t event = static_cast<uint16_t>(std::atoi(args[1].c_str()));
  for (int i = 0; i < kEvents; ++i) {
    if (!KVAudit_RecordEvent(event, kHead, i, 0, 0, "")) return 1;
  }
  KVFlat_Close();
  return 0;
}

std::vector<uint8_t> RoundBytes(int32_t member, int round) {
  return testing::RecordBytes(400 + static_cast<size_t>(round),
                              static_cast<unsigned>(member + round));
}

// args: root, member id: sets the member's yearly record and commits, round after round.
KVW_CHILD_MAIN(flat_commit_member) {
  if (args.size() != 2 || !StartLibrary(args[0])) return 90;
  const int32_t member = std::atoi(args[1].c_str());
  for (int round = 1; round <= 10; ++round) {
    CFamFile* h = KVFlat_GetFamHandle(kHead, 0, 0, nullptr);
    if (h == nullptr) return 1;
    std::vector<uint8_t> data = RoundBytes(member, round);
    int err = 0;
    if (KVFlat_SetRec(h, member, 22, 0, data.data(), static_cast<unsigned>(data.size()), &err) != 1)
      return 2;
    if (KVFlat_ReleaseFamHandle(h, 1, &err) != 1) return 3;
  }
  KVFlat_Close();
  return 0;
}

class FlatProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::CommitFamily(kYear); }
  void RunAll(const std::string& child, const std::vector<std::string>& params) {
    std::vector<std::unique_ptr<platform::Process>> children;
    for (const std::string& p : params)
      children.push_back(testing::StartChild(child, {root_.path(), p}));
    for (auto& c : children) {
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(c->Wait(), 0);
    }
  }
  testing::FlatRoot root_{1, kYear};
};

TEST_F(FlatProcessTest, SystemEventsAppendedAtOnceKeepOneHeaderAndEveryRecordWhole) {
  RunAll("flat_sys_events", {"501", "502", "503", "504"});
  const std::vector<uint8_t> bytes = testing::ReadFileBytes(audit::AuditFilePath());
  ASSERT_EQ(bytes.size(), audit::kSysEventSize * (1 + 4 * kEvents));
  std::vector<AuditPrefix_t> records(bytes.size() / audit::kSysEventSize);
  std::memcpy(records.data(), bytes.data(), bytes.size());
  EXPECT_EQ(+records[0].event, 0);
  EXPECT_EQ(+records[0].appNumber, 100);
  std::map<int, int> next;  // each process's records in its own order
  for (size_t i = 1; i < records.size(); ++i) {
    const AuditPrefix_t& r = records[i];
    ASSERT_GE(+r.event, 501);
    ASSERT_LE(+r.event, 504);
    EXPECT_EQ(+r.value1, next[r.event]++);
    EXPECT_EQ(std::string(r.userId, 4), "tstu");
  }
}

TEST_F(FlatProcessTest, TwoProcessesRecordingForOneFamilyKeepBothEvents) {
  RunAll("flat_family_events", {"61", "62"});
  CFamFile* h = KVFlat_GetFamHandle(kHead, 0, 0, nullptr);
  ASSERT_NE(h, nullptr);
  std::vector<uint8_t> section(200000);
  unsigned length = 0;
  int err = 0;
  ASSERT_EQ(KVFlat_GetRec(h, 0, 14, 0, section.data(), 200000, &length, &err), 1);
  KVFlat_ReleaseFamHandle(h, 0, nullptr);
  ASSERT_EQ(length, audit::kEventSize * (1 + 2 * kEvents));
  std::vector<AuditEvent_t> events(length / audit::kEventSize);
  std::memcpy(events.data(), section.data(), length);
  std::map<int, int> next;
  for (size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(+events[i].prefix.value1, next[events[i].prefix.event]++);
  }
  EXPECT_EQ(next[61], kEvents);
  EXPECT_EQ(next[62], kEvents);
}

TEST_F(FlatProcessTest, CompanionsCommittingDifferentMembersKeepBoth) {
  RunAll("flat_commit_member", {std::to_string(kHead), std::to_string(kDep1)});
  const std::string path = root_.family().PathOf(kHead, kYear);
  std::string why;
  EXPECT_TRUE(kvfile::ValidateImage(testing::ReadFileBytes(path), "KVLYN", &why)) << why;
  CFamFile* h = KVFlat_GetFamHandle(kHead, 0, 0, nullptr);
  ASSERT_NE(h, nullptr);
  for (int32_t member : {kHead, kDep1}) {
    std::vector<uint8_t> buf(2000);
    unsigned length = 0;
    int err = 0;
    ASSERT_EQ(KVFlat_GetRec(h, member, 22, 0, buf.data(), 2000, &length, &err), 1);
    buf.resize(length);
    EXPECT_EQ(buf, RoundBytes(member, 10)) << member;
  }
  KVFlat_ReleaseFamHandle(h, 0, nullptr);
}

// --- the end of the library in a process

// args: root, "unload" or "exit". The shipped library, initialised with its
// managers and a family read, then unloaded or left to the end of the process.
KVW_CHILD_MAIN(flat_library_end) {
  if (args.size() != 2) return 90;
  std::unique_ptr<platform::Library> lib;
  if (!platform::Env::Default()->LoadLibrary(testing::SharedLibraryPath(), &lib).ok()) return 1;
  auto init = reinterpret_cast<int(KVW_CALL*)(const FlatInit_t*)>(lib->Symbol("KVFlat_InitEx"));
  auto open = reinterpret_cast<CFamFile*(KVW_CALL*)(int32_t, int, int, int*)>(
      lib->Symbol("KVFlat_GetFamHandle"));
  auto release = reinterpret_cast<int(KVW_CALL*)(CFamFile*, int, int*)>(
      lib->Symbol("KVFlat_ReleaseFamHandle"));
  auto record = reinterpret_cast<KVW_BOOL(KVW_CALL*)(int, int, int, int, const char*)>(
      lib->Symbol("KVAudit_RecordSysEvent"));
  if (init == nullptr || open == nullptr || release == nullptr || record == nullptr) return 2;
  FlatInit_t fi = testing::MakeInit(args[0], 1, kYear);
  if (init(&fi) != 1) return 3;
  CFamFile* h = open(kHead, 0, 0, nullptr);
  if (h == nullptr) return 4;
  release(h, 0, nullptr);
  if (!record(9, 1, 0, 0, "")) return 5;
  if (args[1] == "unload") {
    lib.reset();
    return 0;
  }
  std::exit(0);
}

// The detach closes the library's managers and touches nothing destroyed: in
// the sanitizer build a manager left behind at an unload is a leak, a
// destroyed object touched an error, and either fails the child.
TEST_F(FlatProcessTest, TheLibraryClosesWhenUnloadedOrAtExitWhileInitialised) {
  EXPECT_EQ(testing::RunChild("flat_library_end", {root_.path(), "unload"}), 0);
  EXPECT_EQ(testing::RunChild("flat_library_end", {root_.path(), "exit"}), 0);
}

// The static library the tests link ends the same way at exit.
KVW_CHILD_MAIN(flat_exit_initialised) {
  if (args.size() != 1 || !StartLibrary(args[0])) return 90;
  CFamFile* h = KVFlat_GetFamHandle(kHead, 0, 0, nullptr);
  if (h == nullptr) return 1;
  KVFlat_ReleaseFamHandle(h, 0, nullptr);
  std::exit(0);
}

TEST_F(FlatProcessTest, ExitWhileInitialisedEndsCleanly) {
  EXPECT_EQ(testing::RunChild("flat_exit_initialised", {root_.path()}), 0);
}

}  // namespace
}  // namespace kvw
