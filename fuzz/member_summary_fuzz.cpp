// Feeds arbitrary bytes to a member as its permanent and yearly records and as
// its member header, and runs everything that copies from records into the
// summary and client records: every copy must stay inside its buffers. The
// permanent record either is set as it is or is packed into its section and
// then cut short and damaged: read back, it must be exactly what was packed
// or be refused, never a part of it taken as the record.
//
// Input: byte 0 bits 0-1 the tax type - 1, bit 2 the permanent record is
// stored (else set), bit 3 a byte of the stored section is flipped; bytes 1-2
// the permanent record's length; byte 3 how much of the packed section is
// kept (255: all); byte 4 the position of the flipped byte; then the
// permanent record, then the yearly record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "clientdb/kvdb_rec.h"
#include "family/section_map.h"
#include "foundation/context.h"
#include "member/fam_mem.h"
#include "member/mem_rec.h"
#include "member/mem_rec_perm.h"
#include "member/record_codec.h"
#include "summary/sum_rec.h"

namespace {

// A family file holding at most one section: reads of any other find
// nothing, writes fail.
class OneSection final : public kvw::MemberFile {
 public:
  int section = 0;
  std::vector<uint8_t> bytes;

  CFamFile* FileAsFamFile() override { return nullptr; }
  int32_t FileNumber() override { return 500; }
  int FileTaxYear() override { return 2024; }
  bool FileReadSecurityFailed() override { return false; }
  bool FileReadSection(int s, void* buffer, unsigned capacity, unsigned* length,
                       int* error) override {
    *length = 0;
    if (s != section || section == 0) {
      *error = 0x500008;
      return false;
    }
    *error = 0;
    *length = static_cast<unsigned>(std::min<size_t>(capacity, bytes.size()));
    std::memcpy(buffer, bytes.data(), *length);
    return true;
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
  bool FileAccessSection(int s) override { return s == section && section != 0; }
  bool FileSectionsExist(const int* sections, char* flags, int count) override {
    for (int i = 0; i < count; ++i) flags[i] = sections[i] == section && section != 0 ? 1 : 0;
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
  if (size < 5) return 0;
  const uint8_t flags = data[0];
  kvw::Ctx().taxType = 1 + flags % 4;
  kvw::Ctx().taxYear = 2024;
  const size_t split = std::min<size_t>(size - 5, data[1] | (data[2] << 8));
  const std::vector<uint8_t> perm(data + 5, data + 5 + split);
  const std::vector<uint8_t> yearly(data + 5 + split, data + size);

  OneSection family;
  CFamMemAllData member(&family, 1);
  KvDbRec_t rec{};
  rec.clientId = 501;
  rec.fileId = 500;
  rec.sumRecSeqNum = 7;
  rec.statusFlags = 0x0A01;
  CKvDbRec client(&rec);
  member.Init(&client, 2024);
  CMemRecPerm* p = member.GetPermRec();
  if ((flags & 4) != 0) {
    std::vector<uint8_t> plain(18, 0);
    kvw::codec::PutMemberHeader(plain.data(), 1, 0, static_cast<uint32_t>(perm.size()));
    plain.insert(plain.end(), perm.begin(), perm.end());
    int code = 0;
    if (kvw::codec::PackForSection(plain.data(), static_cast<unsigned>(plain.size()), &family.bytes,
                                   &code)) {
      const size_t whole = family.bytes.size();
      family.bytes.resize(data[3] == 255 ? whole : 18 + (whole - 18) * data[3] / 255);
      if ((flags & 8) != 0 && !family.bytes.empty()) {
        family.bytes[data[4] % family.bytes.size()] ^= 0x5A;
      }
      family.section = g_pCSectionMap->GetSection(1, 1, 0);
      // A record read as sound is the whole record that was packed.
      if (p != nullptr && p->Load() && !p->IsLoadFailed() &&
          (p->GetRecLen() != perm.size() ||
           (!perm.empty() && std::memcmp(p->Data(), perm.data(), perm.size()) != 0))) {
        std::abort();
      }
    }
  } else if (p != nullptr && !perm.empty()) {
    p->Set(perm.data(), static_cast<unsigned>(perm.size()), true);
  }
  if (!yearly.empty()) {
    member.GetRec(22, 0)->Set(yearly.data(), static_cast<unsigned>(yearly.size()), true);
    member.GetRec(30, 0)->Set(yearly.data(), static_cast<unsigned>(yearly.size()), true);
    member.GetRec(23, 0)->Set(yearly.data(), static_cast<unsigned>(yearly.size()), true);
  }
  // A refused rebuild leaves the summary record as it was.
  const SumRec_t before = *member.GetCSummaryRec()->GetSumRec();
  if (!member.UpdateSumRec() && member.SumRecBuildRefused() &&
      std::memcmp(&before, member.GetCSummaryRec()->GetSumRec(), sizeof before) != 0) {
    std::abort();
  }
  member.UpdateKvDbRec();
  member.ChangeMemberType(1 + flags % 4);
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
