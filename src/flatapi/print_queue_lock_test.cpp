// Locking a member's print queue for a jurisdiction: the snapshot it freezes
// (read back through a page reader, as companion programs read it), the lock
// variables, the audit events, refusals, and a platform that fails opens and
// writes along the way. Every call goes through a family handle that is
// released without commit: the lock commits what it changes itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "family/family_file.h"
#include "family/kv_file.h"
#include "flatapi/audit_log.h"
#include "flatapi/flat_testing.h"
#include "kvwflat/kvwflat.h"
#include "member/fam_mem.h"
#include "member/mem_rec.h"
#include "platform/fault_env.h"
#include "printq/printq_testing.h"
#include "testing/file_util.h"

namespace kvw {
namespace {

using testing::kPqFile;
using testing::kPqHead;
using testing::kPqSpouse;
using testing::PqFamily;
using testing::PrintQueueBuilder;

constexpr int kYear = 2020;
constexpr int32_t kT1 = 1700000000;
constexpr int32_t kT2 = 1700086400;
constexpr int32_t kT3 = 1700172800;

// Pages "P00".., field 1 of each carrying the mark and the page number, in
// buffers of 1,500 stream bytes.
std::vector<std::vector<uint8_t>> Queue(const std::string& mark, int pages) {
  PrintQueueBuilder q;
  for (int i = 0; i < pages; ++i) {
    char code[4];
    std::snprintf(code, sizeof code, "P%02d", i);
    q.PageStart(code).Text(1, mark + std::to_string(i)).Text(2, std::string(200, 'x')).PageEnd();
  }
  return q.Buffers(1500);
}

std::vector<std::string> Marks(const std::string& mark, int pages) {
  std::vector<std::string> v;
  for (int i = 0; i < pages; ++i) v.push_back(mark + std::to_string(i));
  return v;
}

std::vector<std::string> Pages(int selector) {
  return testing::FieldOnEveryPage(kPqFile, kPqHead, selector, kYear, 1);
}

std::string TimeText(int32_t t) {
  char text[21];
  KVFlat_BinaryDateToYYYYDDMMHHMMSS(&t, text);
  return text;
}

// Calls f with a family handle on the file as it is now, released without commit.
void WithHandle(const std::function<void(CFamFile*)>& f) {
  CFamFile* h = KVFlat_GetFamHandle(kPqFile, kYear, 0, nullptr);
  ASSERT_NE(h, nullptr);
  f(h);
  KVFlat_ReleaseFamHandle(h, 0, nullptr);
}

int Lock(bool lock, int jurisdiction, int* err, int32_t member = kPqHead) {
  int r = -1;
  WithHandle([&](CFamFile* h) { r = KVFlat_LockPrintQForJur(h, member, lock, jurisdiction, err); });
  return r;
}

// The variable's value as the file holds it; "-" when there is none.
std::string Var(const char* name) {
  std::string value = "-";
  WithHandle([&](CFamFile* h) {
    char text[128];
    if (KVFlat_GetVarValue(h, kPqHead, name, text, sizeof text) == 1) value = text;
  });
  return value;
}

std::vector<std::string> LockVars() { return {Var("LOCK1"), Var("LOCK1ORIG"), Var("UNLOCK1")}; }

bool Stored(int recordType) {
  int r = 0;
  WithHandle([&](CFamFile* h) { r = KVFlat_AccessRec(h, kPqHead, recordType, 0); });
  return r == 1;
}

// Replaces the head's print queue; buffers past the new ones stay as they were.
void PrintAgain(const std::vector<std::vector<uint8_t>>& queue) {
  CFamFile fam(kPqFile, kYear, 0, false);
  ASSERT_TRUE(fam.InitializeFromFile(false));
  auto* m = static_cast<CFamMemAllData*>(fam.GetMemberById(kPqHead));
  ASSERT_TRUE(testing::SetPrintQueue(m, queue));
  int err = 0;
  ASSERT_TRUE(fam.Commit(&err)) << err;
}

// (event, value 1, text) of the family's audit events.
std::vector<std::string> AuditEvents() {
  std::vector<std::string> events;
  WithHandle([&](CFamFile* h) {
    std::vector<unsigned char> section(audit::kSectionLimit);
    unsigned length = 0;
    int err = 0;
    if (KVFlat_GetRec(h, 0, KVFLAT_REC_AUDIT, 0, section.data(),
                      static_cast<unsigned>(section.size()), &length, &err) != 1) {
      return;
    }
    for (size_t at = audit::kEventSize; at + audit::kEventSize <= length; at += audit::kEventSize) {
      audit::AuditEvent_t e;
      std::memcpy(&e, section.data() + at, sizeof e);
      events.push_back(std::to_string(e.prefix.event) + " " + std::to_string(e.prefix.value1) +
                       " " + e.text);
    }
  });
  return events;
}

class PrintQueueLockTest : public ::testing::Test {
 protected:
  void SetUp() override { Family(Queue("filed", 40)); }
  // A new family file whose head has the queue.
  void Family(std::vector<std::vector<uint8_t>> queue) {
    platform::GetEnv()->DeleteFile(root.family().PathOf(kPqFile, kYear));
    PqFamily f;
    f.queue = std::move(queue);
    testing::CommitPqFamily(f, kYear);
  }
  std::vector<uint8_t> FileBytes() {
    return testing::ReadFileBytes(root.family().PathOf(kPqFile, kYear));
  }

