// The engine against SQLite on the client database workload: 90-byte client
// records with the nine keys of the client file (sequence key 9, the text keys
// collated with the "NORDA" table).
//
//   cmake --preset native && cmake --build --preset native --target engine_bench
//   build/native/bench/engine_bench
//
// (Reads are reported as the median of five repetitions, interleaved with
// the other benchmarks' at random.)
//
// SQLite runs as a user would set it up for an embedded keyed store: WAL,
// synchronous off, one transaction per insert, the same nine indexes (eight
// plus the integer primary key on the sequence number), a NORDA collation.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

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
constexpr int kL = fixtures::kClientRecordLength;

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

const Workload& Work() {
  static const Workload w = [] {
    Workload out;
    std::mt19937 rng(20240601);
    std::vector<int32_t> ids(kRecords);
    std::iota(ids.begin(), ids.end(), 0);
    std::shuffle(ids.begin(), ids.end(), rng);
    for (int i = 0; i < kRecords; ++i) {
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
      out.records.push_back(fixtures::ClientRecord(c));
      out.idProbes.push_back(c.clientId);
      out.nameProbes.push_back(NameOf(out.records.back()));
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

void BM_GetEqualClientNumber_Engine(benchmark::State& state) {
  EnsureEngineFile();
  EngineDb db;
  db.Open(EnginePath(kRecords));
  db.Get(12, 0, nullptr, 0);  // the first search of a key sorts it once: not part of the timing
  size_t i = 0;
  for (auto _ : state) {
    int32_t id = Work().idProbes[i++ % kRecords];
    if (db.Get(5, 0, &id, 4) != 0) state.SkipWithError("not found");
    benchmark::DoNotOptimize(db.data()[0]);
  }
  db.Close();
}

void BM_GetEqualClientNumber_Sqlite(benchmark::State& state) {
  EnsureSqliteFile();
  SqliteDb db;
  db.Open(SqlitePath(kRecords));
  unsigned char out[kL] = {};
  db.GetById(Work().idProbes[0], out);
  size_t i = 0;
  for (auto _ : state) {
    if (db.GetById(Work().idProbes[i++ % kRecords], out) != 0) state.SkipWithError("not found");
    benchmark::DoNotOptimize(out[0]);
  }
}

void BM_GetEqualName_Engine(benchmark::State& state) {
  EnsureEngineFile();
  EngineDb db;
  db.Open(EnginePath(kRecords));
  db.Get(12, 1, nullptr, 0);
  size_t i = 0;
  for (auto _ : state) {
    const std::string& name = Work().nameProbes[i++ % kRecords];
    if (db.Get(5, 1, name.c_str(), name.size() + 1) != 0) state.SkipWithError("not found");
    benchmark::DoNotOptimize(db.data()[0]);
  }
  db.Close();
}

void BM_GetEqualName_Sqlite(benchmark::State& state) {
  EnsureSqliteFile();
  SqliteDb db;
  db.Open(SqlitePath(kRecords));
  unsigned char out[kL] = {};
  db.GetByName(Work().nameProbes[0], out);
  size_t i = 0;
  for (auto _ : state) {
    if (db.GetByName(Work().nameProbes[i++ % kRecords], out) != 0) {
      state.SkipWithError("not found");
    }
    benchmark::DoNotOptimize(out[0]);
  }
}

// One iteration walks all records along the name key.
void BM_NameWalk_Engine(benchmark::State& state) {
  EnsureEngineFile();
  EngineDb db;
  db.Open(EnginePath(kRecords));
  db.Get(12, 1, nullptr, 0);
  for (auto _ : state) {
    int n = 0;
    for (int16_t rc = db.Get(12, 1, nullptr, 0); rc == 0; rc = db.Get(6, 1, nullptr, 0)) ++n;
    if (n != kRecords) state.SkipWithError("walk incomplete");
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  db.Close();
}

void BM_NameWalk_Sqlite(benchmark::State& state) {
  EnsureSqliteFile();
  SqliteDb db;
  db.Open(SqlitePath(kRecords));
  unsigned char out[kL] = {};
  for (auto _ : state) {
    if (db.WalkNames(out) != kRecords) state.SkipWithError("walk incomplete");
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

// The open rebuilds every key from the file; its yardstick is reading the
// file once from start to end in the same 1,000-record pieces.
void BM_Open_Engine(benchmark::State& state) {
  EnsureEngineFile();
  for (auto _ : state) {
    EngineDb db;
    if (db.Open(EnginePath(kRecords)) != 0) state.SkipWithError("open failed");
    state.PauseTiming();
    db.Close();
    state.ResumeTiming();
  }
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

void BM_ReadFileSequentially(benchmark::State& state) {
  EnsureEngineFile();
  std::vector<unsigned char> chunk(static_cast<size_t>(kL) * 1000);
  for (auto _ : state) {
    std::unique_ptr<platform::File> f;
    platform::OpenOptions o;
    platform::Env::Default()->OpenFile(EnginePath(kRecords), o, &f);
    f->Seek(engine::kHeaderLength);
    size_t got = 0, total = 0;
    do {
      f->Read(chunk.data(), chunk.size(), &got);
      total += got;
    } while (got > 0);
    benchmark::DoNotOptimize(total);
  }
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
BENCHMARK(BM_GetEqualClientNumber_Engine)
    ->Iterations(kRecords)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetEqualClientNumber_Sqlite)
    ->Iterations(kRecords)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetEqualName_Engine)
    ->Iterations(kRecords)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetEqualName_Sqlite)
    ->Iterations(kRecords)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NameWalk_Engine)
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NameWalk_Sqlite)
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Open_Engine)
    ->Iterations(20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFileSequentially)
    ->Iterations(20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenAndFirstSearchOfEveryKey_Engine)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertInto_Engine)
    ->Arg(10000)
    ->Arg(300000)
    ->Iterations(5000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

// The repetitions of all benchmarks run in a random interleaving, so that
// both sides of a comparison share the machine's good and bad moments; a flag
// given on the command line still decides.
int main(int argc, char** argv) {
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args(argv, argv + argc);
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
