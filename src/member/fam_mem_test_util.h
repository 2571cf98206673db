// Test support for family members: a small family file over a real container
// in a temporary data root, standing in for the family file, and builders of
// client records.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clientdb/kvdb_rec.h"
#include "family/kv_file.h"
#include "member/fam_mem.h"
#include "member/mem_rec.h"
#include "member/mem_rec_perm.h"
#include "member/member_file.h"

namespace kvw::testing {

class TestFamilyFile : public MemberFile {
 public:
  TestFamilyFile(const std::string& path, int year) : path_(path), year_(year) {
    file_.Init(path.c_str(), year, true, false);
  }

  CKVFile& file() { return file_; }
  const std::string& path() const { return path_; }

  int32_t file_number_ = 500;
  int32_t head_ = 0;
  int32_t spouse_ = 0;
  bool read_security_failed_ = false;
  int writes_ = 0;
  int removal_calls_ = 0;
  // Faults injected through this interface: the next n calls of that kind
  // fail as they do while another user holds the file.
  int failing_reads_ = 0;
  int failing_writes_ = 0;
  int failing_removals_ = 0;

  // ----- MemberFile
  CFamFile* FileAsFamFile() override { return nullptr; }
  int32_t FileNumber() override { return file_number_; }
  int FileTaxYear() override { return year_; }
  bool FileReadSecurityFailed() override { return read_security_failed_; }
  bool FileReadSection(int section, void* buffer, unsigned capacity, unsigned* length,
                       int* error) override {
    *length = 0;
    *error = 0;
    if (failing_reads_ > 0) {
      --failing_reads_;
      *error = FILE_ERR_OPEN;
      return false;
    }
    if (file_.ReadSection(section, buffer, capacity, length)) return true;
    *error = file_.GetErrorCode();
    return false;
  }
  bool FileWriteSection(int section, const void* data, unsigned length, int* error) override {
    *error = 99;
    ++writes_;
    if (failing_writes_ > 0) {
      --failing_writes_;
      *error = FILE_ERR_OPEN;
      return false;
    }
    if (file_.WriteSection(section, data, length)) return true;
    *error = file_.GetErrorCode();
    return false;
  }
  bool FileAppendToSection(int section, const void* data, unsigned length, int* error) override {
    if (file_.AppendToSection(section, data, length)) return true;
    *error = file_.GetErrorCode();
    return false;
  }
  bool FileRemoveSections(int* sections, unsigned count) override {
    ++removal_calls_;
    if (FailRemoval()) return false;
    return file_.RemoveSections(sections, static_cast<int>(count));
  }
  bool FileRemoveSectionsInRange(int low, int high) override {
    ++removal_calls_;
    if (FailRemoval()) return false;
    return file_.RemoveSectionsInRange(low, high);
  }
  bool FileAccessSection(int section) override { return file_.AccessSection(section); }
  bool FileSectionsExist(const int* sections, char* flags, int count) override {
    return file_.SectionsExist(sections, flags, count);
  }
  bool FileFamilyHeadId(int32_t* id) override {
    *id = head_;
    return head_ != 0;
  }
  bool FileFamilySpouseId(int32_t* id) override {
    *id = spouse_;
    return spouse_ != 0;
  }

 private:
  bool FailRemoval() {
    if (failing_removals_ == 0) return false;
    --failing_removals_;
    return true;
  }

  std::string path_;
  int year_;
  CKVFile file_;
};

// A tax type 1 client record of one client of family 500.
inline KvDbRec_t Client(int32_t id, unsigned type, uint32_t seq = 0) {
  KvDbRec_t r{};
  r.clientId = id;
  std::memcpy(r.acct, "AC01", 4);
  std::memcpy(r.name.person.surname, "Roy", 3);
  std::memcpy(r.name.person.givenName, "Luc", 3);
  r.fileId = 500;
  r.sin = 111222333;
  r.keyDate = 19700101;
  r.sumRecSeqNum = seq != 0 ? seq : static_cast<uint32_t>(id);
  r.createTime = 1500000000;
  r.aux16 = 1;
  r.yearInfo = static_cast<uint16_t>(type << 12);
  return r;
}

// A record's bytes as Get hands them out (exact), empty when it cannot be read.
inline std::vector<uint8_t> Read(CMemRec* r) {
  std::vector<uint8_t> out(600000);
  unsigned got = 0;
  if (r == nullptr || !r->Get(out.data(), static_cast<unsigned>(out.size()), &got, true)) return {};
  out.resize(got);
  return out;
}

// The permanent record as its own read hands it out.
inline std::vector<uint8_t> ReadPerm(CMemRecPerm* p) {
  std::vector<uint8_t> out(70000);
  unsigned got = 0;
  if (p == nullptr || !p->Get(out.data(), static_cast<unsigned>(out.size()), &got)) return {};
  out.resize(got);
  return out;
}

// The bytes as storage keeps them: the first four zeroed.
inline std::vector<uint8_t> AsStored(std::vector<uint8_t> v) {
  std::fill(v.begin(), v.begin() + std::min<size_t>(4, v.size()), 0);
  return v;
}

// A member of the family file made from a client record.
inline std::unique_ptr<CFamMemAllData> Member(TestFamilyFile* family, int number,
                                              const KvDbRec_t& rec) {
  auto m = std::make_unique<CFamMemAllData>(family, number);
  CKvDbRec client(&rec);
  m->Init(&client, family->FileTaxYear());
  return m;
}

}  // namespace kvw::testing
