// Several real processes on one engine file: concurrent writers, and what each
// process sees of the others' changes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "engine/engine_fixtures.h"
#include "engine/engine_test_support.h"
#include "platform/fault_env.h"
#include "platform/path.h"
#include "testing/child_process.h"
#include "testing/file_util.h"
#include "testing/temp_dir.h"

namespace kvw::engine {
namespace {

using testing::Db;
using Record = std::vector<unsigned char>;

// A caller tries a conflicting write again however long the others hold the
// lock; on a loaded machine five attempts of the file handle are not enough.
constexpr int kTries = 1000;

// Children run on the fake clock; a small real pause per wait still lets the
// process holding a lock finish.
void GiveOthersTime() {
  auto* env = dynamic_cast<platform::FaultEnv*>(platform::GetEnv());
  if (env == nullptr) return;
  env->SetSleepHook([](uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::microseconds(std::min<uint32_t>(ms, 400) * 50));
  });
}

int32_t ClientOf(uint32_t seq, int owner) { return owner * 100000 + static_cast<int32_t>(seq); }

Record Rec(uint32_t seq, const char* tag, int owner = 1) {
  fixtures::Client c;
  c.clientId = ClientOf(seq, owner);
  char name[21];
  std::snprintf(name, sizeof name, "%s %07u", tag, seq);
  c.name = name;
  c.fileId = static_cast<int32_t>(seq % 50) + (tag[0] == 'U' ? 1000 : 1);
  c.sin = static_cast<int32_t>(seq * 7 % 1000);
  c.keyDate = 19800101 + static_cast<int32_t>(seq % 300);
  c.seq = seq;
  return fixtures::ClientRecord(c);
}

// A write repeated while another writer holds the lock, as an application
// repeats it: kTries times at once, then after short real pauses, for as long
// as a loaded machine may keep the other writers busy (a minute at most).
int16_t Retried(const std::function<int16_t()>& write, int16_t conflict) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  int16_t status = 0;
  for (int i = 0;; ++i) {
    status = write();
    if (status != conflict || std::chrono::steady_clock::now() > until) break;
    if (i >= kTries) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return status;
}

// An open repeated while another process makes the file's change log or
// holds the file for a Create (13, 14: the open's own short waits can all
// fall into that moment on a loaded machine), as an application repeats it.
int16_t OpenRetried(Db& db, const std::string& path) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  int16_t status = db.Open(path);
  while ((status == 13 || status == 14) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    status = db.Open(path);
  }
  return status;
}

// Holds the write lock, brings the keys up to date and compares every index
// with the file: nobody can write in between.
bool CheckedAgainstFile(Db& db, const std::string& path) {
  CFastTrieve* engine = EngineOfPositionBlock(db.block);
  if (engine == nullptr) return false;
  int rc = -1;
  for (int i = 0; i < 50 && rc != 0; ++i) rc = engine->ChangeLog()->AcquireLock("check");
  if (rc != 0) return false;
  if (engine->RefreshKeysFromChangeLog() != 0) engine->BuildKeysByFileTraversal();
  std::string why;
  bool ok = testing::IndexesAgreeWithFile(*engine, path, &why);
  engine->ChangeLog()->ReleaseLock();
  if (!ok) std::fprintf(stderr, "indexes differ from the file: %s\n", why.c_str());
  return ok;
}

// The writer's plan: record i of a writer is inserted; after record i,
// record i - 2 is updated when i % 5 == 4 and record i - 3 deleted when i % 7 == 6.
bool Updated(int i, int count) { return i + 2 < count && (i + 2) % 5 == 4; }
bool Deleted(int i, int count) { return i + 3 < count && (i + 3) % 7 == 6; }

KVW_CHILD_MAIN(engine_writer) {
  GiveOthersTime();
  const std::string& path = args[0];
  const uint32_t first = static_cast<uint32_t>(std::stoul(args[1]));
  const uint32_t step = static_cast<uint32_t>(std::stoul(args[2]));
  const int count = std::stoi(args[3]);
  auto seqOf = [&](int i) { return first + static_cast<uint32_t>(i) * step; };
  Db db;
  if (OpenRetried(db, path) != 0) return 10;
  for (int i = 0; i < count; ++i) {
    int16_t status = Retried([&] { return db.Insert(Rec(seqOf(i), "INS")); }, 80);
    if (status != 0) {
      std::fprintf(stderr, "insert of %u: %d\n", seqOf(i), status);
      return 1;
    }
    if (i % 5 == 4) {
      status = Retried([&] { return db.Update(Rec(seqOf(i - 2), "UPD")); }, 80);
      if (status != 0) return 3;
    }
    if (i % 7 == 6) {
      if (db.Get(5, 0, ClientOf(seqOf(i - 3), 1)) != 0) return 4;
      status = Retried([&] { return db.Call(4, nullptr, nullptr, nullptr, 0); }, 80);
      if (status != 0) return 5;
    }
    if (i % 20 == 19 && !CheckedAgainstFile(db, path)) return 2;
  }
  return db.Close() == 0 ? 0 : 6;
}

