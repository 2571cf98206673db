// Whole families through the flat interface, each timed side by side with its
// floor, on data roots of 1 and of 1,000 families (three members each, four
// records a member: permanent data, variables, yearly data and carry-forward,
// 0.5 to 4 KB of keyword areas):
//   - OpenReadAll: KVFlat_GetFamHandle, KVFlat_GetRec of all twelve records,
//     KVFlat_ReleaseFamHandle without commit, against the floor of one
//     exclusive open and read of the whole family file and the expansion of
//     every packed section in it (descrambled, expanded, CRC checked).
//     Goal: within 2 times.
//   - ChangeCommit: KVFlat_SetRec of the three yearly records and
//     KVFlat_ReleaseFamHandle with commit, on a handle opened (untimed) with
//     its records read, against the floor of the write-through writes the
//     commit must make: for the family record and each changed record one
//     data write and one write of header and directory, through the same
//     platform calls, on one exclusive open. Goal: within 1.3 times.
// On the root of 1,000 families every iteration takes the next family. The
// lines after the table give each side's time per family on 1,000 families
// against that on one, and how much the flat side's multiple of its floor
// grows (goal: at most 1.2 times).
//
//   cmake --preset native && cmake --build --preset native --target family_bench &&
//   build/native/bench/family_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/container_floor.h"
#include "bench/side_by_side.h"
#include "clientdb/kvdb_rec.h"
#include "family/family_file.h"
#include "family/kv_file_format.h"
#include "family/section_map.h"
#include "foundation/record_pack.h"
#include "kvwflat/kvwflat.h"
#include "member/fam_mem.h"
#include "member/mem_rec.h"
#include "member/mem_rec_perm.h"
#include "platform/env.h"
#include "platform/path.h"
#include "testing/implode_corpus.h"

namespace {

using kvw::bench::OpenLikeTheContainer;
namespace kf = kvw::kvfile;
using kvw::platform::Env;
using kvw::platform::File;
using kvw::platform::JoinPath;

constexpr int kYear = 2020;
constexpr int kMembers = 3;
// Record type and payload size of each member's records.
constexpr struct {
  int type;
  size_t size;
} kRecords[] = {{1, 1200}, {2, 500}, {22, 4000}, {23, 2000}};
constexpr int kChanged = 22;
// Where the changed value lies in the yearly record (inside its keyword area).
constexpr size_t kChangeAt = 100;
// How much the flat side's multiple of its floor may grow from 1 family to 1,000.
constexpr double kGrowthGoal = 1.2;

int32_t HeadOf(int family) { return 1000 + 10 * family; }

std::vector<uint8_t> Payload(int type, size_t size, const KvDbRec_t& client) {
  std::vector<uint8_t> area =
      kvw::testing::CorpusKeywords(size, static_cast<uint64_t>(client.clientId) * 64 + type);
  if (type == 1) {
    // The permanent record's fixed part as the member's client record gives
    // it (its role included: a commit would otherwise repair the roles and
    // write the permanent records again, once).
    uint8_t fixed[kvw::perm::kFixedSize];
    kvw::perm::BuildFromClientRecord(client, false, fixed);
    std::memcpy(area.data(), fixed, sizeof fixed);
  } else if (type == 22 || type == 23) {
    std::memset(area.data(), 0, 20);  // the record's head before its keyword area
  }
  return area;
}

// A data root holding `count` families.
class Root {
 public:
  explicit Root(int count) : count_(count) {
    if (!Env::Default()->CreateTempDir("kvwfamilybench", &dir_).ok()) std::abort();
    if (!Env::Default()->CreateDirs(JoinPath(JoinPath(dir_, "T1"), "2020")).ok()) std::abort();
    Use();
    for (int f = 0; f < count; ++f) MakeFamily(f);
  }
  ~Root() {
    KVFlat_Close();
    Env::Default()->RemoveTree(dir_);
  }
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  // Makes this root the library's.
  void Use() const {
    KVFlat_Close();
    FlatInit_t init{};
    init.rootPath = dir_.c_str();
    init.taxType = 1;
    init.taxYear = kYear;
    init.key = "family-bench-key";
    init.keyLen = 16;
    init.userId = "bnch";
    if (KVFlat_InitEx(&init) != 1) std::abort();
  }
  int count() const { return count_; }
  std::string PathOf(int family) const {
    char path[256];
    if (!CFamFile::BuildFamilyFilePath(path, sizeof path, HeadOf(family), kYear)) std::abort();
    return path;
  }

