// The engine against SQLite on the client database workload: 90-byte client
// records with the nine keys of the client file (sequence key 9, the text keys
// collated with the "NORDA" table).
//
//   cmake --preset native && cmake --build --preset native --target engine_bench
//   build/native/bench/engine_bench
//
// Reads are repeated (interleaved with the other benchmarks' repetitions at
// random), each iteration timing the engine's read and SQLite's side by side;
// a table at the end gives each goal with the median and the worst
// repetition. The open is timed against a
// sequential read of the same file in every iteration, so each repetition
// has its own ratio. The memory an open adds is measured in a process of its
// own (this program, started again) on a 300,000-record file.
//
// SQLite runs as a user would set it up for an embedded keyed store: WAL,
// synchronous off, one transaction per insert, the same nine indexes (eight
// plus the integer primary key on the sequence number), a NORDA collation.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench/side_by_side.h"
#include "engine/engine_fixtures.h"
#include "engine/fast_trieve.h"
#include "engine/ftrv_service.h"
#include "platform/env.h"
#include "platform/path.h"

namespace {

namespace engine = kvw::engine;
namespace fixtures = kvw::engine::fixtures;
namespace platform = kvw::platform;
using Record = std::vector<unsigned char>;

constexpr int kRecords = 100000;
constexpr int kMemoryRecords = 300000;
constexpr int kL = fixtures::kClientRecordLength;
// The open and first search of every key took this long before the open was
// reworked (median, same machine): the goal is within twice that.
constexpr double kOpenAndSearchBeforeMs = 84.6;

// --- the workload ------------------------------------------------------------

struct Workload {
  std::vector<Record> records;    // in insert order, sequence numbers 1..n
  std::vector<int32_t> idProbes;  // client numbers in random order
  std::vector<std::string> nameProbes;
};

// The name key's text: the 20 bytes from offset 8 up to the first zero.
std::string NameOf(const Record& r) {
  const char* p = reinterpret_cast<const char*>(r.data() + 8);
  return std::string(p, strnlen(p, 20));
}
std::string AcctNameOf(const Record& r) {
  const char* p = reinterpret_cast<const char*>(r.data() + 4);
  return std::string(p, strnlen(p, 24));
}

std::string Surname(std::mt19937& rng) {
  static const char* kSyllables[] = {"MAC", "LE",  "BER", "TON", "SON",  "DU",  "PAR", "ROS",
                                     "GAR", "NI",  "MAR", "TIN", "BOU",  "CHE", "LA",  "VAL",
                                     "KOW", "SKI", "WAN", "LI",  "CHEN", "AN",  "DRE", "FOR",
                                     "TI",  "ER",  "GIR", "OUX", "PEL",  "LET", "HAM", "MOND"};
  std::string s;
  int parts = 2 + static_cast<int>(rng() % 3);
  for (int i = 0; i < parts; ++i) s += kSyllables[rng() % 32];
  if (s.size() > 10) s.resize(10);
  if (rng() % 4 == 0) s[0] = static_cast<char>(s[0] - 'A' + 'a');  // the collation folds case
  return s;
}

// n client records with sequence numbers 1..n and client numbers in random order.
std::vector<Record> Clients(int n, std::mt19937& rng) {
  std::vector<int32_t> ids(static_cast<size_t>(n));
  std::iota(ids.begin(), ids.end(), 0);
  std::shuffle(ids.begin(), ids.end(), rng);
  std::vector<Record> records;
  records.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    fixtures::Client c;
    c.clientId = 1000000 + ids[static_cast<size_t>(i)] * 3;
    std::string surname = Surname(rng);
    c.name = surname;
    c.name.resize(10, '\0');
    c.name += "GIVEN";  // the given name sits behind the surname's zero padding
    c.acct = std::string(1, static_cast<char>('A' + rng() % 26)) + "00" +
             static_cast<char>('0' + rng() % 10);
    c.fileId = 1000000 + (i - i % 3) * 3;
    c.sin = rng() % 10 == 0 ? 0 : static_cast<int32_t>(100000000 + rng() % 899999999);
    c.keyDate =
        static_cast<int32_t>(19300101 + (rng() % 90) * 10000 + (rng() % 12) * 100 + rng() % 28);
    c.seq = static_cast<uint32_t>(i + 1);
    records.push_back(fixtures::ClientRecord(c));
  }
  return records;
}