// Inserts its own records at the given sequence numbers; the exit code is the
// number that landed (the others were refused as duplicates).
KVW_CHILD_MAIN(engine_rival) {
  GiveOthersTime();
  const int owner = std::stoi(args[1]);
  const int count = std::stoi(args[2]);
  Db db;
  if (OpenRetried(db, args[0]) != 0) return 200;
  int landed = 0;
  for (int i = 1; i <= count; ++i) {
    int16_t status =
        Retried([&] { return db.Insert(Rec(static_cast<uint32_t>(i), "RIV", owner)); }, 80);
    if (status == 0) {
      ++landed;
    } else if (status != 5) {
      return 201;
    }
  }
  return db.Close() == 0 ? landed : 202;
}

KVW_CHILD_MAIN(engine_mutator) {
  Db db;
  if (OpenRetried(db, args[0]) != 0) return 10;
  if (db.Insert(Rec(500, "NEW")) != 0) return 1;
  if (db.Update(Rec(2, "CHANGED")) != 0) return 2;
  if (db.Get(5, 0, ClientOf(3, 1)) != 0 || db.Call(4, nullptr, nullptr, nullptr, 0) != 0) return 3;
  return db.Close() == 0 ? 0 : 4;
}

KVW_CHILD_MAIN(engine_bulk) {
  Db db;
  if (OpenRetried(db, args[0]) != 0) return 10;
  const uint32_t first = static_cast<uint32_t>(std::stoul(args[1]));
  const int count = std::stoi(args[2]);
  for (int i = 0; i < count; ++i) {
    if (db.Insert(Rec(first + static_cast<uint32_t>(i), "BLK")) != 0) return 1;
  }
  return db.Close() == 0 ? 0 : 4;
}

bool WaitForFile(const std::string& path) { return kvw::testing::WaitForMarker(path); }
void MakeFile(const std::string& path) { kvw::testing::WriteFileBytes(path, {1}); }

bool g_sawEndMoved = false;
int WatchForEndMoved(int, int, const char* text) {
  if (std::strcmp(text, "End moved since lock count=0 on insert") == 0) g_sawEndMoved = true;
  return 0;
}

// Inserts one record; just before its first lock of the change log it tells
// the parent (which holds that lock) and waits until the parent has appended
// and let go: its lock at the old end is granted, but the end has moved.
KVW_CHILD_MAIN(engine_end_mover) {
  const std::string& path = args[0];
  const std::string& markers = args[1];
  auto* env = dynamic_cast<platform::FaultEnv*>(platform::GetEnv());
  if (env == nullptr) return 20;
  bool armed = true;
  env->SetCallHook([&](platform::FaultOp op, const std::string& file) {
    if (!armed || op != platform::FaultOp::kLock || file.size() < 4 ||
        file.compare(file.size() - 4, 4, ".lck") != 0) {
      return;
    }
    armed = false;
    MakeFile(platform::JoinPath(markers, "ready"));
    WaitForFile(platform::JoinPath(markers, "go"));
  });
  Ctx().messageCallback = &WatchForEndMoved;
  Db db;
  if (OpenRetried(db, path) != 0) return 10;
  if (db.Insert(Rec(7, "MOV")) != 0) return 1;
  if (!g_sawEndMoved) return 2;
  return db.Close() == 0 ? 0 : 3;
}

