// Test support for families and family files: client records, a data root in
// a temporary folder set as the process context (with the retry waits on a
// fake clock), a stand-in for the client database and the family file
// manager, and raw views of stored family records.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clientdb/kvdb_rec.h"
#include "family/fam.h"
#include "family/family_file.h"
#include "family/family_record.h"
#include "family/family_sources.h"
#include "family/kv_file.h"
#include "family/kv_file_dir.h"
#include "foundation/context.h"
#include "foundation/record_pack.h"
#include "member/fam_mem.h"
#include "platform/env.h"
#include "platform/fault_env.h"
#include "platform/path.h"
#include "testing/file_util.h"
#include "testing/temp_dir.h"

namespace kvw::testing {

// A client record of family `fileId`, active in `year` (and later) unless inactive.
inline KvDbRec_t Client(int32_t id, unsigned type, int32_t fileId, int year, bool active = true) {
  KvDbRec_t r{};
  r.clientId = id;
  std::memcpy(r.acct, "AC01", 4);
  std::string surname = "Name" + std::to_string(id);
  std::memcpy(r.name.person.surname, surname.data(), std::min<size_t>(surname.size(), 10));
  std::memcpy(r.name.person.givenName, "Luc", 3);
  r.fileId = fileId;
  r.sin = 100000000 + id;
  r.keyDate = 19700101;
  r.sumRecSeqNum = static_cast<uint32_t>(id);
  r.createTime = 1500000000 + id;
  r.aux16 = 1;
  r.yearInfo = static_cast<uint16_t>(type << 12);
  CKvDbRec rec(&r);
  rec.SetActive(active, year, true);
  return *rec.GetKvDbRec();
}

// A member of the family file made from a client record (not yet added).
inline std::unique_ptr<CFamMemAllData> NewMember(CFamFile* family, const KvDbRec_t& rec,
                                                 int number = 0) {
  auto m = std::make_unique<CFamMemAllData>(family, number);
  CKvDbRec client(&rec);
  m->Init(&client, family->GetTaxYear());
  m->SetMemberNumber(number);
  return m;
}

// Distinct content for a member record.
inline std::vector<uint8_t> RecordBytes(size_t n, unsigned seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 7 + seed * 13 + i / 5) & 0xFF);
  // The first four bytes of most records are the library's own, and a yearly
  // record's bytes 14..17 are handed out from the summary record.
  for (size_t i : {0, 1, 2, 3, 14, 15, 16, 17}) {
    if (i < n) v[i] = 0;
  }
  return v;
}

// The bytes of a member's record as the family file holds them (empty when none).
inline std::vector<uint8_t> RecordOf(CFamFile& family, int32_t clientId, int type, int plan = 0) {
  std::vector<uint8_t> buf(70000);
  unsigned length = 0;
  if (!family.GetClientRec(clientId, type, plan, buf.data(), static_cast<unsigned>(buf.size()),
                           &length)) {
    return {};
  }
  buf.resize(length);
  return buf;
}

// The plain family record of a family (empty on failure).
inline std::vector<uint8_t> FamilyRecord(CFam& family) {
  std::vector<uint8_t> buf(family.GetSerializeLength());
  unsigned length = 0;
  if (!family.Serialize(buf.data(), static_cast<unsigned>(buf.size()), &length, nullptr)) return {};
  buf.resize(length);
  return buf;
}

// Stores a plain family record as the family file's section 5, packed as a
// commit packs it, without touching anything else in the file.
inline bool StoreFamilyRecord(const std::string& path, int year, const std::vector<uint8_t>& plain) {
  std::vector<uint8_t> packed(MaxPackedLen(plain.size()));
  unsigned length = 0;
  int code = 0;
  if (!PackRecBuff(plain.data(), packed.data(), static_cast<unsigned>(packed.size()), &length, true,
                   &code)) {
    return false;
  }
  CKVFile file;
  return file.Init(path.c_str(), year, false, false) && file.WriteSection(5, packed.data(), length);
}

