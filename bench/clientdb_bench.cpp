// The client database against SQLite on its own work: 100,000 clients in
// families of one to four, no year folders. New clients (a new client number
// searched over the whole range, a new summary sequence number, the insert)
// and reads of a client, of a family's head and of the clients with a SIN,
// each timed side by side with SQLite's (every iteration runs one of each);
// and the making of a client record at 100,000 clients against 1,000.
//
//   cmake --preset native && cmake --build --preset native --target clientdb_bench
//   build/native/bench/clientdb_bench
//
// Goals: new clients at least 2 times SQLite's speed, the reads 1.5 times;
// orphanMakeNewKvDbRec at 100,000 clients within 1.5 times its time at 1,000.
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

#include "bench/side_by_side.h"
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
constexpr int kRepetitions = 5;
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

// The data root every database of this program lies in, set up as the flat
// API will: the process context, the family file directory, a summary file
// manager, and no year folders.
const std::string& Root() {
  static const std::string root = [] {
    std::string r = platform::JoinPath(Folder(), "root");
    platform::Env::Default()->CreateDirs(platform::JoinPath(r, "T1"));
    kvw::Context& c = kvw::Ctx();
    std::snprintf(c.dataRoot, sizeof c.dataRoot, "%s", r.c_str());
    c.taxType = 1;
    c.taxYear = kYear;
    g_pCKVFileDir->Init(r.c_str(), 1);
    static CSumFileMgr sums;
    sums.Init(r.c_str(), 1, kYear);
    g_pCSumFileMgr = &sums;
    return r;
  }();
  return root;
}

// The directory reads the tax-type folder again while it changed within the
// last two seconds (a coarse clock could hide a year folder made in the same
// moment); a database in use has long stood still. Waits until it has.
void LetTheFolderSettle() {
  platform::FileInfo info;
  const std::string folder = platform::JoinPath(Root(), "T1");
  while (platform::Env::Default()->GetFileInfo(folder, &info).ok() &&
         platform::Env::Default()->NowUnix() - info.mtime < 3) {
    platform::Env::Default()->SleepMs(100);
  }
}

// A client database of n clients in the data root, under its own file name.
class Database {
 public:
  Database(int n, const char* name) {
    const std::string path = platform::JoinPath(platform::JoinPath(Root(), "T1"), name);
    KVFlat_CreateDB(path.c_str(), 1, 4, 0);
    file_.Init(path.c_str(), 0, nullptr);
    db_.Init(&file_, 1);
    for (const KvDbRec_t& r : People(n).clients) file_.Insert(&r, sizeof r, r.clientId);
  }
  CKvDb& db() { return db_; }