// Inserts a record past the end of the file while the parent holds the
// region there, as another grower would: it waits, and the parent grows the
// file far enough meanwhile, so the record goes in place.
KVW_CHILD_MAIN(engine_grower) {
  const std::string& path = args[0];
  const std::string& markers = args[1];
  auto* env = dynamic_cast<platform::FaultEnv*>(platform::GetEnv());
  if (env == nullptr) return 20;
  int waits = 0;
  env->SetSleepHook([&](uint32_t ms) {
    if (ms != 500 || waits++ > 0) return;
    MakeFile(platform::JoinPath(markers, "waiting"));
    WaitForFile(platform::JoinPath(markers, "go"));
  });
  Db db;
  if (OpenRetried(db, path) != 0) return 10;
  if (db.Insert(Rec(2000, "GRO")) != 0) return 1;
  if (waits != 1) return 2;
  return db.Close() == 0 ? 0 : 3;
}

// One of two writers after the same client number, round by round: in round
// r both go at once (when the parent makes "go-r") for number 50000 + r, by an
// insert of a record of their own or by an update of their own record, and
// leave their status in "done-r-<writer>".
KVW_CHILD_MAIN(engine_key_rival) {
  GiveOthersTime();
  const std::string& path = args[0];
  const std::string& markers = args[1];
  const bool update = args[2] == "update";
  const int writer = std::stoi(args[3]);
  const int rounds = std::stoi(args[4]);
  Db db;
  if (OpenRetried(db, path) != 0) return 10;
  const uint32_t own = 9000 + static_cast<uint32_t>(writer);  // the record an updater changes
  if (update && Retried([&] { return db.Insert(Rec(own, "OWN", 3)); }, 80) != 0) return 11;
  for (int r = 0; r < rounds; ++r) {
    if (!WaitForFile(platform::JoinPath(markers, "go-" + std::to_string(r)))) return 12;
    fixtures::Client c;
    c.clientId = 50000 + r;
    c.name = "RIVAL";
    c.fileId = 1;
    c.seq = update ? own : 10000 + static_cast<uint32_t>(r * 2 + writer);
    const Record rec = fixtures::ClientRecord(c);
    // However long the other holds the lock on a loaded machine: try on.
    int16_t status = 80;
    for (int tries = 0; tries < 100 && status == 80; ++tries) {
      status = update ? db.Update(rec) : db.Insert(rec);
    }
    const std::string done =
        platform::JoinPath(markers, "done-" + std::to_string(r) + "-" + std::to_string(writer));
    // Made whole under another name: the parent never reads a half-made one.
    kvw::testing::WriteFileBytes(done + ".new", {static_cast<uint8_t>(status & 0xFF)});
    platform::GetEnv()->RenameFile(done + ".new", done);
  }
  return db.Close() == 0 ? 0 : 13;
}

// Inserts records far apart, so that each one grows the file by megabytes
// while the parent reads.
KVW_CHILD_MAIN(engine_far_inserts) {
  Db db;
  if (OpenRetried(db, args[0]) != 0) return 10;
  const int count = std::stoi(args[1]);
  for (int i = 1; i <= count; ++i) {
    if (db.Insert(Rec(static_cast<uint32_t>(i) * 25000, "FAR")) != 0) return 1;
  }
  kvw::testing::WriteFileBytes(args[2], {1});
  return db.Close() == 0 ? 0 : 4;
}

class EngineProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::MakeEngineFile(path_, fixtures::ClientCreateBuffer()));
  }
  void ExpectAgrees(Db& db) {
    std::string why;
    EXPECT_TRUE(testing::IndexesAgreeWithFile(*EngineOfPositionBlock(db.block), path_, &why))
        << why;
  }
  uint32_t Records(Db& db) {
    unsigned char stat[10] = {};
    uint16_t n = 10;
    EXPECT_EQ(db.Call(15, stat, &n, nullptr, 0), 0);
    return static_cast<uint32_t>(fixtures::Int32At(stat, 6));
  }

  kvw::testing::TempDir dir_;
  std::string path_ = dir_.Sub("KV1DB");
  platform::FaultEnv env_;
  platform::ScopedEnv scoped_{&env_};
  testing::ScopedMessages messages_;
};

