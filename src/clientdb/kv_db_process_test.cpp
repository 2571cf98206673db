// Several processes on one client database, on both record managers: new
// clients created at once, with and without the pending-write check, reads
// that see another process's changes at once, and creation of the file while
// other processes use it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clientdb/kv_db.h"
#include "clientdb/kv_db_testing.h"
#include "family/kv_file_dir.h"
#include "testing/child_process.h"

namespace kvw {
namespace {

bool WaitForFile(const std::string& path) { return kvw::testing::WaitForMarker(path); }
void MakeFile(const std::string& path) { testing::WriteFileBytes(path, {1}); }

int CountPrefix(const std::vector<std::string>& lines, const char* prefix) {
  int n = 0;
  for (const auto& l : lines) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

std::vector<std::string>& ChildMessages() {
  static std::vector<std::string> lines;
  return lines;
}
int CollectMessage(int, int, const char* text) {
  ChildMessages().emplace_back(text);
  return 0;
}

// A child's view of the data root's database, set up as the flat API will.
class ChildDb {
 public:
  ChildDb(const std::string& root, int format, const std::string& user) {
    Context& c = Ctx();
    std::snprintf(c.dataRoot, sizeof c.dataRoot, "%s", root.c_str());
    c.taxType = 1;
    c.taxYear = 2020;
    c.messageCallback = &CollectMessage;
    SetUserId(user == "-" ? "" : user.c_str());
    g_pCKVFileDir->Init(root.c_str(), 1);
    if (format == recmgr::kFormatRecordManager) testing::UseRecordManagerDouble();
    open_ = std::make_unique<testing::OpenDb>(testing::MasterDbPath(root, 1), 1);
    SetClientDatabase(&open_->db());
    sums_.Init(root.c_str(), 1, 2020);
    g_pCSumFileMgr = &sums_;
  }
  ~ChildDb() {
    g_pCSumFileMgr = nullptr;
    SetClientDatabase(nullptr);
  }
  bool ok() { return open_->status() == 0 && open_->db().GetFile() != nullptr; }
  CKvDb& db() { return open_->db(); }

 private:
  std::unique_ptr<testing::OpenDb> open_;
  CSumFileMgr sums_;
};

// Creates clients as a caller would: a new number, the record, and a new
// number again when told 5 because another process took it. Writes one line
// per client made ("id seq"), then "clashes N", "refused N" and "pendfail N" (the
// pending check could not read or write its file).
KVW_CHILD_MAIN(clientdb_make_clients) {
  ChildDb d(args[0], std::stoi(args[1]), args[2]);
  if (!d.ok()) return 10;
  const int count = std::stoi(args[3]);
  std::ofstream out(args[4]);
  if (!WaitForFile(args[5])) return 16;  // all start together
  int clashes = 0, refused = 0;
  for (int made = 0; made < count;) {
    int status = 0;
    int32_t id = d.db().GetNewClientNum(1, kClientNumberLimit, &status);
    if (id < 1) return 11;
    std::unique_ptr<CKvDbRec> rec(
        d.db().orphanMakeNewKvDbRec(id, id, 1, 0, 2020, nullptr, &status));
    if (rec == nullptr) {
      // 5: the number was taken; -2: every sequence number the search saw was
      // taken by the time it looked again; 80: the other writers held the
      // file through every attempt. Each time the caller tries anew.
      if (status != 5 && status != -2 && status != 80) {
        std::fprintf(stderr, "make %d: status %d\n", id, status);
        return 12;
      }
      // Another process took the number (before or during the insert), or
      // seven inserts failed; the parent checks that nothing half-made stayed.
      const int taken = CountPrefix(ChildMessages(), "MakeNewKvDbRec after commit fail") +
                        CountPrefix(ChildMessages(), "MakeNewKvDbRec failed, dup record exists");
      if (taken > clashes) {
        clashes = taken;
      } else {
        ++refused;
      }
      continue;
    }
    out << id << " " << rec->GetKvDbRec()->sumRecSeqNum << "\n";
    ++made;
  }
  out << "clashes " << clashes << "\nrefused " << refused << "\npendfail "
      << CountPrefix(ChildMessages(), "Pending check.Initialize failed") +
             CountPrefix(ChildMessages(), "Pending write")
      << "\n";
  return out.good() ? 0 : 15;
}

// Reads every client named in the files by client number and by sequence number.
KVW_CHILD_MAIN(clientdb_read_all) {
  ChildDb d(args[0], std::stoi(args[1]), "-");
  if (!d.ok()) return 10;
  for (size_t i = 2; i < args.size(); ++i) {
    std::ifstream in(args[i]);
    int32_t id = 0;
    uint32_t seq = 0;
    while (in >> id >> seq) {
      KvDbRec_t r{};
      int status = 0;
      if (!d.db().GetKvDbRec(id, &r, &status) || r.sumRecSeqNum != seq) return 1;
      if (!d.db().GetKvDbRecBySumRecSeqNum(seq, &r, &status) || r.clientId != id) return 2;
    }
  }
  return 0;
}

class KvDbProcessTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { ASSERT_TRUE(t_.ok()); }

  struct Made {
    std::map<int32_t, uint32_t> clients;
    int clashes = 0, refused = 0, pendfail = 0;
  };
  // Runs the makers at once; every client lands once with its own number.
  Made MakeAtOnce(const std::vector<std::string>& users, int each) {
    std::vector<std::unique_ptr<platform::Process>> children;
    std::vector<std::string> outs;
    const std::string go = t_.root().path() + "/go";
    for (size_t i = 0; i < users.size(); ++i) {
      outs.push_back(t_.root().path() + "/made" + std::to_string(i) + ".txt");
      children.push_back(testing::StartChild(
          "clientdb_make_clients", {t_.root().path(), std::to_string(GetParam()), users[i],
                                    std::to_string(each), outs[i], go}));
    }
    MakeFile(go);
    for (auto& c : children) EXPECT_EQ(c->Wait(), 0);
    Made made;
    std::set<uint32_t> seqs;
    for (const std::string& path : outs) {
      std::ifstream in(path);
      std::string line;
      while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first;
        int n = 0;
        words >> first >> n;
        if (first == "clashes") {
          made.clashes += n;
        } else if (first == "refused") {
          made.refused += n;
        } else if (first == "pendfail") {
          made.pendfail += n;
        } else {
          int32_t id = std::stoi(first);
          EXPECT_EQ(made.clients.count(id), 0u) << "client " << id << " made twice";
          made.clients[id] = static_cast<uint32_t>(n);
          EXPECT_TRUE(seqs.insert(static_cast<uint32_t>(n)).second) << "sequence number " << n;
        }
      }
    }
    EXPECT_EQ(made.clients.size(), users.size() * static_cast<size_t>(each));
    for (const auto& [id, seq] : made.clients) {
      KvDbRec_t r{};
      int status = 0;
      EXPECT_TRUE(t_.db().GetKvDbRec(id, &r, &status)) << id;
      EXPECT_EQ(+r.sumRecSeqNum, seq) << id;
      EXPECT_TRUE(t_.db().GetKvDbRecBySumRecSeqNum(seq, &r, &status)) << seq;
    }
    // Nothing else was stored (counted after the reads: the engine brings its
    // count up to date at a keyed call).
    EXPECT_EQ(t_.file().GetRecordCount(), static_cast<int32_t>(made.clients.size()));
    std::vector<std::string> readArgs = {t_.root().path(), std::to_string(GetParam())};
    readArgs.insert(readArgs.end(), outs.begin(), outs.end());
    EXPECT_EQ(testing::RunChild("clientdb_read_all", readArgs), 0);
    return made;
  }