const Workload& Work() {
  static const Workload w = [] {
    Workload out;
    std::mt19937 rng(20240601);
    out.records = Clients(kRecords, rng);
    for (const Record& r : out.records) {
      out.idProbes.push_back(fixtures::Int32At(r.data(), 0));
      out.nameProbes.push_back(NameOf(r));
    }
    std::shuffle(out.idProbes.begin(), out.idProbes.end(), rng);
    std::shuffle(out.nameProbes.begin(), out.nameProbes.end(), rng);
    return out;
  }();
  return w;
}

const std::string& Folder() { return fixtures::ScratchFolder("kvwbench"); }

std::string EnginePath(int n) { return platform::JoinPath(Folder(), "KV1DB_" + std::to_string(n)); }
std::string SqlitePath(int n) {
  return platform::JoinPath(Folder(), "kv1_" + std::to_string(n) + ".sqlite");
}

void Remove(const std::string& path) {
  platform::Env* env = platform::Env::Default();
  for (const char* suffix : {"", ".lck", "-wal", "-shm", "-journal"})
    env->DeleteFile(path + suffix);
}

// --- the engine through its service function --------------------------------

class EngineDb {
 public:
  int16_t Open(const std::string& path) {
    std::memset(block_, 0, sizeof block_);
    char name[512] = {};
    std::snprintf(name, sizeof name, "%s", path.c_str());
    unsigned char owner = 0;
    uint16_t n = 1;
    return FtrvServiceFunction(0, block_, &owner, &n, name, 0);
  }
  int16_t Close() { return FtrvServiceFunction(1, block_, nullptr, nullptr, nullptr, 0); }
  int16_t Insert(const Record& r) {
    std::memcpy(data_, r.data(), r.size());
    uint16_t n = kL;
    return FtrvServiceFunction(2, block_, data_, &n, key_, 0);
  }
  int16_t Get(uint16_t op, int16_t keyNumber, const void* key, size_t keyLength) {
    std::memset(key_, 0, 32);
    if (key != nullptr) std::memcpy(key_, key, keyLength);
    uint16_t n = sizeof data_;
    return FtrvServiceFunction(op, block_, data_, &n, key_, keyNumber);
  }
  const unsigned char* data() const { return data_; }

 private:
  unsigned char block_[256];
  unsigned char data_[256];
  char key_[256];
};

void CreateEngineFile(const std::string& path) {
  Remove(path);
  Record create = fixtures::ClientCreateBuffer();
  uint16_t n = static_cast<uint16_t>(create.size());
  unsigned char block[256] = {};
  FtrvServiceFunction(14, block, create.data(), &n, const_cast<char*>(path.c_str()), 0);
}

// --- SQLite --------------------------------------------------------------

int NordaCompare(void* table, int n1, const void* p1, int n2, const void* p2) {
  const auto* t = static_cast<const unsigned char*>(table);
  const auto* a = static_cast<const unsigned char*>(p1);
  const auto* b = static_cast<const unsigned char*>(p2);
  const int n = std::min(n1, n2);
  for (int i = 0; i < n; ++i) {
    if (t[a[i]] != t[b[i]]) return t[a[i]] < t[b[i]] ? -1 : 1;
  }
  return n1 < n2 ? -1 : (n1 > n2 ? 1 : 0);
}

