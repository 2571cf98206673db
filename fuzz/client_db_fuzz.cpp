// Arbitrary engine files as the client master database: the database opens
// them through the call layer and runs a script of its reads, family queries,
// number searches and writes. Nothing may read or write outside a buffer,
// whatever the file holds. While the header (record length, keys) is the one
// the library wrote, however damaged the records are: whatever a query finds
// is what was asked for, a new number is free, and a record the database
// committed is still there when the file is opened again.
//
// Input: byte 0 bit 0 starts from a sound database file the library made
// (then byte 1 counts patches, each a 16-bit offset and a byte), else the file
// is the bytes after the script; the next byte gives the script's length.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "clientdb/kv_db.h"
#include "clientdb/kvdb_rec.h"
#include "dbsetup/create_db.h"
#include "family/fam.h"
#include "family/kv_file_dir.h"
#include "foundation/context.h"
#include "fuzz/fuzz_env.h"
#include "member/fam_mem.h"
#include "platform/path.h"
#include "recmgr/cbtrv.h"

namespace {

namespace platform = kvw::platform;

constexpr int kYear = 2020;
constexpr int kSeedClients = 24;

// Checks that hold only where the keys are the client database's own.
bool g_sane = false;

void Check(bool condition, bool always, int line) {
  if (condition || (!always && !g_sane)) return;
  std::fprintf(stderr, "check at line %d failed\n", line);
  std::abort();
}
#define Require(condition) Check((condition), true, __LINE__)
#define Expect(condition) Check((condition), false, __LINE__)

class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  uint8_t Byte() { return p_ < end_ ? *p_++ : 0; }
  uint16_t U16() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
  int32_t I32() { return static_cast<int32_t>(U16() | static_cast<uint32_t>(U16()) << 16); }
  std::vector<uint8_t> Bytes(size_t n) {
    n = std::min(n, static_cast<size_t>(end_ - p_));
    std::vector<uint8_t> v(p_, p_ + n);
    p_ += n;
    return v;
  }
  bool Empty() const { return p_ >= end_; }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

struct Root {
  std::string dir;
  std::string dbPath;
  std::vector<uint8_t> sound;  // a database file as the library writes it

  Root() {
    dir = kvw::fuzz::ScratchFolder();
    kvw::Context& c = kvw::Ctx();
    std::snprintf(c.dataRoot, sizeof c.dataRoot, "%s", dir.c_str());
    c.taxType = 1;
    c.taxYear = kYear;
    const std::string t1 = platform::JoinPath(dir, "T1");
    platform::GetEnv()->CreateDirs(platform::JoinPath(t1, std::to_string(kYear)));
    g_pCKVFileDir->Init(dir.c_str(), 1);
    dbPath = platform::JoinPath(t1, "KV1DB");
    Require(KVFlat_CreateDB(dbPath.c_str(), 1, 4, 0) == 0);
    {
      CBtrvEx file;
      Require(file.Init(dbPath.c_str(), 0, nullptr) == 0);
      CKvDb db;
      db.Init(&file, 1);
      // Families of a head, a spouse and dependants, some sharing a SIN.
      for (int i = 0; i < kSeedClients; ++i) {
        KvDbRec_t r{};
        const int head = 100 + (i / 4) * 10;
        r.clientId = head + i % 4;
        r.fileId = head;
        r.sin = 46454 + i % 3;
        r.sumRecSeqNum = static_cast<uint32_t>(1 + i * 2);
        r.createTime = 1500000000 + i;
        r.yearInfo = static_cast<uint16_t>((i % 4 == 0 ? 1 : i % 4 == 1 ? 2 : 3) << 12);
        std::snprintf(r.name.person.surname, sizeof r.name.person.surname, "N%d", i);
        CKvDbRec rec(&r);
        rec.SetActiveAllYear(true);
        int status = 0;
        Require(db.Commit(&rec, true, &status));
      }
    }
    sound = kvw::fuzz::ReadWholeFile(dbPath);
    // The zero slots the engine grows the file by say nothing; the image ends
    // after the last record.
    constexpr size_t kHeader = 1892, kRecord = 90;
    sound.resize(std::min(sound.size(), kHeader + kRecord * (2 * kSeedClients + 1)));
    WriteSeeds();
  }

