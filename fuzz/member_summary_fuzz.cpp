// Feeds arbitrary bytes to a member as its permanent and yearly records and as
// its member header, and runs everything that copies from records into the
// summary and client records: every copy must stay inside its buffers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "clientdb/kvdb_rec.h"
#include "foundation/context.h"
#include "member/fam_mem.h"
#include "member/mem_rec.h"
#include "member/mem_rec_perm.h"

namespace {

// A family file without sections: reads find nothing, writes fail.
class NoSections final : public kvw::MemberFile {
 public:
  CFamFile* FileAsFamFile() override { return nullptr; }
  int32_t FileNumber() override { return 500; }
  int FileTaxYear() override { return 2024; }
  bool FileReadSecurityFailed() override { return false; }
  bool FileReadSection(int, void*, unsigned, unsigned* length, int* error) override {
    *length = 0;
    *error = 0x500008;
    return false;
  }
  bool FileWriteSection(int, const void*, unsigned, int* error) override {
    *error = 99;
    return false;
  }
  bool FileAppendToSection(int, const void*, unsigned, int* error) override {
    *error = 99;
    return false;
  }
  bool FileRemoveSections(int*, unsigned) override { return true; }
  bool FileRemoveSectionsInRange(int, int) override { return true; }
  bool FileAccessSection(int) override { return false; }
  bool FileSectionsExist(const int*, char* flags, int count) override {
    std::memset(flags, 0, static_cast<size_t>(count));
    return true;
  }
  bool FileFamilyHeadId(int32_t* id) override {
    *id = 500;
    return true;
  }
  bool FileFamilySpouseId(int32_t* id) override {
    *id = 0;
    return false;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  kvw::Ctx().taxType = 1 + data[0] % 4;
  kvw::Ctx().taxYear = 2024;
  const size_t split = std::min<size_t>(size - 3, data[1] | (data[2] << 8));
  const std::vector<uint8_t> perm(data + 3, data + 3 + split);
  const std::vector<uint8_t> yearly(data + 3 + split, data + size);

  NoSections family;
  CFamMemAllData member(&family, 1);
  KvDbRec_t rec{};
  rec.clientId = 501;
  rec.fileId = 500;
  rec.sumRecSeqNum = 7;
  CKvDbRec client(&rec);
  member.Init(&client, 2024);
  if (CMemRecPerm* p = member.GetPermRec()) {
    if (!perm.empty()) p->Set(perm.data(), static_cast<unsigned>(perm.size()), true);
  }
  if (!yearly.empty()) {
    member.GetRec(22, 0)->Set(yearly.data(), static_cast<unsigned>(yearly.size()), true);
    member.GetRec(30, 0)->Set(yearly.data(), static_cast<unsigned>(yearly.size()), true);
    member.GetRec(23, 0)->Set(yearly.data(), static_cast<unsigned>(yearly.size()), true);
  }
  member.UpdateSumRec();
  member.UpdateKvDbRec();
  member.ChangeMemberType(1 + data[0] % 4);
  int code = 0;
  int year = 0;
  member.In_Re_Activate(0, &code, &year);

  // The same bytes as a member header.
  std::vector<uint8_t> header(data, data + size);
  CFamMemAllData loaded(&family, 0);
  unsigned used = 0;
  if (loaded.Load(header.data(), static_cast<unsigned>(header.size()), &used)) {
    uint8_t out[444];
    unsigned len = 0;
    loaded.Serialize(out, sizeof out, &len);
    char name[61];
    loaded.GetName(name, sizeof name);
  }
  kvw::ResetContextForTesting();
  return 0;
}
