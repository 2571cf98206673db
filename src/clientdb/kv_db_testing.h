// Test support for the client database: a data root set as the process
// context (family_testing.h's FamilyRoot) with a client master database made by
// KVFlat_CreateDB on one of the two record managers, opened through CBtrvEx,
// bound to a CKvDb installed as g_pCKvDb, and a summary file manager as the
// flat API's initialisation will set them up.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "clientdb/kv_db.h"
#include "clientdb/kvdb_rec.h"
#include "dbsetup/create_db.h"
#include "family/family_testing.h"
#include "recmgr/cbtrv.h"
#include "recmgr/record_manager.h"
#include "recmgr/service_function.h"
#include "summary/sum_file.h"
#include "testing/recmgr_double/recmgr_double.h"

namespace kvw::testing {

inline const char* EngineName(int format) {
  return format == recmgr::kFormatEngine ? "OwnEngine" : "RecordManager";
}

// The database file of a data root and tax type: "<root>/T<n>/KV<n>DB".
inline std::string MasterDbPath(const std::string& root, int taxType) {
  const std::string t = std::to_string(taxType == 4 ? 5013 : taxType);
  return platform::JoinPath(platform::JoinPath(root, "T" + t), "KV" + t + "DB");
}

// Opens the database file and binds a CKvDb to it.
class OpenDb {
 public:
  OpenDb(const std::string& path, int mode) {
    status_ = file_.Init(path.c_str(), 0, nullptr);
    if (status_ == 0) db_.Init(&file_, mode);
  }
  int status() const { return status_; }
  CKvDb& db() { return db_; }
  CBtrvEx& file() { return file_; }

 private:
  CBtrvEx file_;
  CKvDb db_;
  int status_ = -1;
};

class ClientDbRoot {
 public:
  ClientDbRoot(int format, int taxType = 1, int year = 2020) : root_(taxType, year) {
    recmgr::ResetCallLayerForTesting();
    UseRecordManagerDouble();
    path_ = MasterDbPath(root_.path(), taxType);
    created_ = KVFlat_CreateDB(path_.c_str(), 1, format, 0);
    open_ = std::make_unique<OpenDb>(path_, taxType);
    SetClientDatabase(&open_->db());
    sums_.Init(root_.path().c_str(), taxType, year);
    g_pCSumFileMgr = &sums_;
  }
  ~ClientDbRoot() {
    g_pCSumFileMgr = nullptr;
    SetClientDatabase(nullptr);
    open_.reset();
    ::ResetBtrv();
    recmgr::SetRecordManagerLibrary(nullptr);
    recmgr::ResetCallLayerForTesting();
  }
  ClientDbRoot(const ClientDbRoot&) = delete;
  ClientDbRoot& operator=(const ClientDbRoot&) = delete;

  bool ok() const { return created_ == 0 && open_->status() == 0; }
  CKvDb& db() { return open_->db(); }
  CBtrvEx& file() { return open_->file(); }
  FamilyRoot& root() { return root_; }
  const std::string& path() const { return path_; }
  CSumFileMgr& sums() { return sums_; }

  // Stores a client record as given; the record manager's status.
  int Store(const KvDbRec_t& r) {
    CKvDbRec rec(&r);
    int status = 0;
    db().Commit(&rec, true, &status);
    return status;
  }
  KvDbRec_t Read(int32_t id) {
    KvDbRec_t r{};
    int status = 0;
    db().GetKvDbRec(id, &r, &status);
    return r;
  }

 private:
  FamilyRoot root_;
  std::string path_;
  int created_ = -1;
  std::unique_ptr<OpenDb> open_;
  CSumFileMgr sums_;
};

}  // namespace kvw::testing