  testing::FlatRoot root;
};

TEST_F(PrintQueueLockTest, AFederalLockIsRenewedAndThenReleased) {
  ASSERT_GT(Queue("filed", 40).size(), 4u);
  root.env().SetNowUnix(kT1);
  int err = 0;
  ASSERT_EQ(Lock(true, 1, &err), 1) << err;
  EXPECT_EQ(Pages(40), Marks("filed", 40));
  EXPECT_EQ(LockVars(), (std::vector<std::string>{TimeText(kT1), TimeText(kT1), "-"}));

  // Printed again, shorter: the renewed snapshot is the new queue alone, not
  // the old buffers behind its last one.
  const auto shorter = Queue("again", 8);
  ASSERT_EQ(shorter.size(), 2u);
  PrintAgain(shorter);
  root.env().SetNowUnix(kT2);
  ASSERT_EQ(Lock(true, 1, &err), 1) << err;
  EXPECT_EQ(Pages(40), Marks("again", 8));
  EXPECT_TRUE(Stored(41));
  EXPECT_FALSE(Stored(42));
  EXPECT_EQ(LockVars(), (std::vector<std::string>{TimeText(kT2), TimeText(kT1), "-"}));

  root.env().SetNowUnix(kT3);
  ASSERT_EQ(Lock(false, 1, &err), 1) << err;
  for (int r : {30, 31, 32, 39, 40, 41}) EXPECT_FALSE(Stored(r)) << r;
  EXPECT_EQ(LockVars(), (std::vector<std::string>{"-", TimeText(kT1), TimeText(kT3)}));
  const std::string head = std::to_string(kPqHead);
  EXPECT_EQ(AuditEvents(), (std::vector<std::string>{"33 " + head + " Fed", "33 " + head + " Fed",
                                                     "34 " + head + " Fed"}));

  const auto before = FileBytes();
  err = 0;
  EXPECT_EQ(Lock(false, 1, &err), 0);
  EXPECT_EQ(err, KVFLAT_LOCK_NOT_LOCKED);
  EXPECT_EQ(FileBytes(), before);
}

TEST_F(PrintQueueLockTest, QuebecIsLockedOnce) {
  int err = 0;
  ASSERT_EQ(Lock(true, 2, &err), 1) << err;
  EXPECT_EQ(Pages(50), Marks("filed", 40));
  EXPECT_TRUE(Pages(40).empty());
  EXPECT_EQ(Var("LOCK1"), "-");
  const std::string locked = Var("LOCK2");
  EXPECT_NE(locked, "-");

  const auto before = FileBytes();
  EXPECT_EQ(Lock(true, 2, &err), 0);
  EXPECT_EQ(err, KVFLAT_LOCK_QUEBEC_HELD);
  EXPECT_EQ(FileBytes(), before);
  EXPECT_EQ(AuditEvents(), (std::vector<std::string>{"33 " + std::to_string(kPqHead) + " Que"}));
}

// Calls that are refused leave the file exactly as it was.
TEST_F(PrintQueueLockTest, RefusedCallsChangeNothing) {
  // Buffer 1 of the queue (record 31, section 1018) damaged on file.
  auto damage = [&] {
    CKVFile file;
    ASSERT_TRUE(file.Init(root.family().PathOf(kPqFile, kYear).c_str(), kYear, false, false));
    std::vector<uint8_t> bytes(file.GetSectionLength(1018));
    unsigned got = 0;
    ASSERT_TRUE(file.ReadSection(1018, bytes.data(), static_cast<unsigned>(bytes.size()), &got));
    bytes[bytes.size() / 2] ^= 0x5A;
    ASSERT_TRUE(file.WriteSection(1018, bytes.data(), got));
  };
  // A lock variable with an empty value is no lock.
  auto empty_lock = [&] {
    CFamFile* h = KVFlat_GetFamHandle(kPqFile, kYear, 0, nullptr);
    const char text[] = "<VAR name=\"LOCK1\" value=\"\"/> ";
    int err = 0;
    EXPECT_EQ(KVFlat_SetRec(h, kPqHead, KVFLAT_REC_VARIABLES, 0, text, sizeof text, &err), 1);
    EXPECT_EQ(KVFlat_ReleaseFamHandle(h, 1, &err), 1);
  };
  struct Case {
    const char* name;
    std::function<void()> setup;
    bool null_handle;
    int32_t member;
    bool lock;
    int want_error;  // -7: untouched
  };
  const Case cases[] = {
      {"null handle", nullptr, true, kPqHead, true, -7},
      {"member 0", nullptr, false, 0, true, -7},
      {"no such member", nullptr, false, 999, true, -7},
      {"no print queue", nullptr, false, kPqSpouse, true, KVFLAT_LOCK_NO_QUEUE},
      {"not locked", nullptr, false, kPqHead, false, KVFLAT_LOCK_NOT_LOCKED},
      {"empty lock variable", empty_lock, false, kPqHead, false, KVFLAT_LOCK_NOT_LOCKED},
      {"damaged buffer", damage, false, kPqHead, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Family(Queue("filed", 40));
    if (c.setup) c.setup();
    int want = c.want_error;
    if (want == 0) {
      // The code the buffer's own read reports.
      WithHandle([&](CFamFile* h) {
        CMemRec* r = static_cast<CFamMemAllData*>(h->GetMemberById(kPqHead))->GetRec(31, 0);
        EXPECT_FALSE(r->Load());
        want = r->GetLoadError();
      });
      EXPECT_NE(want, 0);
    }
    const auto before = FileBytes();
    int err = -7;
    if (c.null_handle) {
      EXPECT_EQ(KVFlat_LockPrintQForJur(nullptr, c.member, c.lock, 1, &err), 0);
    } else {
      EXPECT_EQ(Lock(c.lock, 1, &err, c.member), 0);
    }
    EXPECT_EQ(err, want);
    EXPECT_EQ(FileBytes(), before);
  }
}

// A failed open (all attempts) or write at any point of a lock or an unlock:
// the call fails with the code and the variables on file are as before, or
// (only the audit event was lost) it succeeds; repeating it on the same handle
// completes it, with the whole snapshot.
TEST_F(PrintQueueLockTest, AFailedOpenOrWriteLeavesTheVariablesAndARepeatCompletes) {
  struct Case {
    const char* name;
    bool locked_before;
    bool lock;
  };
  const std::string path = root.family().PathOf(kPqFile, kYear);
  for (const Case c : {Case{"first lock", false, true}, Case{"renewal", true, true},
                       Case{"unlock", true, false}}) {
    // Three buffers before, two after: a renewal also removes one.
    Family(Queue("old", 20));
    int err = 0;
    if (c.locked_before) {
      ASSERT_EQ(Lock(true, 1, &err), 1);
    }
    PrintAgain(Queue("new", 12));
    const std::vector<uint8_t> prepared = FileBytes();
    const auto vars = LockVars();
    for (platform::FaultOp op : {platform::FaultOp::kOpen, platform::FaultOp::kWrite}) {
      // How many calls of the kind one clean run makes.
      ASSERT_TRUE(testing::WriteFileBytes(path, prepared));
      const uint64_t from = root.env().Count(op);
      ASSERT_EQ(Lock(c.lock, 1, &err), 1) << c.name << " " << err;
      const uint64_t calls = root.env().Count(op) - from;
      ASSERT_GT(calls, 3u);
      for (uint64_t nth = 1; nth <= calls; ++nth) {
        SCOPED_TRACE(std::string(c.name) + (op == platform::FaultOp::kOpen ? " open " : " write ") +
                     std::to_string(nth));
        ASSERT_TRUE(testing::WriteFileBytes(path, prepared));
        WithHandle([&](CFamFile* h) {
          platform::FaultRule rule;
          rule.op = op;
          rule.nth = nth;
          rule.times = op == platform::FaultOp::kOpen ? 3 : 1;
          rule.path_contains = path;
          root.env().AddRule(rule);
          err = 0;
          const int first = KVFlat_LockPrintQForJur(h, kPqHead, c.lock, 1, &err);
          root.env().ClearRules();
          if (first == 0) {
            EXPECT_NE(err, 0);
            EXPECT_EQ(LockVars(), vars);
            err = 0;
            EXPECT_EQ(KVFlat_LockPrintQForJur(h, kPqHead, c.lock, 1, &err), 1) << err;
          }
        });
        if (c.lock) {
          EXPECT_EQ(Pages(40), Marks("new", 12));
          EXPECT_FALSE(Stored(42));
          EXPECT_NE(Var("LOCK1"), "-");
        } else {
          EXPECT_TRUE(Pages(40).empty());
          EXPECT_FALSE(Stored(30));
          EXPECT_EQ(Var("LOCK1"), "-");
        }
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace kvw