 private:
  static void MakeFamily(int family) {
    const int32_t head = HeadOf(family);
    CFamFile fam(head, kYear, 0, true);
    for (int i = 0; i < kMembers; ++i) {
      KvDbRec_t r{};
      r.clientId = head + i;
      r.fileId = head;
      r.sumRecSeqNum = static_cast<uint32_t>(family * kMembers + i + 1);
      r.yearInfo = static_cast<uint16_t>((i == 0 ? 1 : i == 1 ? 2 : 3) << 12);
      CKvDbRec client(&r);
      client.SetActive(true, kYear, true);
      auto* m = new CFamMemAllData(&fam, 0);
      m->Init(&client, kYear);
      for (const auto& rec : kRecords) {
        const std::vector<uint8_t> bytes = Payload(rec.type, rec.size, r);
        if (!m->GetRec(rec.type, 0)->Set(bytes.data(), static_cast<unsigned>(bytes.size()), true)) {
          std::abort();
        }
      }
      if (!fam.AddMemberAndTakeOwnership(m)) std::abort();
    }
    int err = 0;
    if (!fam.Commit(&err)) std::abort();
  }

  std::string dir_;
  int count_;
};

Root& RootOf(int count) {
  // Made once per run: a root of 1,000 families takes a while to write.
  static std::unique_ptr<Root> one;
  static std::unique_ptr<Root> many;
  std::unique_ptr<Root>& r = count == 1 ? one : many;
  if (!r) r = std::make_unique<Root>(count);
  r->Use();
  return *r;
}

struct Directory {
  std::vector<uint8_t> head;  // header and directory as they lie at offset 0
  std::vector<kf::DirEntry> entries;
};

Directory ParseHead(std::vector<uint8_t> head) {
  Directory d;
  kf::FileHeader h;
  std::memcpy(h.bytes.data(), head.data(), kf::kHeaderSize);
  const int count = h.Count();
  if (count <= 0 || head.size() < static_cast<size_t>(kf::DataStart(count))) std::abort();
  d.entries.resize(static_cast<size_t>(count));
  std::memcpy(d.entries.data(), head.data() + kf::kHeaderSize, kf::kEntrySize * count);
  head.resize(static_cast<size_t>(kf::DataStart(count)));
  d.head = std::move(head);
  return d;
}

// --- OpenReadAll -------------------------------------------------------------

// The floor: the whole file in one read, every packed section expanded once.
void ReadAndExpandAll(const std::string& path, std::vector<uint8_t>& file,
                      std::vector<uint8_t>& plain) {
  {
    auto f = OpenLikeTheContainer(path);
    uint64_t size = 0;
    if (!f->Size(&size).ok()) std::abort();
    file.resize(static_cast<size_t>(size));
    if (!f->ReadExactAt(0, file.data(), file.size()).ok()) std::abort();
  }
  const Directory d = ParseHead(file);
  for (const kf::DirEntry& e : d.entries) {
    // Section 4, the version stamp, is not a packed record.
    if (!e.Used() || e.Section() == 4) continue;
    unsigned got = 0;
    int code = 0;
    if (!UnpackRecBuff(file.data() + e.Offset(), static_cast<unsigned>(e.Length()), plain.data(),
                       static_cast<unsigned>(plain.size()), &got, &code) ||
        code != 0) {
      std::abort();
    }
  }
}

void FlatReadAll(int32_t head, std::vector<uint8_t>& buf) {
  CFamFile* h = KVFlat_GetFamHandle(head, 0, 0, nullptr);
  if (h == nullptr) std::abort();
  for (int i = 0; i < kMembers; ++i) {
    for (const auto& rec : kRecords) {
      unsigned length = 0;
      int err = 0;
      if (KVFlat_GetRec(h, head + i, rec.type, 0, buf.data(), static_cast<unsigned>(buf.size()),
                        &length, &err) != 1) {
        std::abort();
      }
    }
  }
  KVFlat_ReleaseFamHandle(h, 0, nullptr);
}

void BM_OpenReadAll(benchmark::State& state, int families) {
  const Root& root = RootOf(families);
  std::vector<uint8_t> buf(65536);
  std::vector<uint8_t> file;
  std::vector<uint8_t> plain(65536);
  int next = 0;
  int family = 0;
  kvw::bench::SideBySide(
      state, [&] { FlatReadAll(HeadOf(family), buf); },
      [&] { ReadAndExpandAll(root.PathOf(family), file, plain); },
      [&] {
        // Both sides have read the family: the next one.
        if (++next % 2 == 0) family = (family + 1) % root.count();
      });
}

// --- ChangeCommit ------------------------------------------------------------

// What the floor writes: the current bytes of the family record and the three
// yearly records, at their places, as the file holds them (read untimed).
struct CommitImage {
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> sections;
};

CommitImage ImageOf(const std::string& path) {
  auto f = OpenLikeTheContainer(path);
  std::vector<uint8_t> head(kf::DataStart(kf::kInitialEntries));
  if (!f->ReadExactAt(0, head.data(), head.size()).ok()) std::abort();
  const Directory d = ParseHead(std::move(head));
  CommitImage image;
  std::vector<int> wanted = {5};
  for (int member = 1; member <= kMembers; ++member) {
    wanted.push_back(g_pCSectionMap->GetSection(member, kChanged, 0));
  }
  for (int section : wanted) {
    const int at = kf::FindUsed(d.entries, section);
    if (at < 0) std::abort();
    const kf::DirEntry& e = d.entries[static_cast<size_t>(at)];
    std::vector<uint8_t> bytes(static_cast<size_t>(e.Length()));
    if (!f->ReadExactAt(static_cast<uint64_t>(e.Offset()), bytes.data(), bytes.size()).ok()) {
      std::abort();
    }
    image.sections.emplace_back(e.Offset(), std::move(bytes));
  }
  return image;
}

// The floor: one exclusive open, the read of header and directory, and per
// section its data and then header and directory, written through.
void WriteCommitFloor(const std::string& path, const CommitImage& image) {
  auto f = OpenLikeTheContainer(path);
  std::vector<uint8_t> head(kf::DataStart(kf::kInitialEntries));
  size_t got = 0;
  if (!f->PositionedRead(0, head.data(), head.size(), &got).ok() || got != head.size()) {
    std::abort();
  }
  for (const auto& [offset, bytes] : image.sections) {
    if (!f->PositionedWrite(static_cast<uint64_t>(offset), bytes.data(), bytes.size()).ok() ||
        !f->PositionedWrite(0, head.data(), head.size()).ok()) {
      std::abort();
    }
  }
}

// An open handle with every member's yearly record read, ready to be changed.
struct OpenFamily {
  CFamFile* handle = nullptr;
  int32_t head = 0;
  std::vector<std::vector<uint8_t>> yearly;
};

OpenFamily OpenForChange(int32_t head) {
  OpenFamily o;
  o.head = head;
  o.handle = KVFlat_GetFamHandle(head, 0, 0, nullptr);
  if (o.handle == nullptr) std::abort();
  for (int i = 0; i < kMembers; ++i) {
    std::vector<uint8_t> buf(65536);
    unsigned length = 0;
    int err = 0;
    if (KVFlat_GetRec(o.handle, head + i, kChanged, 0, buf.data(),
                      static_cast<unsigned>(buf.size()), &length, &err) != 1) {
      std::abort();
    }
    buf.resize(length);
    o.yearly.push_back(std::move(buf));
  }
  return o;
}

void ChangeAndCommit(OpenFamily& o, unsigned round) {
  for (int i = 0; i < kMembers; ++i) {
    std::vector<uint8_t>& y = o.yearly[static_cast<size_t>(i)];
    // An amount's digits change; the record keeps its length.
    std::snprintf(reinterpret_cast<char*>(y.data() + kChangeAt), 6, "%05u", round % 100000);
    int err = 0;
    if (KVFlat_SetRec(o.handle, o.head + i, kChanged, 0, y.data(), static_cast<unsigned>(y.size()),
                      &err) != 1) {
      std::abort();
    }
  }
  int err = 0;
  if (KVFlat_ReleaseFamHandle(o.handle, 1, &err) != 1) std::abort();
  o.handle = nullptr;
}

void BM_ChangeCommit(benchmark::State& state, int families) {
  const Root& root = RootOf(families);
  int family = 0;
  int next = 0;
  unsigned round = 0;
  OpenFamily open = OpenForChange(HeadOf(family));
  CommitImage image = ImageOf(root.PathOf(family));
  kvw::bench::SideBySide(
      state, [&] { ChangeAndCommit(open, ++round); },
      [&] { WriteCommitFloor(root.PathOf(family), image); },
      [&] {
        // Untimed: after both sides the next family; after either a handle
        // ready for the flat side and the floor's image of the file as it
        // now is.
        if (++next % 2 == 0) {
          family = (family + 1) % root.count();
          if (open.handle != nullptr) KVFlat_ReleaseFamHandle(open.handle, 0, nullptr);
          open.handle = nullptr;
        }
        if (open.handle == nullptr) open = OpenForChange(HeadOf(family));
        image = ImageOf(root.PathOf(family));
      });
  if (open.handle != nullptr) KVFlat_ReleaseFamHandle(open.handle, 0, nullptr);
}

// The closing table and, after it, each operation on 1,000 families against
// the same on one: the flat side's time, the floor's, and the flat side's
// multiple of its floor (goal: the multiple grows by at most kGrowthGoal;
// both sides meet colder caches on the larger root).
class FamilyReporter : public kvw::bench::SideBySideReporter {
 public:
  FamilyReporter() : SideBySideReporter("flat us", "floor us") {}
  void Finalize() override {
    SideBySideReporter::Finalize();
    std::printf("\n%-28s %10s %10s %8s %7s\n", "1,000 families against 1", "flat", "floor",
                "x", "goal");
    for (const char* op : {"OpenReadAll", "ChangeCommit"}) {
      const std::string one = std::string(op) + "/1";
      const std::string many = std::string(op) + "/1000";
      const double flat1 = MedianOurs(one), flatN = MedianOurs(many);
      const double floor1 = MedianPeer(one), floorN = MedianPeer(many);
      if (flat1 <= 0 || flatN <= 0 || floor1 <= 0 || floorN <= 0) continue;
      const double growth = (flatN / floorN) / (flat1 / floor1);
      std::printf("%-28s %10.2f %10.2f %8.2f %7.2f%s\n", op, flatN / flat1, floorN / floor1,
                  growth, kGrowthGoal, growth > kGrowthGoal ? "  below goal" : "");
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  FamilyReporter reporter;
  for (int families : {1, 1000}) {
    const std::string n = std::to_string(families);
    benchmark::RegisterBenchmark(("OpenReadAll/" + n).c_str(), BM_OpenReadAll, families)
        ->UseManualTime()
        ->Repetitions(5)
        ->MinTime(0.3);
    reporter.AddRow("OpenReadAll/" + n, {0, 2.0, {}});
    // A commit's write-through writes vary with the disk's load: more of them
    // per repetition.
    benchmark::RegisterBenchmark(("ChangeCommit/" + n).c_str(), BM_ChangeCommit, families)
        ->UseManualTime()
        ->Repetitions(5)
        ->MinTime(1.0);
    reporter.AddRow("ChangeCommit/" + n, {0, 1.3, {}});
  }
  return kvw::bench::RunSideBySide(argc, argv, reporter);
}