 private:
  CBtrvEx file_;
  CKvDb db_;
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
  Sqlite(int n, const char* name) {
    const std::string path = platform::JoinPath(Folder(), std::string(name) + ".db");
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

// --- benchmarks: each iteration runs one operation of each side ------------

// Each side's own databases, made once and kept across repetitions: the new
// clients of all repetitions together are the 10,000 of the workload.
Database& NewClientDb() {
  static Database d(kClients, "NEWCLIENTS");
  return d;
}
Sqlite& NewClientSqlite() {
  static Sqlite s(kClients, "newclients");
  return s;
}
Database& ReadDb() {
  static Database d(kClients, "READS");
  return d;
}
Sqlite& ReadSqlite() {
  static Sqlite s(kClients, "reads");
  return s;
}

// A new client number searched over the whole range and the client made with
// it, against the same probes, max(seq) + 1 and the insert in SQLite.
void BM_NewClient(benchmark::State& state) {
  Database& d = NewClientDb();
  Sqlite& s = NewClientSqlite();
  LetTheFolderSettle();
  kvw::bench::SideBySide(
      state,
      [&] {
        int status = 0;
        int32_t id = d.db().GetNewClientNum(1, kvw::kClientNumberLimit, &status);
        std::unique_ptr<CKvDbRec> rec(
            d.db().orphanMakeNewKvDbRec(id, id, 1, 0, kYear, nullptr, &status));
        if (!rec) state.SkipWithError("no new client");
      },
      [&] {
        if (s.NewClient(1, kvw::kClientNumberLimit) < 1) state.SkipWithError("no new client");
      });
}

// orphanMakeNewKvDbRec alone, for numbers after the population's, in a
// database of 100,000 against one of 1,000: its time should hardly grow.
void BM_MakeNewKvDbRec(benchmark::State& state) {
  static Database large(kClients, "MAKE100000");
  static Database small(1000, "MAKE1000");
  static int32_t largeId = kClients + 1, smallId = 1000 + 1;
  LetTheFolderSettle();
  const auto make = [&state](Database& d, int32_t* id) {
    int status = 0;
    std::unique_ptr<CKvDbRec> rec(
        d.db().orphanMakeNewKvDbRec(*id, *id, 1, 0, kYear, nullptr, &status));
    if (!rec) state.SkipWithError("no new client");
    ++*id;
  };
  kvw::bench::SideBySide(
      state, [&] { make(large, &largeId); }, [&] { make(small, &smallId); });
}

// Reads, each probe in turn on both sides; the first read of each (which
// sorts the key it walks) is not timed.
template <class Ours, class Peer>
void Reads(benchmark::State& state, const std::vector<int32_t>& probes, Ours&& ours,
           Peer&& peer) {
  static size_t next = 0;
  ours(probes[0]);
  peer(probes[0]);
  size_t i = next, j = next;
  kvw::bench::SideBySide(
      state,
      [&] {
        if (!ours(probes[i++ % probes.size()])) state.SkipWithError("not found");
      },
      [&] {
        if (!peer(probes[j++ % probes.size()])) state.SkipWithError("not found");
      });
  next = i;
}

void BM_GetKvDbRec(benchmark::State& state) {
  CKvDb& db = ReadDb().db();
  Sqlite& s = ReadSqlite();
  KvDbRec_t r{};
  int status = 0;
  Reads(
      state, People(kClients).ids, [&](int32_t id) { return db.GetKvDbRec(id, &r, &status); },
      [&](int32_t id) { return s.GetClient(id, &r); });
}

void BM_GetHouseHeadForFileId(benchmark::State& state) {
  CKvDb& db = ReadDb().db();
  Sqlite& s = ReadSqlite();
  KvDbRec_t r{};
  int32_t head = 0, position = 0;
  int status = 0;
  Reads(
      state, People(kClients).fileIds,
      [&](int32_t fileId) {
        return db.GetHouseHeadForFileId(fileId, &head, &r, &position, &status);
      },
      [&](int32_t fileId) { return s.Head(fileId, &r) != 0; });
}

void BM_FindSinDuplicates(benchmark::State& state) {
  CKvDb& db = ReadDb().db();
  Sqlite& s = ReadSqlite();
  int32_t ids[16];
  unsigned count = 0;
  Reads(
      state, People(kClients).sins,
      [&](int32_t sin) { return db.FindSinDuplicates(sin, ids, 16, &count) && count > 0; },
      [&](int32_t sin) { return s.SinDuplicates(sin, ids, 16) > 0; });
}

}  // namespace

// Five repetitions of each, in a random interleaving, so that both sides of a
// comparison share the machine's good and bad moments; the closing table
// gives the medians, each repetition's ratio at its worst, and the goal.
int main(int argc, char** argv) {
  Root();
  kvw::bench::SideBySideReporter reporter("ours us", "peer us");
  const auto add = [&reporter](const char* name, void (*fn)(benchmark::State&), int iterations,
                               kvw::bench::RowSpec spec) {
    benchmark::RegisterBenchmark(name, fn)
        ->UseManualTime()
        ->Iterations(iterations)
        ->Repetitions(kRepetitions)
        ->Unit(benchmark::kMicrosecond);
    reporter.AddRow(name, spec);
  };
  // Against SQLite: how many times faster (at least the goal).
  add("NewClient", BM_NewClient, kNewClients / kRepetitions, {0, 2.0, {}, true});
  add("GetKvDbRec", BM_GetKvDbRec, kReads / kRepetitions, {0, 1.5, {}, true});
  add("GetHouseHeadForFileId", BM_GetHouseHeadForFileId, kReads / kRepetitions,
      {0, 1.5, {}, true});
  add("FindSinDuplicates", BM_FindSinDuplicates, kReads / kRepetitions,
      {0, 1.5, {}, true});
  // At 100,000 clients against 1,000: time at most the goal times as long.
  add("MakeNewKvDbRec_100000_vs_1000", BM_MakeNewKvDbRec, kNewClients / kRepetitions,
      {0, 1.5, {}});
  return kvw::bench::RunSideBySide(argc, argv, reporter);
}
