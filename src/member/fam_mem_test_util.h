// Test support for family members: a small family file over a real container
// in a temporary data root, standing in for the family file, and builders of
// client records.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clientdb/kvdb_rec.h"
#include "family/kv_file.h"
#include "member/fam_mem.h"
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

  // ----- MemberFile
  CFamFile* FileAsFamFile() override { return nullptr; }
  int32_t FileNumber() override { return file_number_; }
  int FileTaxYear() override { return year_; }
  bool FileReadSecurityFailed() override { return read_security_failed_; }
  bool FileReadSection(int section, void* buffer, unsigned capacity, unsigned* length,
                       int* error) override {
    *length = 0;
    *error = 0;
    if (file_.ReadSection(section, buffer, capacity, length)) return true;
    *error = file_.GetErrorCode();
    return false;
  }
  bool FileWriteSection(int section, const void* data, unsigned length, int* error) override {
    *error = 99;
    ++writes_;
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
    return file_.RemoveSections(sections, static_cast<int>(count));
  }
  bool FileRemoveSectionsInRange(int low, int high) override {
    ++removal_calls_;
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

// A member of the family file made from a client record.
inline std::unique_ptr<CFamMemAllData> Member(TestFamilyFile* family, int number,
                                              const KvDbRec_t& rec) {
  auto m = std::make_unique<CFamMemAllData>(family, number);
  CKvDbRec client(&rec);
  m->Init(&client, family->FileTaxYear());
  return m;
}

}  // namespace kvw::testing
