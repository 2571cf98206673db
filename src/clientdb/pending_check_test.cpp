/*
 * Runs the pending check on a real file in a temporary folder and compares its answers, statuses,
 * stored bytes, log lines and sleeps with expected ones. The fixture sets up a fault-injecting
 * environment, fixes the clock and collects messages in g_logs; Image and Entries then read the
 * file back without going through the class. Several users are played by objects with different
 * ids on one path. The last test starts separate processes that search for numbers in the same
 * file.
 */
#include "clientdb/pending_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/context.h"
#include "foundation/date_text.h"
#include "platform/fault_env.h"
#include "platform/path.h"
#include "testing/child_process.h"
#include "testing/file_util.h"
#include "testing/temp_dir.h"

namespace kvw {
namespace {

// Filled by OnLog, a plain function that has no access to the fixture, hence a global; SetUp
// empties it before each test.
std::vector<std::string> g_logs;

int OnLog(int, int, const char* text) {
  g_logs.emplace_back(text);
  return 0;
}

size_t LogsStartingWith(const std::string& prefix) {
  size_t n = 0;
  // rfind with position 0 can match at the start only, so this is a prefix test; each true adds 1.
  for (const std::string& l : g_logs) n += l.rfind(prefix, 0) == 0;
  return n;
}

class PendingCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetContextForTesting();
    KVFlat_SetCallBack(2, 0, reinterpret_cast<void*>(&OnLog));
    g_logs.clear();
    // The check creates its file but no folder, so T1 must be there first.
    ASSERT_TRUE(env_.CreateDirs(dir_.Sub("T1")).ok());
    ASSERT_TRUE(CPendingCheck::PathInDataRoot(dir_.path().c_str(), &path_));
    env_.SetNowUnix(1700000000);
  }
  void TearDown() override { ResetContextForTesting(); }

  // A file of another size fails the test and gives an all-zero image, which Entries shows as no
  // entries.
  PendingFile_t Image() {
    std::vector<uint8_t> bytes = testing::ReadFileBytes(path_);
    PendingFile_t image = {};
    EXPECT_EQ(bytes.size(), sizeof image);
    if (bytes.size() == sizeof image) std::memcpy(&image, bytes.data(), sizeof image);
    return image;
  }

  // The entries in file order as "user:client/seq".
  std::vector<std::string> Entries() {
    PendingFile_t image = Image();
    std::vector<std::string> out;
    for (const PendingEntry_t& e : image.entries) {
      if (e.clientId == 0 && e.seq == 0) continue;
      // An id of four characters fills userId without a terminating zero, so the length is
      // bounded.
      out.push_back(std::string(e.userId, strnlen(e.userId, 4)) + ":" + std::to_string(e.clientId) +
                    "/" + std::to_string(e.seq));
    }
    return out;
  }

  // scoped_ is given the address of env_, so env_ has to be declared before it and is destroyed
  // after it.
  platform::FaultEnv env_;
  platform::ScopedEnv scoped_{&env_};
  testing::TempDir dir_;
  std::string path_;
};

TEST_F(PendingCheckTest, AMissingFileIsCreatedAndHoldsTheEntry) {
  CPendingCheck a(path_.c_str(), "abcd");
  int status = 99;
  EXPECT_TRUE(a.Test(1200, 0, &status));
  EXPECT_EQ(status, 0);

  std::vector<uint8_t> bytes = testing::ReadFileBytes(path_);
  ASSERT_EQ(bytes.size(), 856u);
  EXPECT_EQ(std::memcmp(bytes.data(), "KVPENDG\0", 8), 0);
  // Low byte first: 0x58 and 0x03 give 88 + 768 = 856.
  EXPECT_EQ(bytes[8] | (bytes[9] << 8), 856);
  // Twelve bytes cover the version field and the zero field behind it, up to the first entry at
  // offset 24.
  EXPECT_EQ(std::memcmp(bytes.data() + 12, "01.001\0\0\0\0\0\0", 12), 0);
  PendingFile_t image = Image();
  const PendingEntry_t& e = image.entries[0];
  EXPECT_EQ(e.clientId, 1200);
  EXPECT_EQ(e.seq, 0);
  EXPECT_EQ(std::memcmp(e.userId, "abcd", 4), 0);
  int32_t t = 1700000000;
  char expected[21];
  KVFlat_BinaryDateToYYYYDDMMHHMMSS(&t, expected);
  EXPECT_EQ(std::memcmp(e.time, expected, 21), 0);
  EXPECT_EQ(std::vector<char>(e.zero, e.zero + 19), std::vector<char>(19, 0));
  EXPECT_EQ(Entries().size(), 1u);

  EXPECT_TRUE(a.Test(1200, 0, &status));
  // Two calls on one object open the file twice but log the open once, because the first-open flag
  // is cleared. Only the second call finds an own entry, hence one line with own=Y.
  EXPECT_EQ(LogsStartingWith("Pending file " + path_ + " open OK fh="), 1u);
  EXPECT_EQ(LogsStartingWith("Pending check.Test true, Err=0 own=Y clt=1200 seq=0 fh_Old="), 1u);
}

