// The flat interface timed side by side with the work it wraps, on a family
// of three members with 2 KB yearly records:
//   - a flat open, read, set and commit (KVFlat_GetFamHandle, KVFlat_GetRec,
//     KVFlat_SetRec, KVFlat_ReleaseFamHandle) against the same steps on a
//     CFamFile (goal: within 1.2 times);
//   - KVAudit_RecordSysEvent against a bare exclusive, write-through open, an
//     append at the end and a close (goal: within 1.5 times);
//   - KVAudit_RecordEvent, 1,000 events into an empty audit section, against
//     the same section update done straight on the container: read, expand,
//     append, compress, write (goal: within 2 times).
//
//   cmake --preset native && cmake --build --preset native --target flat_bench &&
//   build/native/bench/flat_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/side_by_side.h"
#include "clientdb/kvdb_rec.h"
#include "family/family_file.h"
#include "family/kv_file.h"
#include "flatapi/audit_log.h"
#include "foundation/context.h"
#include "foundation/record_pack.h"
#include "kvwflat/kvwflat.h"
#include "member/fam_mem.h"
#include "member/mem_rec.h"
#include "platform/env.h"
#include "platform/path.h"

namespace {

using kvw::platform::Env;
using kvw::platform::JoinPath;

constexpr int kYear = 2020;
constexpr size_t kRecordSize = 2048;
constexpr int kAuditEvents = 1000;

std::vector<unsigned char> Bytes(size_t n, unsigned seed) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<unsigned char>((i * 7 + seed * 13 + i / 9) & 0x3F);
  return v;
}

// A data root with the families of heads 100 and 200 (three members each),
// the library initialised on it.
struct Root {
  std::string dir;
  Root() {
    if (!Env::Default()->CreateTempDir("kvwflatbench", &dir).ok()) std::abort();
    if (!Env::Default()->CreateDirs(JoinPath(JoinPath(dir, "T1"), "2020")).ok()) std::abort();
    FlatInit_t init{};
    init.rootPath = dir.c_str();
    init.taxType = 1;
    init.taxYear = kYear;
    init.key = "bench-key";
    init.keyLen = 9;
    init.userId = "bnch";
    init.auditEvents = 1;
    init.auditSysEvents = 1;
    if (KVFlat_InitEx(&init) != 1) std::abort();
    for (int32_t head : {100, 200}) MakeFamily(head);
  }
  ~Root() {
    KVFlat_Close();
    Env::Default()->RemoveTree(dir);
  }
  static void MakeFamily(int32_t head) {
    CFamFile fam(head, kYear, 0, true);
    for (int i = 0; i < 3; ++i) {
      KvDbRec_t r{};
      r.clientId = head + i;
      r.fileId = head;
      r.sumRecSeqNum = static_cast<uint32_t>(head + i);
      r.yearInfo = static_cast<uint16_t>((i == 0 ? 1 : 3) << 12);
      CKvDbRec client(&r);
      client.SetActive(true, kYear, true);
      auto* m = new CFamMemAllData(&fam, 0);
      m->Init(&client, kYear);
      std::vector<unsigned char> yearly = Bytes(kRecordSize, static_cast<unsigned>(i));
      m->GetRec(22, 0)->Set(yearly.data(), kRecordSize, true);
      if (!fam.AddMemberAndTakeOwnership(m)) std::abort();
    }
    int err = 0;
    if (!fam.Commit(&err)) std::abort();
  }
};

void BM_FlatRoundTrip(benchmark::State& state) {
  Root root;
  std::vector<unsigned char> buf(kRecordSize + 100);
  unsigned round = 0;
  kvw::bench::SideBySide(
      state,
      [&] {
        CFamFile* h = KVFlat_GetFamHandle(100, 0, 0, nullptr);
        unsigned length = 0;
        int err = 0;
        if (h == nullptr || KVFlat_GetRec(h, 100, 22, 0, buf.data(),
                                          static_cast<unsigned>(buf.size()), &length, &err) != 1) {
          std::abort();
        }
        buf[length - 1] = static_cast<unsigned char>(++round);
        if (KVFlat_SetRec(h, 100, 22, 0, buf.data(), length, &err) != 1 ||
            KVFlat_ReleaseFamHandle(h, 1, &err) != 1) {
          std::abort();
        }
      },
      [&] {
        auto fam = std::make_unique<CFamFile>(200, kYear, 0, false);
        unsigned length = 0;
        int err = 0;
        if (!fam->InitializeFromFile(false) ||
            !fam->GetClientRec(200, 22, 0, buf.data(), static_cast<unsigned>(buf.size()),
                               &length)) {
          std::abort();
        }
        buf[length - 1] = static_cast<unsigned char>(++round);
        auto* member = static_cast<CFamMemAllData*>(fam->GetMemberById(200));
        if (!member->GetRec(22, 0)->Set(buf.data(), length, true) || !fam->Commit(&err)) {
          std::abort();
        }
      });
}