  testing::ClientDbRoot t_{GetParam()};
};

TEST_P(KvDbProcessTest, ClientsMadeAtOnceLandOnceEach) {
  Made made = MakeAtOnce({"-", "-", "-", "-"}, 40);
  // Contention is met by new numbers, as a caller does; refusals stored nothing.
  RecordProperty("clashes", made.clashes);
  RecordProperty("refused", made.refused);
}

TEST_P(KvDbProcessTest, WithThePendingCheckUsersNeverShareANumber) {
  ASSERT_TRUE(testing::WriteFileBytes(t_.root().path() + "/USE-PND", {}));
  Made made = MakeAtOnce({"US01", "US02", "US03", "US04"}, 30);
  // While the check file answers, a search skips what another user holds.
  if (made.pendfail == 0) {
    EXPECT_EQ(made.clashes, 0);
  }
}

// One step of another process on the database.
KVW_CHILD_MAIN(clientdb_step) {
  ChildDb d(args[0], std::stoi(args[1]), "-");
  if (!d.ok()) return 10;
  const std::string& what = args[2];
  int status = 0;
  if (what == "insert") {
    KvDbRec_t r = testing::Client(321, 1, 321, 2020);
    CKvDbRec rec(&r);
    return d.db().Commit(&rec, true, &status) ? 0 : 1;
  }
  if (what == "renumber") return d.db().Renumber(321, 654, &status) ? 0 : 1;
  if (what == "remove") return d.db().Remove(654, false) ? 0 : 1;
  return 2;
}

TEST_P(KvDbProcessTest, ReadsByEveryKeySeeAnotherProcessAtOnce) {
  CKvDb& db = t_.db();
  CBtrvEx& f = t_.file();
  auto byKey = [&](int16_t key, const void* value, unsigned length) {
    KvDbRec_t r{};
    return f.GetFixed(&r, value, length, key, nullptr) == 0 ? r.clientId : 0;
  };
  const std::string fmt = std::to_string(GetParam());
  ASSERT_EQ(testing::RunChild("clientdb_step", {t_.root().path(), fmt, "insert"}), 0);
  KvDbRec_t r = testing::Client(321, 1, 321, 2020);
  int32_t sin = r.sin, fileId = 321;
  uint32_t seq = r.sumRecSeqNum;
  EXPECT_EQ(byKey(0, &r.clientId, 4), 321);
  EXPECT_EQ(byKey(1, r.name.entityName, 20), 321);
  EXPECT_EQ(byKey(2, &fileId, 4), 321);
  EXPECT_EQ(byKey(3, &sin, 4), 321);
  EXPECT_EQ(byKey(8, &seq, 4), 321);
  EXPECT_TRUE(db.IsExist(321));

  ASSERT_EQ(testing::RunChild("clientdb_step", {t_.root().path(), fmt, "renumber"}), 0);
  EXPECT_FALSE(db.IsExist(321));
  fileId = 654;
  EXPECT_EQ(byKey(2, &fileId, 4), 654);
  EXPECT_EQ(byKey(8, &seq, 4), 654);
  EXPECT_EQ(byKey(1, r.name.entityName, 20), 654);

  ASSERT_EQ(testing::RunChild("clientdb_step", {t_.root().path(), fmt, "remove"}), 0);
  EXPECT_FALSE(db.IsExist(654));
  EXPECT_EQ(byKey(8, &seq, 4), 0);
  EXPECT_EQ(f.GetRecordCount(), 0);
}

// Creation while other processes create or use the file.
KVW_CHILD_MAIN(clientdb_create) {
  if (std::stoi(args[1]) == recmgr::kFormatRecordManager) testing::UseRecordManagerDouble();
  const std::string& path = args[0];
  WaitForFile(args[2]);  // start together
  return KVFlat_CreateDB(path.c_str(), 1, std::stoi(args[1]), 1);
}

KVW_CHILD_MAIN(clientdb_hold_open) {
  if (std::stoi(args[1]) == recmgr::kFormatRecordManager) testing::UseRecordManagerDouble();
  CBtrvEx f;
  if (f.Init(args[0].c_str(), 0, nullptr) != 0) return 10;
  MakeFile(args[2]);
  return WaitForFile(args[3]) ? 0 : 11;
}

TEST_P(KvDbProcessTest, CreatingWhileOthersCreateOrUseTheFile) {
  const std::string fmt = std::to_string(GetParam());
  for (int round = 0; round < 4; ++round) {
    const std::string path = t_.root().path() + "/NEWDB" + std::to_string(round);
    const std::string go = path + ".go";
    auto a = testing::StartChild("clientdb_create", {path, fmt, go});
    auto b = testing::StartChild("clientdb_create", {path, fmt, go});
    MakeFile(go);
    std::multiset<int> results = {a->Wait(), b->Wait()};
    EXPECT_EQ(results, (std::multiset<int>{0, 59})) << round;
    CBtrvEx f;
    EXPECT_EQ(f.Init(path.c_str(), 0, nullptr), 0);
    EXPECT_EQ(f.GetFixedRecordLen(), 90);
  }

  // The database itself, open in another process: not replaced.
  ASSERT_EQ(t_.Store(testing::Client(5, 1, 5, 2020)), 0);
  const std::vector<uint8_t> before = testing::ReadFileBytes(t_.path());
  const std::string opened = t_.root().path() + "/opened", done = t_.root().path() + "/done";
  auto holder = testing::StartChild("clientdb_hold_open", {t_.path(), fmt, opened, done});
  ASSERT_TRUE(WaitForFile(opened));
  EXPECT_EQ(KVFlat_CreateDB(t_.path().c_str(), 1, GetParam(), 0), 25);
  EXPECT_EQ(testing::ReadFileBytes(t_.path()), before);
  MakeFile(done);
  EXPECT_EQ(holder->Wait(), 0);
  EXPECT_TRUE(t_.db().IsExist(5));
}

INSTANTIATE_TEST_SUITE_P(Engines, KvDbProcessTest,
                         ::testing::Values(recmgr::kFormatRecordManager, recmgr::kFormatEngine),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return testing::EngineName(p.param);
                         });

}  // namespace
}  // namespace kvw