TEST_F(PendingCheckTest, NumbersOfOtherUsersAreRefused) {
  CPendingCheck a(path_.c_str(), "abcd");
  CPendingCheck b(path_.c_str(), "wxyz");
  int status = 0;
  EXPECT_TRUE(a.Test(1200, 0, &status));
  EXPECT_FALSE(b.Test(1200, 0, &status));
  EXPECT_EQ(status, 5);
  EXPECT_EQ(LogsStartingWith("Pending check.Test false, Err=5 own=N clt=1200 seq=0"), 1u);
  EXPECT_TRUE(b.Test(1201, 0, &status));
  EXPECT_EQ(status, 0);

  // A user holds one entry at a time: 1300 replaces 1200, which is free again.
  EXPECT_TRUE(a.Test(1300, 0, &status));
  EXPECT_EQ(Entries(), (std::vector<std::string>{"abcd:1300/0", "wxyz:1201/0"}));
  CPendingCheck c(path_.c_str(), "pqrs");
  EXPECT_TRUE(c.Test(1200, 0, &status));

  // The same user under another case, or with a longer id, is the same user.
  CPendingCheck upper(path_.c_str(), "ABCDEF");
  EXPECT_TRUE(upper.Test(1300, 0, &status));
  EXPECT_FALSE(upper.Test(1201, 0, &status));
  EXPECT_EQ(Entries().size(), 3u);
}

TEST_F(PendingCheckTest, ASequenceNumberJoinsTheUsersClientNumber) {
  CPendingCheck a(path_.c_str(), "abcd");
  CPendingCheck b(path_.c_str(), "wxyz");
  int status = 0;
  EXPECT_TRUE(a.Test(1200, 0, &status));
  EXPECT_TRUE(a.Test(0, 300, &status));
  EXPECT_EQ(Entries(), std::vector<std::string>{"abcd:1200/300"});
  // Either number alone is enough for a refusal, as the 0 in the request matches whatever the
  // entry holds.
  EXPECT_FALSE(b.Test(0, 300, &status));
  EXPECT_FALSE(b.Test(1200, 0, &status));
  EXPECT_TRUE(b.Test(0, 301, &status));
  // Asking again for its own number keeps the user's whole entry.
  EXPECT_TRUE(a.Test(1200, 0, &status));
  EXPECT_EQ(Entries(), (std::vector<std::string>{"abcd:1200/300", "wxyz:0/301"}));
  // Neither number above 0: nothing to find, and a fresh entry replaces the user's.
  EXPECT_TRUE(b.Test(0, 0, &status));
  // The entry stored for (0, 0) has both numbers 0 and so counts as empty; Entries skips it.
  EXPECT_EQ(Entries(), std::vector<std::string>{"abcd:1200/300"});
}

TEST_F(PendingCheckTest, SixteenEntriesAtMost) {
  int status = 0;
  for (int i = 0; i < 16; ++i) {
    CPendingCheck u(path_.c_str(), ("u" + std::to_string(10 + i)).c_str());
    ASSERT_TRUE(u.Test(1000 + i, 0, &status));
  }
  ASSERT_EQ(Entries().size(), 16u);
  EXPECT_EQ(Entries().back(), "u10:1000/0");
  CPendingCheck x(path_.c_str(), "x");
  EXPECT_FALSE(x.Test(1000 + 15, 0, &status));
  EXPECT_TRUE(x.Test(2000, 0, &status));
  EXPECT_EQ(Entries().front(), "x:2000/0");
  EXPECT_EQ(Entries().back(), "u11:1001/0");
  // The oldest reservation was pushed out.
  EXPECT_TRUE(x.Test(1000, 0, &status));
}

TEST_F(PendingCheckTest, AnEmptyFileLeftByACreatorGetsItsFirstImage) {
  // The file exists, so it is opened without CreateFile; its size of 0 makes Initialize write the
  // first image.
  ASSERT_TRUE(testing::WriteFileBytes(path_, {}));
  CPendingCheck a(path_.c_str(), "abcd");
  int status = 99;
  EXPECT_TRUE(a.Test(1200, 0, &status));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"abcd:1200/0"}));
}