void BM_RecordSysEvent(benchmark::State& state) {
  Root root;
  const std::string peerPath = JoinPath(JoinPath(root.dir, "T1"), "PEERAUDIT");
  int value = 0;
  kvw::bench::SideBySide(
      state, [&] { KVAudit_RecordSysEvent(7, ++value, 0, 0, ""); },
      [&] {
        kvw::platform::OpenOptions o;
        o.share = kvw::platform::Share::kExclusive;
        o.disposition = kvw::platform::Disposition::kOpenAlways;
        o.write_through = true;
        std::unique_ptr<kvw::platform::File> f;
        if (!Env::Default()->OpenFile(peerPath, o, &f).ok()) std::abort();
        uint64_t size = 0;
        if (!f->Size(&size).ok()) std::abort();
        kvw::audit::AuditEvent_t rec = kvw::audit::MakeEvent(7, 0, ++value, 0, 0, "");
        if (!f->WriteAt(size, &rec, kvw::audit::kSysEventSize).ok()) std::abort();
      });
}

// The peer's event: the audit section of the file at path, read, expanded,
// extended, compressed and written by the container alone.
void AppendStraight(CKVFile& file, std::vector<unsigned char>& stream,
                    std::vector<unsigned char>& plain, const kvw::audit::AuditEvent_t& rec) {
  unsigned got = 0;
  unsigned used = 0;
  if (file.ReadSection(14, stream.data(), static_cast<unsigned>(stream.size()), &got) && got > 0) {
    int code = 0;
    DecompBuff(stream.data(), got, plain.data(), static_cast<unsigned>(plain.size()), &used, &code);
  } else {
    kvw::audit::AuditEvent_t header = kvw::audit::MakeHeader(0);
    std::memcpy(plain.data(), &header, sizeof header);
    used = sizeof header;
  }
  std::memcpy(plain.data() + used, &rec, sizeof rec);
  used += sizeof rec;
  unsigned packed = 0;
  CompBuff(plain.data(), used, stream.data(), static_cast<unsigned>(stream.size()), &packed);
  if (!file.WriteSection(14, stream.data(), packed)) std::abort();
}

void BM_RecordEvent1000(benchmark::State& state) {
  Root root;
  char path[256];
  if (!CFamFile::BuildFamilyFilePath(path, sizeof path, 200, kYear)) std::abort();
  CKVFile peer;
  if (!peer.Init(path, kYear, false, false)) std::abort();
  std::vector<unsigned char> stream(kvw::MaxCompressedLen(kvw::audit::kSectionLimit));
  std::vector<unsigned char> plain(kvw::audit::kSectionLimit);
  CFamFile* own = KVFlat_GetFamHandle(100, 0, 0, nullptr);
  kvw::bench::SideBySide(
      state,
      [&] {
        for (int i = 0; i < kAuditEvents; ++i) KVAudit_RecordEvent(5, 100, i, 2, 3, "bench");
      },
      [&] {
        // The same records as the flat side's: the same values, time and text.
        const int32_t now = static_cast<int32_t>(Env::Default()->NowUnix());
        for (int i = 0; i < kAuditEvents; ++i) {
          AppendStraight(peer, stream, plain, kvw::audit::MakeEvent(5, now, i, 2, 3, "bench"));
        }
      },
      [&] {
        // Both sections start empty again.
        int sections[] = {14};
        own->GetKVFile()->RemoveSections(sections, 1);
        peer.RemoveSections(sections, 1);
      });
  KVFlat_ReleaseFamHandle(own, 0, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  kvw::bench::SideBySideReporter reporter("flat us", "peer us");
  benchmark::RegisterBenchmark("FlatOpenReadSetCommit", BM_FlatRoundTrip)
      ->UseManualTime()
      ->Repetitions(5)
      ->MinTime(0.3);
  reporter.AddRow("FlatOpenReadSetCommit", {0, 1.2, {}});
  benchmark::RegisterBenchmark("RecordSysEvent", BM_RecordSysEvent)
      ->UseManualTime()
      ->Repetitions(5)
      ->MinTime(0.3);
  reporter.AddRow("RecordSysEvent", {0, 1.5, {}});
  benchmark::RegisterBenchmark("RecordEvent1000", BM_RecordEvent1000)
      ->UseManualTime()
      ->Repetitions(5)
      ->Iterations(1);
  reporter.AddRow("RecordEvent1000", {0, 2.0, {}});
  return kvw::bench::RunSideBySide(argc, argv, reporter);
}
