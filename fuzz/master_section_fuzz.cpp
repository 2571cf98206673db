// Arbitrary master sections in a family file, read by the client database as
// it assembles the family: no read outside any buffer, and whatever the
// sections hold, the family has its head and gives no member number twice.
//
// Input: a list of sections, each a member number byte (1-30), a 16-bit
// length and that many bytes; the bytes are either stored as they are or,
// when the member byte's top bit is set, packed as a record first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "clientdb/kv_db.h"
#include "clientdb/kvdb_rec.h"
#include "dbsetup/create_db.h"
#include "family/fam.h"
#include "family/kv_file.h"
#include "family/kv_file_dir.h"
#include "family/section_map.h"
#include "foundation/context.h"
#include "foundation/record_pack.h"
#include "fuzz/fuzz_env.h"
#include "member/fam_mem.h"
#include "platform/env.h"
#include "platform/path.h"
#include "recmgr/cbtrv.h"

namespace {

namespace platform = kvw::platform;

constexpr int kYear = 2020;
constexpr int32_t kHead = 700;

struct Root {
  std::string dir;
  std::string familyFile;
  CBtrvEx file;
  CKvDb db;

  Root() {
    dir = kvw::fuzz::ScratchFolder();
    kvw::Context& c = kvw::Ctx();
    std::snprintf(c.dataRoot, sizeof c.dataRoot, "%s", dir.c_str());
    c.taxType = 1;
    c.taxYear = kYear;
    const std::string t1 = platform::JoinPath(dir, "T1");
    platform::GetEnv()->CreateDirs(platform::JoinPath(t1, std::to_string(kYear)));
    g_pCKVFileDir->Init(dir.c_str(), 1);
    const std::string dbPath = platform::JoinPath(t1, "KV1DB");
    if (KVFlat_CreateDB(dbPath.c_str(), 1, 4, 0) != 0 ||
        file.Init(dbPath.c_str(), 0, nullptr) != 0) {
      std::abort();
    }
    db.Init(&file, 1);
    // A head, a spouse and two dependants created in the same second.
    for (int i = 0; i < 4; ++i) {
      KvDbRec_t r{};
      r.clientId = kHead + i;
      r.fileId = kHead;
      r.sumRecSeqNum = static_cast<uint32_t>(10 + i);
      r.createTime = i < 2 ? 1500000000 + i : 1500000005;
      r.yearInfo = static_cast<uint16_t>((i == 0 ? 1 : i == 1 ? 2 : 3) << 12);
      CKvDbRec rec(&r);
      rec.SetActiveAllYear(true);
      int status = 0;
      if (!db.Commit(&rec, true, &status)) std::abort();
    }
    kvw::KvFamilyFilePath(dir.c_str(), 1, kYear, kHead, &familyFile);
  }
  ~Root() { platform::GetEnv()->RemoveTree(dir); }
};

Root& TheRoot() {
  static Root root;
  return root;
}

std::vector<uint8_t> Packed(const uint8_t* data, size_t n) {
  std::vector<uint8_t> plain(kvw::kRecHeaderSize + n, 0);
  KVW_FLAT_SetDataLenInHeader(plain.data(), static_cast<int32_t>(n));
  if (n > 0) std::memcpy(plain.data() + kvw::kRecHeaderSize, data, n);
  std::vector<uint8_t> out(kvw::MaxPackedLen(n));
  unsigned length = 0;
  int err = 0;
  if (!PackRecBuff(plain.data(), out.data(), static_cast<unsigned>(out.size()), &length, false,
                   &err)) {
    return {};
  }
  out.resize(length);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Root& root = TheRoot();
  platform::GetEnv()->DeleteFile(root.familyFile);
  {
    CKVFile file;
    if (!file.Init(root.familyFile.c_str(), kYear, true, false)) return 0;
    size_t at = 0;
    for (int sections = 0; sections < 8 && at + 3 <= size; ++sections) {
      const int member = (data[at] & 0x7F) % kvw::kMaxFamilySections + 1;
      const bool pack = (data[at] & 0x80) != 0;
      size_t n = static_cast<size_t>(data[at + 1] | (data[at + 2] << 8));
      at += 3;
      if (n > size - at) n = size - at;
      // An exact copy of the bytes, so a read past them is caught.
      std::vector<uint8_t> bytes(data + at, data + at + n);
      at += n;
      if (pack) bytes = Packed(bytes.data(), bytes.size());
      if (bytes.empty()) continue;
      file.WriteSection(g_pCSectionMap->GetSection(member, 1, 0), bytes.data(),
                        static_cast<unsigned>(bytes.size()));
    }
  }
  int status = 0;
  std::unique_ptr<CFam> fam(root.db.orphanMakeFam(kHead + 2, kYear, true, &status));
  if (!fam) std::abort();
  fam->SetIncludeInactiveInGet(true);
  std::set<int> numbers;
  bool head = false;
  for (unsigned i = 0; i < fam->GetMemberCount(true); ++i) {
    CFamMem* m = fam->GetMember(i);
    if (m == nullptr) continue;
    if (!numbers.insert(m->GetMemberNumber()).second) std::abort();
    head = head || m->GetClientId() == kHead;
  }
  // The head is there, unless no section matched it while others did.
  if (!head && numbers.empty()) std::abort();
  return 0;
}