  // Scripts that take every operation once, on the sound file, on it as raw
  // bytes and on it with a damaged record length.
  void WriteSeeds() const {
    const std::vector<uint8_t> script = {0, 0, 1, 3,  0,  2,  3, 10, 4, 4,  1, 5,    0, 60, 6,
                                         5, 0, 7, 30, 71, 20, 8, 50, 9, 20, 3, 0x49, 0, 7};
    std::vector<uint8_t> seed = {1, 0, static_cast<uint8_t>(script.size())};
    seed.insert(seed.end(), script.begin(), script.end());
    kvw::fuzz::WriteSeed("sound_every_operation", seed);
    std::vector<uint8_t> raw = {0, static_cast<uint8_t>(script.size())};
    raw.insert(raw.end(), script.begin(), script.end());
    raw.insert(raw.end(), sound.begin(), sound.end());
    kvw::fuzz::WriteSeed("raw_database", raw);
    std::vector<uint8_t> damaged = {1, 1, 20, 0, 91, static_cast<uint8_t>(script.size())};
    damaged.insert(damaged.end(), script.begin(), script.end());
    kvw::fuzz::WriteSeed("record_length_changed", damaged);
  }
};

Root& TheRoot() {
  static Root* root = new Root;  // used until the process ends
  return *root;
}

int32_t Plus(int32_t a, int b) {
  return static_cast<int32_t>(std::min<int64_t>(int64_t{a} + b, INT32_MAX));
}

// The numbers the script committed and still expects to find.
using Kept = std::map<int32_t, KvDbRec_t>;

void RunScript(CKvDb& db, Input& s, Kept* kept) {
  for (int step = 0; step < 24 && !s.Empty(); ++step) {
    const uint8_t op = s.Byte();
    const int32_t id = (op & 0x80) != 0 ? s.I32() : 100 + s.Byte() % 80;
    KvDbRec_t r{};
    int status = 0;
    int32_t position = 0;
    switch (op % 10) {
      case 0:
        if (db.GetKvDbRec(id, &r, &status)) Expect(r.clientId == id);
        break;
      case 1: {
        const uint32_t seq = s.U16();
        if (db.GetKvDbRecBySumRecSeqNum(seq, &r, &status)) Expect(r.sumRecSeqNum == seq);
        break;
      }
      case 2: {
        // A walk in client-number order (binary keys compare unsigned) ends
        // and keeps its order.
        unsigned unused = 0;
        uint32_t last = 0;
        int n = 0;
        for (int st = db.StepFirst(&r, 0, &unused, &position); st == 0 && n < 100000;
             st = db.StepNext(&r, 0, &unused, &position), ++n) {
          Expect(static_cast<uint32_t>(r.clientId) >= last);
          last = static_cast<uint32_t>(r.clientId);
        }
        Require(n < 100000);
        break;
      }
      case 3: {
        int32_t head = 0;
        if (db.GetHouseHead(id, &head, &r, &position, &status)) Expect(r.clientId == head);
        if (db.GetHouseHeadForFileId(id, &head, &r, &position, &status)) {
          Expect(r.clientId == head && r.fileId == id);
        }
        if (db.GetSpouseForFileId(id, &head, &r, &position, &status)) {
          Expect(r.clientId == head && r.fileId == id);
        }
        break;
      }
      case 4: {
        const unsigned capacity = s.Byte() % 8;
        std::vector<int32_t> ids(capacity + 1, 0x5A5A5A5A);
        unsigned count = 0;
        db.FindSinDuplicates(46454 + s.Byte() % 4, ids.data(), capacity, &count);
        Require(ids[capacity] == 0x5A5A5A5A);  // nothing past the capacity
        if (capacity > 0) Require(count < capacity && ids[count] == 0);
        break;
      }
      case 5: {
        const int32_t start = id, end = Plus(start, s.Byte());
        const int32_t n = db.GetNewClientNum(start, end, &status);
        if (n >= 0) Require(n >= start && n < end && (!db.IsExist(n) || !g_sane));
        break;
      }
      case 6: {
        const uint32_t avoid = s.U16();
        const uint32_t seq = db.GetNewSumRecSeqNum(&status, avoid);
        if (seq != 0) {
          Require(seq <= kvw::kLastSumRecSeqNum && seq != avoid);
          Expect(!db.GetKvDbRecBySumRecSeqNum(seq, &r, &status));
        }
        break;
      }
      case 7: {
        // A new client under a free number and sequence number.
        const int32_t n = db.GetNewClientNum(id, Plus(id, 50), &status);
        const uint32_t seq = db.GetNewSumRecSeqNum(&status, 0);
        if (n <= 0 || seq == 0) break;
        r.clientId = n;
        r.fileId = (op & 0x40) != 0 ? id : n;
        r.sumRecSeqNum = seq;
        r.createTime = 1600000000;
        r.yearInfo = 1 << 12;
        CKvDbRec rec(&r);
        if (db.Commit(&rec, true, &status)) {
          KvDbRec_t back{};
          Expect(db.GetKvDbRec(n, &back, &status));
          Expect(back.sumRecSeqNum == seq && back.fileId == r.fileId);
          (*kept)[n] = back;
        }
        break;
      }
      case 8:
        // (A damaged file may hold the number twice: no check of what is left.)
        kept->erase(id);
        db.Remove(id, (op & 0x40) != 0);
        if ((op & 0x40) != 0) kept->clear();  // a whole family file may hold kept ones
        break;
      default: {
        // Onto a number in use nothing is done (and the answer is true).
        const int32_t to = Plus(id, 1 + s.Byte());
        kept->erase(id);
        const bool existed = db.IsExist(to);
        if (db.Renumber(id, to, &status)) {
          Expect(db.IsExist(to));
          if (!existed) kept->clear();  // members of the family file follow the head
        }
        std::unique_ptr<CFam> fam(db.orphanMakeFam(to, kYear, true, &status));
        if (fam) {
          std::set<int> numbers;
          for (unsigned i = 0; i < fam->GetMemberCount(true); ++i) {
            CFamMem* m = fam->GetMember(i);
            if (m != nullptr) Require(numbers.insert(m->GetMemberNumber()).second);
          }
        }
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Root& root = TheRoot();
  Input in(data, size);
  const uint8_t mode = in.Byte();
  std::vector<uint8_t> file;
  std::vector<uint8_t> script;
  if ((mode & 1) != 0) {
    file = root.sound;
    for (int patches = in.Byte() % 32; patches > 0; --patches) {
      const size_t at = in.U16() % file.size();
      file[at] = in.Byte();
    }
    script = in.Bytes(in.Byte());
  } else {
    script = in.Bytes(in.Byte());
    file = in.Bytes(1 << 16);
  }
  g_sane = file.size() >= 1892 && std::memcmp(file.data(), root.sound.data(), 1892) == 0;
  Require(kvw::fuzz::WriteWholeFile(root.dbPath, file.data(), file.size()));
  platform::GetEnv()->DeleteFile(root.dbPath + ".lck");

  Kept kept;
  {
    CBtrvEx handle;
    if (handle.Init(root.dbPath.c_str(), 0, nullptr) != 0) return 0;
    CKvDb db;
    db.Init(&handle, 1);
    Input s(script.data(), script.size());
    RunScript(db, s, &kept);
  }
  // Opened again, every committed record is there as it was read back.
  if (!g_sane) return 0;
  CBtrvEx handle;
  Require(kept.empty() || handle.Init(root.dbPath.c_str(), 0, nullptr) == 0);
  CKvDb db;
  db.Init(&handle, 1);
  for (const auto& [id, rec] : kept) {
    KvDbRec_t back{};
    int status = 0;
    Require(db.GetKvDbRec(id, &back, &status));
    Require(std::memcmp(&back, &rec, sizeof back) == 0);
  }
  return 0;
}