TEST_F(PendingCheckTest, AnUnreadableFileLetsEveryNumberPass) {
  // The right size with one wrong signature character, so it is the signature comparison that
  // refuses it.
  std::vector<uint8_t> foreign(856, 0);
  std::memcpy(foreign.data(), "KVPENDX", 8);
  ASSERT_TRUE(testing::WriteFileBytes(path_, foreign));
  CPendingCheck a(path_.c_str(), "abcd");
  int status = 0;
  EXPECT_TRUE(a.Test(1200, 0, &status));
  EXPECT_EQ(status, -3);
  // The foreign file must come out unchanged: it is not empty, and Test stores an entry only after
  // Initialize succeeds.
  EXPECT_EQ(testing::ReadFileBytes(path_), foreign);
  EXPECT_EQ(LogsStartingWith("Pending check.Initialize failed ret -3 fh="), 1u);

  // A file cut short is no better.
  ASSERT_TRUE(testing::WriteFileBytes(path_, {'K', 'V', 'P', 'E', 'N', 'D', 'G', 0, 1, 2}));
  // The signature is intact here; the ten bytes fail the read of the full 856.
  EXPECT_TRUE(a.Test(1200, 0, &status));
  EXPECT_EQ(status, -3);

  // A data root without its T1 folder: nothing can be opened or created.
  std::string elsewhere;
  ASSERT_TRUE(CPendingCheck::PathInDataRoot(dir_.Sub("none").c_str(), &elsewhere));
  CPendingCheck nowhere(elsewhere.c_str(), "abcd");
  EXPECT_TRUE(nowhere.Test(1200, 0, &status));
  EXPECT_EQ(status, -1);
  EXPECT_EQ(LogsStartingWith("Fail open pending file " + elsewhere), 1u);
}

TEST_F(PendingCheckTest, ALockHeldElsewhereLetsTheNumberPassAfterElevenAttempts) {
  CPendingCheck a(path_.c_str(), "abcd");
  int status = 0;
  ASSERT_TRUE(a.Test(1200, 0, &status));

  std::unique_ptr<platform::File> holder;
  platform::OpenOptions shared;
  ASSERT_TRUE(env_.OpenFile(path_, shared, &holder).ok());
  ASSERT_TRUE(holder->LockRange(0, 856, platform::LockMode::kExclusive).ok());
  CPendingCheck b(path_.c_str(), "wxyz");
  env_.ClearSleeps();
  EXPECT_TRUE(b.Test(1200, 0, &status));  // not checked, so allowed
  EXPECT_EQ(status, -2);
  EXPECT_EQ(env_.sleeps(), (std::vector<uint32_t>{25, 50, 100, 200, 400, 800, 800, 800, 800, 800}));
  EXPECT_EQ(Entries(), std::vector<std::string>{"abcd:1200/0"});

  ASSERT_TRUE(holder->UnlockRange(0, 856).ok());
  EXPECT_FALSE(b.Test(1200, 0, &status));
  EXPECT_EQ(status, 5);
}

TEST_F(PendingCheckTest, AFailedWriteIsTriedFiveTimesMore) {
  CPendingCheck a(path_.c_str(), "abcd");
  int status = 0;
  // This call creates the file before the fault rule is added; afterwards no write to it succeeds.
  ASSERT_TRUE(a.Test(1200, 0, &status));
  platform::FaultRule fail;
  fail.op = platform::FaultOp::kWrite;
  fail.times = platform::FaultRule::kForever;
  fail.path_contains = "kv1db.pnd";
  env_.AddRule(fail);
  env_.ClearSleeps();
  EXPECT_TRUE(a.Test(1300, 0, &status));
  EXPECT_EQ(status, -1);
  // The first attempt runs without a sleep, so five sleeps mean six attempts.
  EXPECT_EQ(env_.sleeps(), (std::vector<uint32_t>{50, 100, 200, 400, 800}));
  EXPECT_EQ(LogsStartingWith("Pending write fail, clt=1300 seq=0 errno=-1 count=5 lock fh="), 1u);
  env_.ClearRules();
  // 1300 was entered in memory only; the file still holds the entry from before.
  EXPECT_EQ(Entries(), std::vector<std::string>{"abcd:1200/0"});
}

TEST_F(PendingCheckTest, ALongDataRootIsRefusedNotCut) {
  std::string path;
  EXPECT_FALSE(CPendingCheck::PathInDataRoot(std::string(256, 'r').c_str(), &path));
  EXPECT_TRUE(path.empty());

  // A path one character too long: its first characters name a file that could
  // be made, and must not be.
  std::string base = dir_.Sub("p");
  // Fills up to 269 characters, one more than fit beside the terminating zero; cut holds the first
  // 268.
  std::string tooLong = base + std::string(CPendingCheck::kPathCapacity - base.size(), 'q');
  std::string cut = tooLong.substr(0, CPendingCheck::kPathCapacity - 1);
  CPendingCheck check(tooLong.c_str(), "abcd");
  int status = 0;
  EXPECT_TRUE(check.Test(1200, 0, &status));
  EXPECT_EQ(status, -1);
  EXPECT_FALSE(env_.FileExists(cut));
}