// A data root in a temporary folder, set as the process context for one tax
// type and year, with year folders, the retry waits on a fake clock and the
// family file directory initialised as the family file manager does it.
class FamilyRoot {
 public:
  explicit FamilyRoot(int taxType = 1, int year = 2020) : scoped_(&env_) {
    ResetContextForTesting();
    ForgetRememberedYearRangeForTesting();
    SetFamilySource(nullptr);
    Context& c = Ctx();
    std::snprintf(c.dataRoot, sizeof c.dataRoot, "%s", dir_.path().c_str());
    Use(taxType, year);
  }
  ~FamilyRoot() {
    SetFamilySource(nullptr);
    ForgetRememberedYearRangeForTesting();
    ResetContextForTesting();
  }
  FamilyRoot(const FamilyRoot&) = delete;
  FamilyRoot& operator=(const FamilyRoot&) = delete;

  // Switches the context to another tax type and year (with its year folders).
  void Use(int taxType, int year) {
    Ctx().taxType = taxType;
    Ctx().taxYear = year;
    for (int y = year - 2; y <= year + 1; ++y) {
      platform::Env::Default()->CreateDirs(platform::DirName(PathOf(1, y)));
    }
    g_pCKVFileDir->Init(dir_.path().c_str(), taxType);
  }

  std::string PathOf(int32_t fileNumber, int year) const {
    std::string path;
    KvFamilyFilePath(dir_.path().c_str(), Ctx().taxType, year, fileNumber, &path);
    return path;
  }
  const std::string& path() const { return dir_.path(); }
  platform::FaultEnv& env() { return env_; }

 private:
  platform::FaultEnv env_;
  platform::ScopedEnv scoped_;
  TempDir dir_;
};

// Stands in for the client database and the family file manager: hands out
// copies of the families it was given.
class FakeFamilySource : public FamilySource {
 public:
  FakeFamilySource() { previous_ = SetFamilySource(this); }
  ~FakeFamilySource() override { SetFamilySource(previous_); }

  bool database = false;
  std::unique_ptr<CFam> databaseFamily;
  int databaseStatus = 0;
  std::unique_ptr<CFam> managerFamily;
  int32_t clientFile = 0;
  int databaseCalls = 0;
  int managerCalls = 0;

  bool HasClientDatabase() override { return database; }
  CFam* orphanFamilyFromDatabase(int32_t, int, int* status) override {
    ++databaseCalls;
    *status = databaseStatus;
    return databaseFamily ? new CFam(databaseFamily.get()) : nullptr;
  }
  bool ClientFileNumber(int32_t, int32_t* fileNumber) override {
    *fileNumber = clientFile;
    return clientFile != 0;
  }
  int managerStatus = 0;
  CFam* orphanFamilyForNewFile(int32_t, int, int* status) override {
    ++managerCalls;
    *status = managerStatus;
    return managerFamily ? new CFam(managerFamily.get()) : nullptr;
  }

 private:
  FamilySource* previous_ = nullptr;
};

// A plain family of client records (as the client database builds them).
inline std::unique_ptr<CFam> PlainFamily(const std::vector<KvDbRec_t>& clients, int year) {
  auto fam = std::make_unique<CFam>();
  fam->SetTaxYear(year);
  int number = 1;
  for (const KvDbRec_t& r : clients) {
    CKvDbRec rec(&r);
    auto* m = new CFamMem(&rec, year);
    m->SetMemberNumber(number++);
    if (!fam->AddMemberAndTakeOwnership(m)) delete m;
  }
  return fam;
}

// Collects the message callback's calls; answers with `answer` (which may change
// per call).
struct MessageLog {
  struct Call {
    int category;
    int code;
    std::string text;
  };
  std::vector<Call> calls;
  std::function<int(const Call&)> answer = [](const Call&) { return 0; };
};
inline MessageLog*& CurrentMessageLog() {
  static MessageLog* log = nullptr;
  return log;
}

class ScopedMessageLog {
 public:
  ScopedMessageLog() {
    CurrentMessageLog() = &log_;
    Ctx().messageCallback = &Callback;
  }
  ~ScopedMessageLog() {
    Ctx().messageCallback = nullptr;
    CurrentMessageLog() = nullptr;
  }
  MessageLog& log() { return log_; }

 private:
  static int Callback(int category, int code, const char* text) {
    MessageLog* log = CurrentMessageLog();
    if (log == nullptr) return 0;
    log->calls.push_back({category, code, text != nullptr ? text : ""});
    return log->answer(log->calls.back());
  }
  MessageLog log_;
};

}  // namespace kvw::testing
