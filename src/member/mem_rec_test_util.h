// Test support for member records: an owner over a real family file container
// in a temporary data root, standing in for the member and its family file, and
// small builders of record bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clientdb/kvdb_rec.h"
#include "family/kv_file.h"
#include "foundation/context.h"
#include "member/keyword_area.h"
#include "member/mem_rec_owner.h"
#include "testing/temp_dir.h"

namespace kvw::testing {

class TestOwner : public MemRecOwner {
 public:
  struct Notification {
    bool set;  // false: get-notification
    int record_id;
    int plan_id;
    unsigned length;
  };

  explicit TestOwner(const std::string& path, int member = 1) : member_(member), path_(path) {
    file_.Init(path.c_str(), 2024, true, false);
  }

  CKVFile& file() { return file_; }
  const std::string& path() const { return path_; }

  // ----- knobs
  int member_ = 1;
  int32_t file_number_ = 100;
  int tax_year_ = 2024;
  bool read_security_failed_ = false;
  bool has_client_ = false;
  KvDbRec_t client_{};
  int32_t client_number_ = 0;
  unsigned client_type_ = 1;
  char acct_[4] = {'A', 'C', 'C', 'T'};
  int32_t head_ = 0;    // 0: no head
  int32_t spouse_ = 0;  // 0: no spouse
  std::vector<Notification> notifications_;
  std::vector<unsigned> changed_types_;
  bool no_file_ = false;  // sections unreachable, as without a family file

  // ----- MemRecOwner
  CFamMemAllData* OwnerFamMem() override { return nullptr; }
  int OwnerMemberNumber() override { return member_; }
  int32_t OwnerFileNumber() override { return file_number_; }
  int OwnerFamilyTaxYear() override { return tax_year_; }
  bool OwnerReadSection(int section, void* buffer, unsigned capacity, unsigned* length,
                        int* error) override {
    *length = 0;
    *error = 0;
    if (no_file_) return false;
    if (file_.ReadSection(section, buffer, capacity, length)) return true;
    *error = file_.GetErrorCode();
    return false;
  }
  bool OwnerWriteSection(int section, const void* data, unsigned length, int* error) override {
    *error = 99;
    if (no_file_) return false;
    if (file_.WriteSection(section, data, length)) return true;
    *error = file_.GetErrorCode();
    return false;
  }
  bool OwnerRemoveSections(int* sections, unsigned count, int*) override {
    if (no_file_) return false;
    return file_.RemoveSections(sections, static_cast<int>(count));
  }
  bool OwnerReadSecurityFailed() override { return read_security_failed_; }
  void OwnerGetNotification(int recordId, int planId, void*, unsigned length) override {
    notifications_.push_back({false, recordId, planId, length});
  }
  void OwnerSetNotification(int recordId, int planId, const void*, unsigned length) override {
    notifications_.push_back({true, recordId, planId, length});
  }
  const KvDbRec_t* OwnerClientRecord() override { return has_client_ ? &client_ : nullptr; }
  int32_t OwnerClientNumber() override { return client_number_; }
  unsigned OwnerClientType() override { return client_type_; }
  void OwnerAcct(char acct[4]) override { std::memcpy(acct, acct_, 4); }
  bool OwnerFamilyHeadId(int32_t* id) override {
    *id = head_;
    return head_ != 0;
  }
  bool OwnerFamilySpouseId(int32_t* id) override {
    *id = spouse_;
    return spouse_ != 0;
  }
  bool OwnerChangeMemberType(unsigned type) override {
    changed_types_.push_back(type);
    return true;
  }

 private:
  std::string path_;
  CKVFile file_;
};

// Records what reaches the message callback while installed; answers with the
// queued answers first, then with `otherwise`.
class MessageRecorder {
 public:
  struct Message {
    int category;
    int code;
    std::string text;
  };

  MessageRecorder() {
    Current() = this;
    KVFlat_SetCallBack(2, 0, reinterpret_cast<void*>(&Callback));
  }
  ~MessageRecorder() {
    KVFlat_SetCallBack(2, 0, nullptr);
    Current() = nullptr;
  }
  MessageRecorder(const MessageRecorder&) = delete;
  MessageRecorder& operator=(const MessageRecorder&) = delete;

  std::vector<Message> messages;
  std::vector<int> answers;
  int otherwise = 0;

 private:
  static MessageRecorder*& Current() {
    static MessageRecorder* current = nullptr;
    return current;
  }
  static int Callback(int category, int code, const char* text) {
    MessageRecorder* r = Current();
    r->messages.push_back({category, code, text});
    if (r->answers.empty()) return r->otherwise;
    const int answer = r->answers.front();
    r->answers.erase(r->answers.begin());
    return answer;
  }
};

// A container file in a fresh temporary folder with one owner over it.
struct OwnerFixture {
  TempDir dir;
  TestOwner owner{dir.Sub("100.P24")};
};

// Bytes of a record with a fixed part of `fixed` bytes (filled with fill)
// followed by keyword entries.
inline std::vector<uint8_t> KeywordRecord(
    size_t fixed, std::initializer_list<std::pair<int, std::string>> entries, uint8_t fill = 0) {
  std::vector<uint8_t> r(fixed, fill);
  for (const auto& [k, v] : entries) kwarea::AppendEntry(&r, static_cast<int16_t>(k), v);
  return r;
}

// Deterministic bytes that do not compress.
inline std::vector<uint8_t> NoiseBytes(size_t n, uint32_t seed = 12345) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  return v;
}

}  // namespace kvw::testing
