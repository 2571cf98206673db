// The client database against SQLite on its own work: 100,000 clients in
// families of one to four, no year folders. New clients (a new client number
// searched over the whole range, a new summary sequence number, the insert)
// and reads of a client, of a family's head and of the clients with a SIN.
//
//   cmake --preset native && cmake --build --preset native --target clientdb_bench
//   build/native/bench/clientdb_bench
//
// SQLite is set up as in the engine's benchmark (WAL, synchronous off, the
// client file's nine keys as indexes, a NORDA collation) and does what the
// database does with the same probes: the greatest client number at or below
// each probe of the block search, the candidates' existence, max(seq) + 1, the
// insert, each new client in one transaction.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "clientdb/kv_db.h"
#include "clientdb/kvdb_rec.h"
#include "dbsetup/create_db.h"
#include "engine/engine_fixtures.h"
#include "family/kv_file_dir.h"
#include "foundation/context.h"
#include "platform/env.h"
#include "platform/path.h"
#include "recmgr/cbtrv.h"
#include "summary/sum_file.h"

namespace {

namespace platform = kvw::platform;

constexpr int kClients = 100000;
constexpr int kNewClients = 10000;
constexpr int kReads = 100000;
constexpr int kYear = 2020;

// --- the clients ----------------------------------------------------------

struct Population {
  std::vector<KvDbRec_t> clients;           // numbers 1..n, sequence numbers 1..n
  std::vector<int32_t> ids, fileIds, sins;  // probes in random order
};

Population MakePopulation(int n) {
  Population p;
  std::mt19937 rng(4242);
  int32_t id = 1;
  while (static_cast<int>(p.clients.size()) < n) {
    const int size = 1 + static_cast<int>(rng() % 4);
    const int32_t head = id;
    for (int m = 0; m < size && static_cast<int>(p.clients.size()) < n; ++m, ++id) {
      KvDbRec_t r{};
      r.clientId = id;
      std::memcpy(r.acct, "A001", 4);
      std::string surname = "NAME" + std::to_string(rng() % 20000);
      std::memcpy(r.name.person.surname, surname.data(), std::min<size_t>(surname.size(), 10));
      std::memcpy(r.name.person.givenName, "GIVEN", 5);
      r.fileId = head;
      r.sin = static_cast<int32_t>(100000000 + rng() % 50000000);  // some shared
      r.keyDate = 19600101 + static_cast<int32_t>(rng() % 40) * 10000;
      r.sumRecSeqNum = static_cast<uint32_t>(id);
      r.createTime = 1500000000 + id;
      r.aux16 = 1;
      // Spouses sort before their head now and then (their numbers are the head's + 1,
      // their sequence numbers too, so the head comes first along the family key).
      const unsigned type = m == 0 ? 1 : m == 1 ? 2 : 3;
      r.yearInfo = static_cast<uint16_t>(type << 12);
      CKvDbRec rec(&r);
      rec.SetActive(true, 2015, true);
      p.clients.push_back(*rec.GetKvDbRec());
      p.ids.push_back(id);
      p.fileIds.push_back(head);
      p.sins.push_back(r.sin);
    }
  }
  std::shuffle(p.ids.begin(), p.ids.end(), rng);
  std::shuffle(p.fileIds.begin(), p.fileIds.end(), rng);
  std::shuffle(p.sins.begin(), p.sins.end(), rng);
  return p;
}

const Population& People(int n) {
  static const Population small = MakePopulation(1000);
  static const Population large = MakePopulation(kClients);
  return n == 1000 ? small : large;
}

const std::string& Folder() { return kvw::engine::fixtures::ScratchFolder("kvwcdbbench"); }

// --- the client database on the own engine ----------------------------------

// A data root with a client database of n clients and a summary file manager,
// set up as the flat API will.
class Database {
 public:
  explicit Database(int n) : root_(platform::JoinPath(Folder(), "root" + std::to_string(n))) {
    platform::Env::Default()->RemoveTree(root_);
    platform::Env::Default()->CreateDirs(platform::JoinPath(root_, "T1"));
    kvw::Context& c = kvw::Ctx();
    std::snprintf(c.dataRoot, sizeof c.dataRoot, "%s", root_.c_str());
    c.taxType = 1;
    c.taxYear = kYear;
    g_pCKVFileDir->Init(root_.c_str(), 1);
    const std::string path = platform::JoinPath(platform::JoinPath(root_, "T1"), "KV1DB");
    KVFlat_CreateDB(path.c_str(), 1, 4, 0);
    file_.Init(path.c_str(), 0, nullptr);
    db_.Init(&file_, 1);
    for (const KvDbRec_t& r : People(n).clients) file_.Insert(&r, sizeof r, r.clientId);
    sums_.Init(root_.c_str(), 1, kYear);
    g_pCSumFileMgr = &sums_;
  }
  ~Database() { g_pCSumFileMgr = nullptr; }
  CKvDb& db() { return db_; }