class SqliteDb {
 public:
  ~SqliteDb() { Close(); }
  void Open(const std::string& path) {
    sqlite3_open(path.c_str(), &db_);
    static const std::vector<unsigned char> table = fixtures::NordaTable();
    sqlite3_create_collation(db_, "NORDA", SQLITE_UTF8, const_cast<unsigned char*>(table.data()),
                             &NordaCompare);
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=OFF");
  }
  void CreateSchema() {
    Exec(
        "CREATE TABLE clients(seq INTEGER PRIMARY KEY, clientId INTEGER NOT NULL,"
        " name TEXT COLLATE NORDA, fileId INTEGER, sin INTEGER, acctName TEXT COLLATE NORDA,"
        " keyDate INTEGER, spare1 INTEGER, spare2 INTEGER, rec BLOB)");
    Exec("CREATE UNIQUE INDEX k0 ON clients(clientId)");
    Exec("CREATE INDEX k1 ON clients(name)");
    Exec("CREATE INDEX k2 ON clients(fileId)");
    Exec("CREATE INDEX k3 ON clients(sin)");
    Exec("CREATE INDEX k4 ON clients(acctName)");
    Exec("CREATE INDEX k5 ON clients(keyDate)");
    Exec("CREATE INDEX k6 ON clients(spare1)");
    Exec("CREATE INDEX k7 ON clients(spare2)");
  }
  void Close() {
    for (sqlite3_stmt* s : statements_) sqlite3_finalize(s);
    statements_.clear();
    insert_ = byId_ = byName_ = walk_ = nullptr;
    if (db_ != nullptr) sqlite3_close(db_);
    db_ = nullptr;
  }
  void Exec(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

  // Autocommit: every insert is its own transaction.
  int Insert(const Record& r) {
    if (insert_ == nullptr) {
      insert_ = Prepare("INSERT INTO clients VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)");
    }
    auto i32 = [&](size_t at) {
      return static_cast<sqlite3_int64>(fixtures::Int32At(r.data(), at));
    };
    sqlite3_bind_int64(insert_, 1, static_cast<uint32_t>(fixtures::Int32At(r.data(), 48)));
    sqlite3_bind_int64(insert_, 2, i32(0));
    std::string name = NameOf(r), acctName = AcctNameOf(r);
    sqlite3_bind_text(insert_, 3, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert_, 4, i32(28));
    sqlite3_bind_int64(insert_, 5, i32(32));
    sqlite3_bind_text(insert_, 6, acctName.data(), static_cast<int>(acctName.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert_, 7, i32(36));
    sqlite3_bind_int64(insert_, 8, i32(40));
    sqlite3_bind_int64(insert_, 9, i32(44));
    sqlite3_bind_blob(insert_, 10, r.data(), static_cast<int>(r.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(insert_);
    sqlite3_reset(insert_);
    return rc == SQLITE_DONE ? 0 : rc;
  }
  // The record of a client number, copied out.
  int GetById(int32_t id, unsigned char* out) {
    if (byId_ == nullptr) byId_ = Prepare("SELECT rec FROM clients WHERE clientId = ?1");
    sqlite3_bind_int64(byId_, 1, id);
    return StepOne(byId_, out);
  }
  // The first record with a name (in name and sequence order).
  int GetByName(const std::string& name, unsigned char* out) {
    if (byName_ == nullptr) byName_ = Prepare("SELECT rec FROM clients WHERE name = ?1");
    sqlite3_bind_text(byName_, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    return StepOne(byName_, out);
  }
  // Every record in name order; returns how many.
  int WalkNames(unsigned char* out) {
    if (walk_ == nullptr) walk_ = Prepare("SELECT rec FROM clients ORDER BY name");
    int n = 0;
    while (sqlite3_step(walk_) == SQLITE_ROW) {
      std::memcpy(out, sqlite3_column_blob(walk_, 0), kL);
      ++n;
    }
    sqlite3_reset(walk_);
    return n;
  }

 private:
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, sql, -1, &s, nullptr);
    statements_.push_back(s);
    return s;
  }
  int StepOne(sqlite3_stmt* s, unsigned char* out) {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) std::memcpy(out, sqlite3_column_blob(s, 0), kL);
    sqlite3_reset(s);
    return rc == SQLITE_ROW ? 0 : 4;
  }

  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* byId_ = nullptr;
  sqlite3_stmt* byName_ = nullptr;
  sqlite3_stmt* walk_ = nullptr;
};

// The 100,000-record files, made by the insert benchmarks (or here, when a
// filter skipped them).
bool g_engineReady = false, g_sqliteReady = false;

void EnsureEngineFile() {
  if (g_engineReady) return;
  CreateEngineFile(EnginePath(kRecords));
  EngineDb db;
  db.Open(EnginePath(kRecords));
  for (const Record& r : Work().records) db.Insert(r);
  db.Close();
  g_engineReady = true;
}

void EnsureSqliteFile() {
  if (g_sqliteReady) return;
  Remove(SqlitePath(kRecords));
  SqliteDb db;
  db.Open(SqlitePath(kRecords));
  db.CreateSchema();
  db.Exec("BEGIN");
  for (const Record& r : Work().records) db.Insert(r);
  db.Exec("COMMIT");
  g_sqliteReady = true;
}

// --- benchmarks: each iteration is one operation ----------------------------

void BM_Insert_Engine(benchmark::State& state) {
  const Workload& w = Work();
  CreateEngineFile(EnginePath(kRecords));
  EngineDb db;
  db.Open(EnginePath(kRecords));
  size_t i = 0;
  for (auto _ : state) {
    if (db.Insert(w.records[i++]) != 0) state.SkipWithError("insert failed");
  }
  db.Close();
  g_engineReady = i == w.records.size();
}

void BM_Insert_Sqlite(benchmark::State& state) {
  const Workload& w = Work();
  Remove(SqlitePath(kRecords));
  SqliteDb db;
  db.Open(SqlitePath(kRecords));
  db.CreateSchema();
  size_t i = 0;
  for (auto _ : state) {
    if (db.Insert(w.records[i++]) != 0) state.SkipWithError("insert failed");
  }
  g_sqliteReady = i == w.records.size();
}

// The reads run side by side (kvw::bench::SideBySide): every iteration does
// the engine's read and SQLite's on the same probe, in alternating order, so
// that both share the machine's good and bad moments and each repetition has
// a ratio of its own. The first search of a key sorts it once: not timed.

// Both sides open on the same records, the engine's key already sorted.
struct BothOpen {
  explicit BothOpen(int16_t key) {
    EnsureEngineFile();
    EnsureSqliteFile();
    db.Open(EnginePath(kRecords));
    db.Get(12, key, nullptr, 0);
    peer.Open(SqlitePath(kRecords));
  }
  ~BothOpen() { db.Close(); }
  EngineDb db;
  SqliteDb peer;
};

void BM_GetEqualClientNumber(benchmark::State& state) {
  BothOpen both(0);
  EngineDb& db = both.db;
  SqliteDb& peer = both.peer;
  unsigned char out[kL] = {};
  peer.GetById(Work().idProbes[0], out);
  size_t i = 0, j = 0;
  kvw::bench::SideBySide(
      state,
      [&] {
        int32_t id = Work().idProbes[i++ % kRecords];
        if (db.Get(5, 0, &id, 4) != 0) state.SkipWithError("not found");
        benchmark::DoNotOptimize(db.data()[0]);
      },
      [&] {
        if (peer.GetById(Work().idProbes[j++ % kRecords], out) != 0) {
          state.SkipWithError("not found");
        }
        benchmark::DoNotOptimize(out[0]);
      });
}

void BM_GetEqualName(benchmark::State& state) {
  BothOpen both(1);
  EngineDb& db = both.db;
  SqliteDb& peer = both.peer;
  unsigned char out[kL] = {};
  peer.GetByName(Work().nameProbes[0], out);
  size_t i = 0, j = 0;
  kvw::bench::SideBySide(
      state,
      [&] {
        const std::string& name = Work().nameProbes[i++ % kRecords];
        if (db.Get(5, 1, name.c_str(), name.size() + 1) != 0) state.SkipWithError("not found");
        benchmark::DoNotOptimize(db.data()[0]);
      },
      [&] {
        if (peer.GetByName(Work().nameProbes[j++ % kRecords], out) != 0) {
          state.SkipWithError("not found");
        }
        benchmark::DoNotOptimize(out[0]);
      });
}

// One iteration walks all records along the name key, on each side.
void BM_NameWalk(benchmark::State& state) {
  BothOpen both(1);
  EngineDb& db = both.db;
  SqliteDb& peer = both.peer;
  unsigned char out[kL] = {};
  kvw::bench::SideBySide(
      state,
      [&] {
        int n = 0;
        for (int16_t rc = db.Get(12, 1, nullptr, 0); rc == 0; rc = db.Get(6, 1, nullptr, 0)) ++n;
        if (n != kRecords) state.SkipWithError("walk incomplete");
      },
      [&] {
        if (peer.WalkNames(out) != kRecords) state.SkipWithError("walk incomplete");
      });
}

// Reads the file once from start to end in 1,000-record pieces: the open's
// yardstick.
size_t ReadSequentially(const std::string& path, std::vector<unsigned char>& chunk) {
  std::unique_ptr<platform::File> f;
  platform::OpenOptions o;
  platform::Env::Default()->OpenFile(path, o, &f);
  f->Seek(engine::kHeaderLength);
  size_t got = 0, total = 0;
  do {
    f->Read(chunk.data(), chunk.size(), &got);
    total += got;
  } while (got > 0);
  return total;
}

// The open (which reads the whole file and keeps its key bytes) against a
// sequential read of the same file, in every iteration: each repetition
// reports the open's time and its ratio to the read's.
void BM_OpenAgainstRead_Engine(benchmark::State& state) {
  EnsureEngineFile();
  std::vector<unsigned char> chunk(static_cast<size_t>(kL) * 1000);
  double open = 0, read = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(ReadSequentially(EnginePath(kRecords), chunk));
    auto t1 = Clock::now();
    EngineDb db;
    if (db.Open(EnginePath(kRecords)) != 0) state.SkipWithError("open failed");
    auto t2 = Clock::now();
    db.Close();
    const double o = std::chrono::duration<double>(t2 - t1).count();
    read += std::chrono::duration<double>(t1 - t0).count();
    open += o;
    state.SetIterationTime(o);
  }
  state.counters["read_ms"] = read * 1000 / static_cast<double>(state.iterations());
  state.counters["x_read"] = open / read;
}

// The open and the first search of every key, which sorts it.
void BM_OpenAndFirstSearchOfEveryKey_Engine(benchmark::State& state) {
  EnsureEngineFile();
  for (auto _ : state) {
    EngineDb db;
    db.Open(EnginePath(kRecords));
    for (int16_t k = 0; k < 9; ++k) db.Get(12, k, nullptr, 0);
    state.PauseTiming();
    db.Close();
    state.ResumeTiming();
  }
}

// --- memory --------------------------------------------------------------

std::string MemoryPath() { return EnginePath(kMemoryRecords); }

// A 300,000-record client file written directly: the header, the records in
// slots 1..n and the 1,000 empty slots that growth leaves behind them.
void EnsureMemoryFile() {
  static bool ready = false;
  if (ready) return;
  CreateEngineFile(MemoryPath());
  std::mt19937 rng(20240602);
  std::vector<Record> records = Clients(kMemoryRecords, rng);
  std::vector<unsigned char> bytes(static_cast<size_t>(kL), 0);  // slot 0
  for (const Record& r : records) bytes.insert(bytes.end(), r.begin(), r.end());
  bytes.resize(bytes.size() + static_cast<size_t>(kL) * 1000, 0);
  std::unique_ptr<platform::File> f;
  platform::OpenOptions o;
  platform::Env::Default()->OpenFile(MemoryPath(), o, &f);
  f->WriteAt(engine::kHeaderLength, bytes.data(), bytes.size());
  ready = true;
}

size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// In the process started for it: open the file, search every key once, and
// print the resident memory that added.
int MeasureMemory(const char* path) {
  EngineDb db;
  const size_t before = ResidentBytes();
  if (db.Open(path) != 0) return 1;
  for (int16_t k = 0; k < 9; ++k) db.Get(12, k, nullptr, 0);
  const size_t after = ResidentBytes();
  std::printf("%zu\n", after > before ? after - before : 0);
  db.Close();
  return 0;
}

std::string g_self;  // this program, to start again for a memory measurement

// Each iteration measures one fresh process: the memory it added, in MB and
// as a multiple of the data file's size.
void BM_MemoryOfOpen300k_Engine(benchmark::State& state) {
  EnsureMemoryFile();
  double added = 0;
  for (auto _ : state) {
    const std::string command = g_self + " --kvw-measure-memory " + MemoryPath();
    FILE* p = popen(command.c_str(), "r");
    unsigned long long bytes = 0;
    if (p == nullptr || std::fscanf(p, "%llu", &bytes) != 1) state.SkipWithError("no figure");
    if (p != nullptr && pclose(p) != 0) state.SkipWithError("measurement failed");
    added += static_cast<double>(bytes);
  }
  platform::FileInfo info;
  platform::Env::Default()->GetFileInfo(MemoryPath(), &info);
  added /= static_cast<double>(state.iterations());
  state.counters["added_MB"] = added / 1e6;
  state.counters["file_MB"] = static_cast<double>(info.size) / 1e6;
  state.counters["x_file"] = added / static_cast<double>(info.size);
}

// Time per insert into a file that already holds n records.
void BM_InsertInto_Engine(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  CreateEngineFile(EnginePath(n));
  EngineDb db;
  db.Open(EnginePath(n));
  std::mt19937 rng(7);
  auto record = [&](int i) {
    fixtures::Client c;
    c.clientId = 5000000 + i;
    c.name = Work().nameProbes[static_cast<size_t>(i) % kRecords];
    c.fileId = 5000000 + i - i % 3;
    c.sin = static_cast<int32_t>(rng() % 1000000000);
    c.keyDate = 19500101 + i % 500;
    c.seq = static_cast<uint32_t>(i + 1);
    return fixtures::ClientRecord(c);
  };
  int i = 0;
  for (; i < n; ++i) db.Insert(record(i));
  db.Get(12, 0, nullptr, 0);
  for (auto _ : state) {
    if (db.Insert(record(i++)) != 0) state.SkipWithError("insert failed");
  }
  db.Close();
  Remove(EnginePath(n));
}

// Inserts make the files the other benchmarks read, once. The reads are
// repeated and reported by their median, so that a load spike on a shared
// machine does not decide a comparison.
BENCHMARK(BM_Insert_Engine)->Iterations(kRecords)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Insert_Sqlite)->Iterations(kRecords)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetEqualClientNumber)
    ->Iterations(kRecords)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetEqualName)
    ->Iterations(kRecords)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NameWalk)->Iterations(3)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenAgainstRead_Engine)
    ->Iterations(20)
    ->Repetitions(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenAndFirstSearchOfEveryKey_Engine)
    ->Iterations(5)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemoryOfOpen300k_Engine)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertInto_Engine)
    ->Arg(10000)
    ->Arg(300000)
    ->Iterations(5000)
    ->Repetitions(3)
    ->Unit(benchmark::kMicrosecond);