#ifndef _WIN32  // Windows' own path limit (260) is below such paths.
TEST_F(PendingCheckTest, TheLongestDataRootFits) {
  std::string root = dir_.path();
  while (root.size() < 254) {
    root.push_back(platform::kPathSep);
    // Added folder names stay at 60 characters or less, and the minimum stops the root from
    // growing past 255.
    root.append(std::min<size_t>(60, 255 - root.size()), 'd');
  }
  root.resize(255);
  ASSERT_NE(root.back(), platform::kPathSep);
  ASSERT_TRUE(env_.CreateDirs(root + platform::kPathSep + "T1").ok());
  std::string path;
  // 255 characters and the 13 of /T1/kv1db.pnd make 268, which with the terminating zero fill the
  // path buffer exactly.
  ASSERT_TRUE(CPendingCheck::PathInDataRoot(root.c_str(), &path));
  CPendingCheck check(path.c_str(), "abcd");
  int status = 0;
  EXPECT_TRUE(check.Test(1200, 0, &status));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(testing::ReadFileBytes(path).size(), 856u);
}
#endif

// A user process: reserves the first free client number from 1000 and the
// first free sequence number from 500, asks for its client number again a few
// times, then exits holding both.
KVW_CHILD_MAIN(pending_reserve) {
  // args holds the path of the shared file, the user id and the path for the result.
  CPendingCheck check(args[0].c_str(), args[1].c_str());
  int32_t found[2] = {0, 0};
  const int32_t starts[2] = {1000, 500};
  for (int kind = 0; kind < 2; ++kind) {
    int32_t n = starts[kind];
    for (int tries = 0; tries < 10000 && found[kind] == 0; ++tries) {
      int status = 0;
      // The second search passes client 0, so the client number found before stays in the same
      // entry.
      bool free = kind == 0 ? check.Test(n, 0, &status) : check.Test(0, n, &status);
      // With a negative status Test can answer true although nothing was recorded, so taking that
      // answer could give two users one number. n stays the same for the next try.
      if (status < 0) continue;  // the check could not look: ask again
      if (free) {
        found[kind] = n;
      } else {
        ++n;
      }
    }
  }
  // Keep the file busy while the others search: the reservation stays ours.
  for (int i = 0; i < 50; ++i) {
    int status = 0;
    // Exit code 2 means that another user was found holding our client number; 1 below means a
    // search found nothing.
    if (!check.Test(found[0], 0, &status) && status == 5) return 2;
  }
  std::string text = std::to_string(found[0]) + " " + std::to_string(found[1]);
  testing::WriteFileBytes(args[2], std::vector<uint8_t>(text.begin(), text.end()));
  return found[0] != 0 && found[1] != 0 ? 0 : 1;
}

TEST_F(PendingCheckTest, UsersInSeveralProcessesNeverShareANumber) {
  constexpr int kUsers = 6;
  std::vector<std::unique_ptr<platform::Process>> children;
  for (int i = 0; i < kUsers; ++i) {
    children.push_back(testing::StartChild(
        "pending_reserve",
        {path_, "us" + std::to_string(i), dir_.Sub("result" + std::to_string(i))}));
    ASSERT_NE(children.back(), nullptr);
  }
  for (auto& child : children) EXPECT_EQ(child->Wait(), 0);

  std::set<int> clients, seqs;
  for (int i = 0; i < kUsers; ++i) {
    std::vector<uint8_t> r = testing::ReadFileBytes(dir_.Sub("result" + std::to_string(i)));
    int client = 0, seq = 0;
    ASSERT_EQ(std::sscanf(std::string(r.begin(), r.end()).c_str(), "%d %d", &client, &seq), 2);
    clients.insert(client);
    seqs.insert(seq);
  }
  EXPECT_EQ(clients.size(), static_cast<size_t>(kUsers));
  EXPECT_EQ(seqs.size(), static_cast<size_t>(kUsers));
  // Six different numbers from 1000 with a highest of 1005 leave no gap: a number is passed over
  // only when somebody else holds it.
  EXPECT_EQ(*clients.rbegin(), 1000 + kUsers - 1);
  EXPECT_EQ(*seqs.rbegin(), 500 + kUsers - 1);
  EXPECT_EQ(Entries().size(), static_cast<size_t>(kUsers));
}

}  // namespace
}  // namespace kvw