TEST_F(EngineProcessesTest, ConcurrentWritersLoseNothing) {
  constexpr int kWriters = 4, kEach = 120;
  std::vector<std::unique_ptr<platform::Process>> writers;
  for (int w = 0; w < kWriters; ++w) {
    // Interleaved sequence numbers: the writers share the file's growth.
    writers.push_back(kvw::testing::StartChild(
        "engine_writer",
        {path_, std::to_string(w + 1), std::to_string(kWriters), std::to_string(kEach)}));
  }
  for (auto& w : writers) {
    ASSERT_TRUE(w);
    EXPECT_EQ(w->Wait(), 0);
  }
  Db db;
  ASSERT_EQ(db.Open(path_), 0);
  uint32_t expected = 0;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kEach; ++i) {
      const uint32_t seq = static_cast<uint32_t>(w + 1 + i * kWriters);
      if (Deleted(i, kEach)) {
        EXPECT_EQ(db.Get(5, 0, ClientOf(seq, 1)), 4) << seq;
        continue;
      }
      ++expected;
      ASSERT_EQ(db.Get(5, 0, ClientOf(seq, 1)), 0) << seq;
      Record want = Rec(seq, Updated(i, kEach) ? "UPD" : "INS");
      EXPECT_TRUE(std::equal(want.begin(), want.end(), db.out.begin())) << seq;
    }
  }
  EXPECT_EQ(Records(db), expected);
  ExpectAgrees(db);
  ASSERT_EQ(db.Close(), 0);
}

TEST_F(EngineProcessesTest, RivalsForOneSequenceNumberNeverMerge) {
  constexpr int kSeqs = 60;
  auto a = kvw::testing::StartChild("engine_rival", {path_, "1", std::to_string(kSeqs)});
  auto b = kvw::testing::StartChild("engine_rival", {path_, "2", std::to_string(kSeqs)});
  ASSERT_TRUE(a && b);
  const int landedA = a->Wait(), landedB = b->Wait();
  EXPECT_EQ(landedA + landedB, kSeqs);
  Db db;
  ASSERT_EQ(db.Open(path_), 0);
  EXPECT_EQ(Records(db), static_cast<uint32_t>(kSeqs));
  for (uint32_t seq = 1; seq <= kSeqs; ++seq) {
    // Each slot holds one rival's record whole, and only that one is indexed.
    const bool ofA = db.Get(5, 0, ClientOf(seq, 1)) == 0;
    const bool ofB = db.Get(5, 0, ClientOf(seq, 2)) == 0;
    ASSERT_NE(ofA, ofB) << seq;
    ASSERT_EQ(db.Get(5, 0, ClientOf(seq, ofA ? 1 : 2)), 0);
    Record want = Rec(seq, "RIV", ofA ? 1 : 2);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), db.out.begin())) << seq;
  }
  ExpectAgrees(db);
  ASSERT_EQ(db.Close(), 0);
}

TEST_F(EngineProcessesTest, AnotherWriterAppendsBetweenFindingTheEndAndLocking) {
  CChangeLog log((path_ + ".lck").c_str());
  ASSERT_EQ(log.AcquireLock("update"), 0);
  auto child = kvw::testing::StartChild("engine_end_mover", {path_, dir_.path()});
  ASSERT_TRUE(child);
  ASSERT_TRUE(WaitForFile(dir_.Sub("ready")));
  ASSERT_EQ(log.AppendChangeSeq(3, "update"), 0);
  ASSERT_EQ(log.ReleaseLock(), 0);
  MakeFile(dir_.Sub("go"));
  EXPECT_EQ(child->Wait(), 0);
  // The child's entry follows this one's: both landed in order.
  std::vector<uint8_t> bytes = kvw::testing::ReadFileBytes(path_ + ".lck");
  ASSERT_EQ(bytes.size(), 68u + 8u);
  EXPECT_EQ(fixtures::Int32At(bytes.data(), 68), 3);
  EXPECT_EQ(fixtures::Int32At(bytes.data(), 72), 7);
}

TEST_F(EngineProcessesTest, GrowthWaitsForAnotherProcessGrowingTheFile) {
  Db db;
  ASSERT_EQ(db.Open(path_), 0);
  ASSERT_EQ(db.Insert(Rec(1, "OLD")), 0);
  const uint64_t size = testing::FileSize(path_);
  std::unique_ptr<platform::File> file;
  platform::OpenOptions shared;
  ASSERT_TRUE(platform::Env::Default()->OpenFile(path_, shared, &file).ok());
  ASSERT_TRUE(file->LockRange(size, 1, platform::LockMode::kExclusive).ok());
  auto child = kvw::testing::StartChild("engine_grower", {path_, dir_.path()});
  ASSERT_TRUE(child);
  ASSERT_TRUE(WaitForFile(dir_.Sub("waiting")));
  const uint64_t grown = SlotOffset(2500, fixtures::kClientRecordLength);
  std::vector<unsigned char> zeros(static_cast<size_t>(grown - size), 0);
  ASSERT_TRUE(file->PositionedWrite(size, zeros.data(), zeros.size()).ok());
  ASSERT_TRUE(file->UnlockRange(size, 1).ok());
  MakeFile(dir_.Sub("go"));
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_EQ(testing::FileSize(path_), grown);  // grown by the parent, not by the child
  ASSERT_EQ(db.Get(5, 0, ClientOf(2000, 1)), 0);
  EXPECT_EQ(db.Seq(), 2000);
  ExpectAgrees(db);
  ASSERT_EQ(db.Close(), 0);
}