// --- the closing table ----------------------------------------------------

// The console shows the aggregates of repeated benchmarks (and single runs);
// every repetition is kept for the table of goals at the end.
class GoalTable : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate || r.repetitions <= 1) shown.push_back(r);
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
      std::string name = r.run_name.function_name;
      if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
      Sample s;
      s.seconds = r.real_accumulated_time / static_cast<double>(r.iterations);
      for (const auto& [counter, value] : r.counters) s.counters[counter] = value.value;
      samples_[name].push_back(s);
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-44s %12s %12s  %s\n", "measure", "median", "worst", "goal");
    // Engine faster than the peer by at least `goal` times (the worst is the
    // engine's slowest repetition against the peer's median).
    Faster("inserts, 100,000 single (x SQLite)", "BM_Insert_Engine", "BM_Insert_Sqlite", 3);
    FasterSideBySide("Get Equal client number (x SQLite)", "BM_GetEqualClientNumber", 2);
    FasterSideBySide("Get Equal name (x SQLite)", "BM_GetEqualName", 2);
    FasterSideBySide("name walk, 100,000 (x SQLite)", "BM_NameWalk", 1.5);
    AtMost("open (x sequential read, each repetition)", Counter("BM_OpenAgainstRead_Engine", "x_read"),
           3);
    AtMost("open + first search of every key (ms)",
           Times("BM_OpenAndFirstSearchOfEveryKey_Engine", 1000), 2 * kOpenAndSearchBeforeMs);
    AtMost("memory of an open 300,000 (x file size)",
           Counter("BM_MemoryOfOpen300k_Engine", "x_file"), 1.5);
    const std::vector<double> at10k = Times("BM_InsertInto_Engine/10000", 1e6);
    const std::vector<double> at300k = Times("BM_InsertInto_Engine/300000", 1e6);
    if (!at10k.empty() && !at300k.empty()) {
      // Each repetition at 300,000 against the median at 10,000.
      std::vector<double> ratios;
      for (double t : at300k) ratios.push_back(t / Median(at10k));
      AtMost("insert at 300,000 (x insert at 10,000)", ratios, 2);
    }
  }

 private:
  struct Sample {
    double seconds = 0;
    std::map<std::string, double> counters;
  };

  static double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  std::vector<double> Times(const std::string& name, double scale) const {
    std::vector<double> out;
    auto it = samples_.find(name);
    if (it != samples_.end()) {
      for (const Sample& s : it->second) out.push_back(s.seconds * scale);
    }
    return out;
  }
  std::vector<double> Counter(const std::string& name, const std::string& counter) const {
    std::vector<double> out;
    auto it = samples_.find(name);
    if (it != samples_.end()) {
      for (const Sample& s : it->second) out.push_back(s.counters.at(counter));
    }
    return out;
  }
  void Row(const char* what, double median, double worst, const char* goal, bool met) {
    std::printf("%-44s %12.2f %12.2f  %s %s\n", what, median, worst, goal, met ? "met" : "MISSED");
  }
  void Faster(const char* what, const std::string& ours, const std::string& peer, double goal) {
    const std::vector<double> a = Times(ours, 1), b = Times(peer, 1);
    if (a.empty() || b.empty()) return;
    const double median = Median(b) / Median(a);
    const double worst = Median(b) / *std::max_element(a.begin(), a.end());
    char text[32];
    std::snprintf(text, sizeof text, ">= %.1f", goal);
    Row(what, median, worst, text, worst >= goal);
  }
  // Timed side by side: the ratio of each repetition, its median and its
  // lowest.
  void FasterSideBySide(const char* what, const std::string& name, double goal) {
    const std::vector<double> ours = Counter(name, "ours_ns"), peer = Counter(name, "peer_ns");
    std::vector<double> ratios;
    for (size_t i = 0; i < ours.size() && i < peer.size(); ++i) {
      if (ours[i] > 0) ratios.push_back(peer[i] / ours[i]);
    }
    if (ratios.empty()) return;
    const double worst = *std::min_element(ratios.begin(), ratios.end());
    char text[32];
    std::snprintf(text, sizeof text, ">= %.1f", goal);
    Row(what, Median(ratios), worst, text, worst >= goal);
  }
  void AtMost(const char* what, const std::vector<double>& values, double goal) {
    if (values.empty()) return;
    const double worst = *std::max_element(values.begin(), values.end());
    char text[32];
    std::snprintf(text, sizeof text, "<= %.1f", goal);
    Row(what, Median(values), worst, text, worst <= goal);
  }

  std::map<std::string, std::vector<Sample>> samples_;
};

}  // namespace

// The repetitions of all benchmarks run in a random interleaving, so that
// both sides of a comparison share the machine's good and bad moments; a flag
// given on the command line still decides.
int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--kvw-measure-memory") == 0) return MeasureMemory(argv[2]);
  g_self = argv[0];
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args(argv, argv + argc);
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  GoalTable table;
  benchmark::RunSpecifiedBenchmarks(&table);
  benchmark::Shutdown();
  return 0;
}