 private:
  std::string root_;
  CBtrvEx file_;
  CKvDb db_;
  CSumFileMgr sums_;
};

// --- SQLite ---------------------------------------------------------------

int NordaCompare(void*, int n1, const void* p1, int n2, const void* p2) {
  const auto& t = kvw::dbsetup::NordaTable();
  const auto* a = static_cast<const unsigned char*>(p1);
  const auto* b = static_cast<const unsigned char*>(p2);
  for (int i = 0; i < std::min(n1, n2); ++i) {
    if (t[a[i]] != t[b[i]]) return t[a[i]] < t[b[i]] ? -1 : 1;
  }
  return n1 < n2 ? -1 : (n1 > n2 ? 1 : 0);
}

class Sqlite {
 public:
  explicit Sqlite(int n) {
    const std::string path = platform::JoinPath(Folder(), "clients" + std::to_string(n) + ".db");
    for (const char* suffix : {"", "-wal", "-shm"})
      platform::Env::Default()->DeleteFile(path + suffix);
    sqlite3_open(path.c_str(), &db_);
    sqlite3_create_collation(db_, "NORDA", SQLITE_UTF8, nullptr, &NordaCompare);
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=OFF");
    Exec(
        "CREATE TABLE clients(seq INTEGER PRIMARY KEY, clientId INTEGER NOT NULL,"
        " name TEXT COLLATE NORDA, fileId INTEGER, sin INTEGER, acctName TEXT COLLATE NORDA,"
        " keyDate INTEGER, spare1 INTEGER, spare2 INTEGER, type INTEGER, rec BLOB)");
    for (const char* index :
         {"CREATE UNIQUE INDEX k0 ON clients(clientId)", "CREATE INDEX k1 ON clients(name)",
          "CREATE INDEX k2 ON clients(fileId)", "CREATE INDEX k3 ON clients(sin)",
          "CREATE INDEX k4 ON clients(acctName)", "CREATE INDEX k5 ON clients(keyDate)",
          "CREATE INDEX k6 ON clients(spare1)", "CREATE INDEX k7 ON clients(spare2)"}) {
      Exec(index);
    }
    insert_ = Prepare("INSERT INTO clients VALUES(?,?,?,?,?,?,?,?,?,?,?)");
    maxAtOrBelow_ = Prepare("SELECT max(clientId) FROM clients WHERE clientId <= ?");
    exists_ = Prepare("SELECT 1 FROM clients WHERE clientId = ?");
    seqExists_ = Prepare("SELECT 1 FROM clients WHERE seq = ?");
    maxSeq_ = Prepare("SELECT max(seq) FROM clients");
    byId_ = Prepare("SELECT rec FROM clients WHERE clientId = ?");
    family_ = Prepare("SELECT type, rec FROM clients WHERE fileId = ? ORDER BY fileId, seq");
    bySin_ = Prepare("SELECT clientId FROM clients WHERE sin = ? ORDER BY sin, seq");
    Exec("BEGIN");
    for (const KvDbRec_t& r : People(n).clients) Insert(r);
    Exec("COMMIT");
  }
  ~Sqlite() {
    for (sqlite3_stmt* s : statements_) sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  // The block search of the client database, then the sequence number and the insert.
  int32_t NewClient(int32_t start, int32_t end) {
    Exec("BEGIN");
    int32_t found = -1;
    const int32_t step = 10000;
    for (int64_t probe = int64_t{start} + step; probe < end && found < 0; probe += step) {
      sqlite3_bind_int64(maxAtOrBelow_, 1, probe);
      int64_t candidate = start;
      if (sqlite3_step(maxAtOrBelow_) == SQLITE_ROW &&
          sqlite3_column_type(maxAtOrBelow_, 0) != SQLITE_NULL) {
        candidate = std::max<int64_t>(sqlite3_column_int64(maxAtOrBelow_, 0) + 1, start + 1);
      }
      sqlite3_reset(maxAtOrBelow_);
      for (; candidate <= probe; ++candidate) {
        if (!Exists(exists_, candidate)) {
          found = static_cast<int32_t>(candidate);
          break;
        }
      }
    }
    int64_t seq = 100;
    if (sqlite3_step(maxSeq_) == SQLITE_ROW && sqlite3_column_type(maxSeq_, 0) != SQLITE_NULL) {
      seq = sqlite3_column_int64(maxSeq_, 0) + 1;
    }
    sqlite3_reset(maxSeq_);
    if (Exists(seqExists_, seq)) found = -1;
    if (found > 0) {
      KvDbRec_t r{};
      r.clientId = found;
      r.fileId = found;
      r.sumRecSeqNum = static_cast<uint32_t>(seq);
      r.yearInfo = 1 << 12;
      if (Insert(r) != SQLITE_DONE) found = -1;
    }
    Exec("COMMIT");
    return found;
  }
  bool GetClient(int32_t id, KvDbRec_t* out) {
    sqlite3_bind_int64(byId_, 1, id);
    bool ok = sqlite3_step(byId_) == SQLITE_ROW;
    if (ok) std::memcpy(out, sqlite3_column_blob(byId_, 0), sizeof *out);
    sqlite3_reset(byId_);
    return ok;
  }
  // The first client of type 1 along the family, as the database's mode 1 does.
  int32_t Head(int32_t fileId, KvDbRec_t* out) {
    sqlite3_bind_int64(family_, 1, fileId);
    int32_t head = 0;
    while (sqlite3_step(family_) == SQLITE_ROW) {
      if (sqlite3_column_int(family_, 0) == 1) {
        std::memcpy(out, sqlite3_column_blob(family_, 1), sizeof *out);
        head = out->clientId;
        break;
      }
    }
    sqlite3_reset(family_);
    return head;
  }
  unsigned SinDuplicates(int32_t sin, int32_t* ids, unsigned capacity) {
    sqlite3_bind_int64(bySin_, 1, sin);
    unsigned n = 0;
    while (n + 1 < capacity && sqlite3_step(bySin_) == SQLITE_ROW) {
      ids[n++] = sqlite3_column_int(bySin_, 0);
    }
    sqlite3_reset(bySin_);
    return n;
  }

 private:
  void Exec(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, sql, -1, &s, nullptr);
    statements_.push_back(s);
    return s;
  }
  static bool Exists(sqlite3_stmt* s, int64_t v) {
    sqlite3_bind_int64(s, 1, v);
    bool found = sqlite3_step(s) == SQLITE_ROW;
    sqlite3_reset(s);
    return found;
  }
  int Insert(const KvDbRec_t& r) {
    const std::string name(r.name.entityName, strnlen(r.name.entityName, 20));
    const std::string acctName(r.acct, strnlen(r.acct, 24));
    sqlite3_bind_int64(insert_, 1, r.sumRecSeqNum);
    sqlite3_bind_int64(insert_, 2, r.clientId);
    sqlite3_bind_text(insert_, 3, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert_, 4, r.fileId);
    sqlite3_bind_int64(insert_, 5, r.sin);
    sqlite3_bind_text(insert_, 6, acctName.data(), static_cast<int>(acctName.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert_, 7, r.keyDate);
    sqlite3_bind_int64(insert_, 8, r.spareKey1);
    sqlite3_bind_int64(insert_, 9, r.spareKey2);
    sqlite3_bind_int(insert_, 10, (r.yearInfo >> 12) & 7);
    sqlite3_bind_blob(insert_, 11, &r, sizeof r, SQLITE_TRANSIENT);
    int rc = sqlite3_step(insert_);
    sqlite3_reset(insert_);
    return rc;
  }

  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
  sqlite3_stmt *insert_, *maxAtOrBelow_, *exists_, *seqExists_, *maxSeq_, *byId_, *family_, *bySin_;
};

// --- benchmarks: each iteration is one operation ----------------------------

void NewClients(benchmark::State& state, int population) {
  Database d(population);
  for (auto _ : state) {
    int status = 0;
    int32_t id = d.db().GetNewClientNum(1, kvw::kClientNumberLimit, &status);
    std::unique_ptr<CKvDbRec> rec(
        d.db().orphanMakeNewKvDbRec(id, id, 1, 0, kYear, nullptr, &status));
    if (!rec) state.SkipWithError("no new client");
  }
}

void BM_NewClient_Database(benchmark::State& state) { NewClients(state, kClients); }

// orphanMakeNewKvDbRec alone, for numbers after the population's: its time
// should hardly grow with the database.
void MakeNewRecords(benchmark::State& state, int population) {
  Database d(population);
  int32_t id = population + 1;
  for (auto _ : state) {
    int status = 0;
    std::unique_ptr<CKvDbRec> rec(
        d.db().orphanMakeNewKvDbRec(id, id, 1, 0, kYear, nullptr, &status));
    if (!rec) state.SkipWithError("no new client");
    ++id;
  }
}
void BM_MakeNewKvDbRecAt100000_Database(benchmark::State& state) {
  MakeNewRecords(state, kClients);
}
void BM_MakeNewKvDbRecAt1000_Database(benchmark::State& state) { MakeNewRecords(state, 1000); }

void BM_NewClient_Sqlite(benchmark::State& state) {
  Sqlite s(kClients);
  for (auto _ : state) {
    if (s.NewClient(1, kvw::kClientNumberLimit) < 1) state.SkipWithError("no new client");
  }
}

// One read per iteration, for each probe in turn; the first read (which sorts
// the key it walks) is not timed.
template <class Read>
void Reads(benchmark::State& state, const std::vector<int32_t>& probes, Read&& read) {
  read(probes[0]);
  size_t i = 0;
  for (auto _ : state) {
    if (!read(probes[i++ % probes.size()])) state.SkipWithError("not found");
  }
}

void BM_GetKvDbRec_Database(benchmark::State& state) {
  Database d(kClients);
  KvDbRec_t r{};
  int status = 0;
  Reads(state, People(kClients).ids,
        [&](int32_t id) { return d.db().GetKvDbRec(id, &r, &status); });
}

void BM_GetKvDbRec_Sqlite(benchmark::State& state) {
  Sqlite s(kClients);
  KvDbRec_t r{};
  Reads(state, People(kClients).ids, [&](int32_t id) { return s.GetClient(id, &r); });
}

void BM_GetHouseHeadForFileId_Database(benchmark::State& state) {
  Database d(kClients);
  KvDbRec_t r{};
  int32_t head = 0, position = 0;
  int status = 0;
  Reads(state, People(kClients).fileIds, [&](int32_t fileId) {
    return d.db().GetHouseHeadForFileId(fileId, &head, &r, &position, &status);
  });
}

void BM_GetHouseHeadForFileId_Sqlite(benchmark::State& state) {
  Sqlite s(kClients);
  KvDbRec_t r{};
  Reads(state, People(kClients).fileIds, [&](int32_t fileId) { return s.Head(fileId, &r) != 0; });
}

void BM_FindSinDuplicates_Database(benchmark::State& state) {
  Database d(kClients);
  int32_t ids[16];
  unsigned count = 0;
  Reads(state, People(kClients).sins,
        [&](int32_t sin) { return d.db().FindSinDuplicates(sin, ids, 16, &count) && count > 0; });
}

void BM_FindSinDuplicates_Sqlite(benchmark::State& state) {
  Sqlite s(kClients);
  int32_t ids[16];
  Reads(state, People(kClients).sins,
        [&](int32_t sin) { return s.SinDuplicates(sin, ids, 16) > 0; });
}

BENCHMARK(BM_NewClient_Database)->Iterations(kNewClients)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NewClient_Sqlite)->Iterations(kNewClients)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MakeNewKvDbRecAt100000_Database)
    ->Iterations(kNewClients)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MakeNewKvDbRecAt1000_Database)->Iterations(kNewClients)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetKvDbRec_Database)->Iterations(kReads)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetKvDbRec_Sqlite)->Iterations(kReads)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetHouseHeadForFileId_Database)->Iterations(kReads)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetHouseHeadForFileId_Sqlite)->Iterations(kReads)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindSinDuplicates_Database)->Iterations(kReads)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindSinDuplicates_Sqlite)->Iterations(kReads)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