TEST_F(EngineProcessesTest, OthersChangesAreSeenAtTheNextRefreshingOperation) {
  Db db;
  ASSERT_EQ(db.Open(path_), 0);
  for (uint32_t seq = 1; seq <= 3; ++seq) ASSERT_EQ(db.Insert(Rec(seq, "OLD")), 0);
  ASSERT_EQ(db.GetText(12, 1, ""), 0);
  ASSERT_EQ(kvw::testing::RunChild("engine_mutator", {path_}), 0);
  ASSERT_EQ(db.Get(5, 0, ClientOf(500, 1)), 0);
  EXPECT_EQ(db.Seq(), 500);
  ASSERT_EQ(db.GetText(5, 1, "CHANGED 0000002"), 0);
  EXPECT_EQ(db.Seq(), 2);
  EXPECT_EQ(db.GetText(5, 1, "OLD 0000002"), 4);
  EXPECT_EQ(db.Get(5, 0, ClientOf(3, 1)), 4);
  EXPECT_EQ(Records(db), 3u);
  ExpectAgrees(db);
  ASSERT_EQ(db.Close(), 0);
}

TEST_F(EngineProcessesTest, TooManyChangesOrARecreatedLogMeanARebuild) {
  Db db;
  ASSERT_EQ(db.Open(path_), 0);
  ASSERT_EQ(db.Insert(Rec(1, "OLD")), 0);
  ASSERT_EQ(kvw::testing::RunChild("engine_bulk", {path_, "10", "150"}), 0);
  ASSERT_EQ(db.Get(5, 0, ClientOf(159, 1)), 0);
  EXPECT_TRUE(messages_.Has("CChangeLog.get change seq failed ret -2 errno=0"));
  EXPECT_EQ(Records(db), 151u);
  ExpectAgrees(db);

  // The log made anew (a later creation stamp) while this process has it open.
  env_.SetNowUnix(env_.NowUnix() + 100);
  std::string fresh = dir_.Sub("fresh.lck");
  ASSERT_EQ(CreateEmptyChangeLogFile(fresh.c_str(), true, 0), 0);
  ASSERT_TRUE(kvw::testing::WriteFileBytes(path_ + ".lck", kvw::testing::ReadFileBytes(fresh)));
  ASSERT_EQ(kvw::testing::RunChild("engine_bulk", {path_, "400", "1"}), 0);
  ASSERT_EQ(db.Get(5, 0, ClientOf(400, 1)), 0);
  EXPECT_TRUE(messages_.Has("CChangeLog.get change seq failed ret -4 errno=0"));
  ExpectAgrees(db);
  ASSERT_EQ(db.Close(), 0);
}

TEST_F(EngineProcessesTest, OfTwoWritersAfterOneUniqueKeyExactlyOneWins) {
  constexpr int kRounds = 15;
  const char* pairings[][2] = {{"insert", "insert"}, {"update", "insert"}};
  for (const auto& pairing : pairings) {
    SCOPED_TRACE(std::string(pairing[0]) + " against " + pairing[1]);
    kvw::testing::TempDir dir;
    const std::string path = dir.Sub("KV1DB");
    ASSERT_TRUE(testing::MakeEngineFile(path, fixtures::ClientCreateBuffer()));
    std::unique_ptr<platform::Process> writers[2];
    for (int w = 0; w < 2; ++w) {
      writers[w] = kvw::testing::StartChild(
          "engine_key_rival",
          {path, dir.path(), pairing[w], std::to_string(w), std::to_string(kRounds)});
      ASSERT_TRUE(writers[w]);
    }
    for (int r = 0; r < kRounds; ++r) {
      MakeFile(dir.Sub("go-" + std::to_string(r)));
      int statuses[2];
      for (int w = 0; w < 2; ++w) {
        const std::string done = dir.Sub("done-" + std::to_string(r) + "-" + std::to_string(w));
        ASSERT_TRUE(kvw::testing::WaitForMarker(done));
        const std::vector<uint8_t> bytes = kvw::testing::ReadFileBytes(done);
        ASSERT_EQ(bytes.size(), 1u);
        statuses[w] = bytes[0];
      }
      EXPECT_EQ(std::min(statuses[0], statuses[1]), 0) << r;
      EXPECT_EQ(std::max(statuses[0], statuses[1]), 5) << r;
    }
    for (auto& w : writers) EXPECT_EQ(w->Wait(), 0);
    // Along the client number no value comes twice.
    Db db;
    ASSERT_EQ(db.Open(path), 0);
    int32_t last = 0;
    for (int16_t rc = db.Get(12, 0); rc == 0; rc = db.Get(6, 0)) {
      const int32_t id = fixtures::Int32At(db.out.data(), 0);
      EXPECT_NE(id, last);
      last = id;
    }
    std::string why;
    EXPECT_TRUE(testing::IndexesAgreeWithFile(*EngineOfPositionBlock(db.block), path, &why)) << why;
    ASSERT_EQ(db.Close(), 0);
  }
}

TEST_F(EngineProcessesTest, ReadersNeverFailDuringAnotherProcessesGrowth) {
  constexpr int kInserts = 12;
  Db db;
  ASSERT_EQ(db.Open(path_), 0);
  const std::string finished = dir_.Sub("finished");
  auto child =
      kvw::testing::StartChild("engine_far_inserts", {path_, std::to_string(kInserts), finished});
  ASSERT_TRUE(child);
  int walks = 0;
  bool last = false;
  while (!last) {
    last = platform::Env::Default()->FileExists(finished);
    // Every walk ends at the end of the file, and every record found is whole.
    int16_t rc = db.Get(33, 0);
    int found = 0;
    for (; rc == 0; rc = db.Get(24, 0)) {
      ASSERT_EQ(db.Seq() % 25000, 0);
      ++found;
    }
    ASSERT_EQ(rc, 9);
    rc = db.Get(13, 8);
    ASSERT_TRUE(rc == 0 || rc == 9) << rc;
    if (last) {
      EXPECT_EQ(found, kInserts);
    }
    ++walks;
  }
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_GT(walks, 1);
  ASSERT_EQ(db.Close(), 0);
}

// A change log deleted while open and made again by the next opener: on POSIX
// the open descriptor keeps the deleted file, yet every process must lock and
// log in the one the path names. (Windows refuses to delete an open log.)
TEST_F(EngineProcessesTest, ALogDeletedAndMadeAgainWhileOpenIsNoticed) {
#ifdef _WIN32
  GTEST_SKIP() << "an open file cannot be deleted here";
#endif
  Db db;
  ASSERT_EQ(db.Open(path_), 0);
  for (uint32_t seq = 1; seq <= 3; ++seq) ASSERT_EQ(db.Insert(Rec(seq, "OLD")), 0);
  ASSERT_TRUE(platform::Env::Default()->DeleteFile(path_ + ".lck").ok());
  // The child's open makes a new log (in the same second, as like as not:
  // the creation stamps may well agree) and changes three records in it.
  ASSERT_EQ(kvw::testing::RunChild("engine_mutator", {path_}), 0);
  ASSERT_EQ(db.Get(5, 0, ClientOf(500, 1)), 0);
  EXPECT_EQ(db.Get(5, 0, ClientOf(3, 1)), 4);
  ASSERT_EQ(db.GetText(5, 1, "CHANGED 0000002"), 0);
  // Both lock the same file now: the parent's insert is a duplicate of the
  // child's, and the next child sees the parent's own change.
  EXPECT_EQ(db.Insert(Rec(500, "NEW")), 5);
  ASSERT_EQ(db.Insert(Rec(600, "MINE")), 0);
  ASSERT_EQ(kvw::testing::RunChild("engine_bulk", {path_, "700", "1"}), 0);
  ASSERT_EQ(db.Get(5, 0, ClientOf(700, 1)), 0);
  EXPECT_EQ(Records(db), 5u);
  ExpectAgrees(db);
  ASSERT_EQ(db.Close(), 0);
  Db fresh;
  ASSERT_EQ(fresh.Open(path_), 0);
  ASSERT_EQ(fresh.Get(5, 0, ClientOf(600, 1)), 0);
  ASSERT_EQ(fresh.Close(), 0);
}

}  // namespace
}  // namespace kvw::engine
