// Demonstration on a data root of its own: creates the client master database
// in the library's own engine format, gives a head, a spouse and a dependant
// new client numbers and client records in it, builds their family file with
// their records (packed, compressed and scrambled), commits, shows the family
// file's sections, then starts itself again as a second process that
// assembles the family from the database and reads it from its file through
// the flat functions alone, printing its members, their records and the
// audit event it records.
//
//   kvwdemo <data root folder> [lowest client number] [tax year]
//   kvwdemo --reload <data root folder> <file number> <tax year>   (the second process)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clientdb/kv_db.h"
#include "clientdb/kvdb_rec.h"
#include "dbsetup/create_db.h"
#include "family/family_file.h"
#include "family/kv_file.h"
#include "family/kv_file_dir.h"
#include "family/kv_file_format.h"
#include "family/section_map.h"
#include "foundation/context.h"
#include "foundation/date_text.h"
#include "foundation/encrypt.h"
#include "foundation/gen_hash.h"
#include "kvwflat/kvwflat.h"
#include "member/fam_mem.h"
#include "member/mem_rec.h"
#include "member/mem_rec_perm.h"
#include "platform/env.h"
#include "platform/path.h"
#include "recmgr/cbtrv.h"
#include "summary/sum_file.h"

namespace {

namespace kf = kvw::kvfile;

constexpr int kYearlyRecord = 22;
constexpr int kVariablesRecord = 2;
const char* const kRoles[] = {"?", "head", "spouse", "dependant of the head",
                              "dependant of the spouse"};

// Both processes key the scrambler from the same text, as the application does
// from its own.
void KeyScrambler() {
  static Encrypt scrambler;
  static const char kText[] = "kvwdemo family key";
  unsigned char key[512];
  GenHash(reinterpret_cast<const unsigned char*>(kText), sizeof kText, key, sizeof key);
  scrambler.SetKey(key, sizeof key);
  g_pCEncrypt = &scrambler;
}

bool SetContext(const std::string& root, int year) {
  kvw::Context& ctx = kvw::Ctx();
  if (root.size() >= sizeof ctx.dataRoot) {
    std::fprintf(stderr, "data root too long\n");
    return false;
  }
  std::snprintf(ctx.dataRoot, sizeof ctx.dataRoot, "%s", root.c_str());
  ctx.taxType = 1;
  ctx.taxYear = year;
  static const char kStamp[] = "kvwdemo 1.0";
  ctx.versionStamp.value = 1;
  ctx.versionStamp.length = sizeof kStamp - 1;
  std::memcpy(ctx.versionStamp.data, kStamp, sizeof kStamp - 1);
  KeyScrambler();
  return true;
}

// The client master database of the data root, opened and set up as the flat
// API's initialisation does: g_pCKvDb, the family file directory and the
// summary file manager.
class Database {
 public:
  bool Open(const std::string& root, int year, bool create) {
    g_pCKVFileDir->Init(root.c_str(), 1);
    const std::string folder = kvw::platform::JoinPath(root, "T1");
    kvw::platform::GetEnv()->CreateDirs(folder);
    path_ = kvw::platform::JoinPath(folder, "KV1DB");
    if (create) {
      // Kept when it is there already (59): a second run adds to it.
      int rc = KVFlat_CreateDB(path_.c_str(), 1, 4, 1);
      if (rc != 0 && rc != 59) {
        std::fprintf(stderr, "cannot create the client database %s: status %d\n", path_.c_str(), rc);
        return false;
      }
      std::printf("client db   %s (%s)\n", path_.c_str(), rc == 0 ? "created" : "kept");
    }
    int rc = file_.Init(path_.c_str(), 0, nullptr);
    if (rc != 0 || !db_.Init(&file_, 1)) {
      std::fprintf(stderr, "cannot open the client database %s: status %d\n", path_.c_str(), rc);
      return false;
    }
    kvw::SetClientDatabase(&db_);
    sums_.Init(root.c_str(), 1, year);
    g_pCSumFileMgr = &sums_;
    return true;
  }
  ~Database() {
    g_pCSumFileMgr = nullptr;
    kvw::SetClientDatabase(nullptr);
  }
  CKvDb& db() { return db_; }

 private:
  std::string path_;
  CBtrvEx file_;
  CKvDb db_;
  CSumFileMgr sums_;
};

// A new client with a new number of [lowest, lowest + 1,000,000) in the
// database, its names and dates filled in from display texts.
std::unique_ptr<CKvDbRec> NewClient(CKvDb& db, int32_t lowest, unsigned type, int32_t family,
                                    int year, const char* surname, const char* given,
                                    const char* sin, const char* birth) {
  int status = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    int32_t id = db.GetNewClientNum(lowest, lowest + 1000000, &status);
    if (id < 1) break;
    std::unique_ptr<CKvDbRec> rec(
        db.orphanMakeNewKvDbRec(id, family != 0 ? family : id, type, 0, year, "DEMO", &status));
    if (!rec) continue;  // the number was taken meanwhile: another one
    rec->SetBasicT1Fields(sin, nullptr, birth, surname, given);
    if (!db.Commit(rec.get(), false, &status)) break;
    return rec;
  }
  std::fprintf(stderr, "cannot make a client: status %d\n", status);
  return nullptr;
}

// A record's bytes: the 20-byte fixed part, then keyword entries (keyword,
// text, zero byte).
std::vector<unsigned char> Record(std::initializer_list<std::pair<int16_t, const char*>> entries) {
  std::vector<unsigned char> r(20, 0);
  for (const auto& [keyword, text] : entries) {
    r.push_back(static_cast<unsigned char>(keyword & 0xFF));
    r.push_back(static_cast<unsigned char>((keyword >> 8) & 0xFF));
    r.insert(r.end(), text, text + std::strlen(text) + 1);
  }
  return r;
}

// The keyword entries of a record as "keyword=text" pairs.
std::string Entries(const std::vector<unsigned char>& r) {
  std::string out;
  size_t at = 20;
  while (at + 3 <= r.size() && r[at] != 0) {
    int keyword = r[at] | (r[at + 1] << 8);
    size_t text = at + 2, end = text;
    while (end < r.size() && r[end] != 0) ++end;
    if (!out.empty()) out += ", ";
    out += std::to_string(keyword) + "=" +
           std::string(reinterpret_cast<const char*>(r.data() + text), end - text);
    at = end + 1;
  }
  return out;
}

// Prints the used entries of the family file's directory.
bool ShowSections(const std::string& path, const char* step) {
  CKVFile file;
  if (!file.Init(path.c_str(), 0, false, false)) return false;
  std::printf("\n== %s\n", step);
  int count = 0;
  file.ReadDirectory(nullptr, nullptr, &count, 0, nullptr);  // learns the count
  std::vector<kf::DirEntry> entries(static_cast<size_t>(count) + 1);
  kf::FileHeader header;
  unsigned size = 0;
  if (!file.ReadDirectory(header.bytes.data(), entries.data(), &count, count + 1, &size)) {
    std::printf("!! ReadDirectory failed: error code 0x%X\n", file.GetErrorCode());
    return false;
  }
  std::printf("   section  member  name      length  written\n");
  for (int i = 0; i < count; ++i) {
    const kf::DirEntry& e = entries[static_cast<size_t>(i)];
    if (!e.Used()) continue;
    int member = 0, plan = 0, type = 0;
    char name[7];
    g_pCSectionMap->IdentifySection(static_cast<int>(e.Section()), &member, &plan, &type, name);
    int32_t t = static_cast<int32_t>(e.Time());
    char when[21];
    KVFlat_BinaryDateToYYYYDDMMHHMMSS(&t, when);
    std::printf("   %7lld  %6d  %-6s  %8lld  %s\n", static_cast<long long>(e.Section()), member,
                name, static_cast<long long>(e.Length()), when);
  }
  std::printf("   file %u bytes, change counter %lld\n", size,
              static_cast<long long>(header.Counter()));
  return true;
}

// Makes the family's clients in the database and the family file; its file
// number (the head's client number) goes to *file_number.
int CreateFamily(const std::string& root, int32_t lowest, int year, int32_t* file_number) {
  Database database;
  if (!database.Open(root, year, true)) return 1;
  struct Person {
    unsigned type;
    const char* surname;
    const char* given;
    const char* sin;
    const char* birth;
    std::vector<unsigned char> yearly;
  } people[] = {
      {1, "TREMBLAY", "MARIE", "046 454 286", "12/04/1978",
       Record({{300, "employment income 61250.00"}})},
      {2, "TREMBLAY", "LUC", "046 454 294", "03/09/1976",
       Record({{300, "employment income 48900.00"}})},
      {3, "TREMBLAY", "CHLOE", "046 454 302", "17/01/2012", Record({{400, "tuition 0.00"}})},
  };
  std::vector<std::unique_ptr<CKvDbRec>> clients;
  for (const Person& p : people) {
    int32_t family = clients.empty() ? 0 : clients[0]->GetClientId();
    clients.push_back(NewClient(database.db(), lowest, p.type, family, year, p.surname, p.given,
                                p.sin, p.birth));
    if (!clients.back()) return 1;
    std::printf("new client  %d (%s), summary sequence number %u\n",
                clients.back()->GetClientId(), kRoles[p.type],
                clients.back()->GetKvDbRec()->sumRecSeqNum);
  }
  *file_number = clients[0]->GetClientId();

  char path[256];
  if (!CFamFile::BuildFamilyFilePath(path, sizeof path, *file_number, year)) return 1;
  // The application keeps one folder per tax year; the demo makes its own.
  if (!kvw::platform::GetEnv()->CreateDirs(kvw::platform::DirName(path)).ok()) {
    std::fprintf(stderr, "cannot create the folders of %s\n", path);
    return 1;
  }
  std::printf("data root   %s\nfamily file %s\n", root.c_str(), path);

  CFamFile family(*file_number, year, 0, true);
  for (size_t i = 0; i < clients.size(); ++i) {
    const Person& p = people[i];
    auto member = std::make_unique<CFamMemAllData>(&family, 0);
    member->Init(clients[i].get(), year);
    // The permanent record, made from the client record, is stored with the
    // family: its creation time tells the database which member is which.
    std::vector<unsigned char> perm(16150);  // room for any permanent record
    unsigned length = 0;
    CMemRecPerm* permanent = member->GetPermRec();
    if (permanent == nullptr ||
        !permanent->Get(perm.data(), static_cast<unsigned>(perm.size()), &length) ||
        !permanent->Set(perm.data(), length, true)) {
      return 1;
    }
    CMemRec* yearly = member->GetRec(kYearlyRecord, 0);
    if (yearly == nullptr ||
        !yearly->Set(p.yearly.data(), static_cast<unsigned>(p.yearly.size()), true)) {
      return 1;
    }
    if (i == 0) {
      std::vector<unsigned char> vars = Record({{1001, "province QC"}, {1002, "language F"}});
      member->GetRec(kVariablesRecord, 0)
          ->Set(vars.data(), static_cast<unsigned>(vars.size()), true);
    }
    if (!family.AddMemberAndTakeOwnership(member.get())) return 1;
    std::printf("added %-24s %s %s as member %d\n", kRoles[p.type], p.given, p.surname,
                member.release()->GetMemberNumber());
  }
  int err = 0;
  if (!family.Commit(&err)) {
    std::printf("!! commit failed: code 0x%X\n", err);
    return 1;
  }
  std::printf("committed\n");
  return ShowSections(path, "the family file after the commit") ? 0 : 1;
}

// The second process: everything it prints it read from the files. The
// family file it reads through the flat functions alone, as a companion
// program that knows nothing but kvwflat.h.
int Reload(const std::string& root, int32_t file_number, int year) {
  {
    Database database;
    if (!database.Open(root, year, false)) return 1;
    int status = 0;
    std::unique_ptr<CFam> assembled(database.db().orphanMakeFam(file_number, year, false, &status));
    if (!assembled) {
      std::printf("!! the database has no family for %d\n", file_number);
      return 1;
    }
    std::printf("\n== process %d assembled family %d of %d from the client database: %u members\n",
                kvw::platform::GetEnv()->ProcessId(), file_number, assembled->GetTaxYear(),
                assembled->GetMemberCount(true));
    FamPos_t at;
    for (CFamMem* m = assembled->GetFirst(0, &at); m != nullptr; m = assembled->GetNext(&at)) {
      const KvDbRec_t* rec = m->GetCKvDbRec()->GetKvDbRec();
      unsigned type = m->GetClientType();
      std::printf("   member %d  client %d  %-24s %.9s %.10s, born %d, SIN %09d, seq %u\n",
                  m->GetMemberNumber(), m->GetClientId(), kRoles[type <= 4 ? type : 0],
                  rec->name.person.givenName, rec->name.person.surname, rec->keyDate, rec->sin,
                  rec->sumRecSeqNum);
    }
  }

  // From here on only the flat functions: the library keyed from the same text.
  g_pCEncrypt = nullptr;
  static const char kText[] = "kvwdemo family key";
  unsigned char key[512];
  GenHash(reinterpret_cast<const unsigned char*>(kText), sizeof kText, key, sizeof key);
  FlatInit_t init{};
  init.rootPath = root.c_str();
  init.taxType = 1;
  init.taxYear = year;
  init.key = key;
  init.keyLen = sizeof key;
  init.userId = "demo";
  init.auditEvents = 1;
  if (KVFlat_InitEx(&init) != 1) {
    std::printf("!! the library could not be initialised\n");
    return 1;
  }
  char members[511];
  char plans[10];
  KVWFlat_GetFamilyInfo(root.c_str(), 0, file_number, file_number, 1, year, members, plans);
  std::printf("\n== process %d reads family %d of %d through the flat functions\n",
              kvw::platform::GetEnv()->ProcessId(), file_number, year);
  std::printf("   members (head, spouse, dependants): %s; the head's plans: %s\n", members, plans);
  CFamFile* handle = KVFlat_GetFamHandle(file_number, year, 0, nullptr);
  if (handle == nullptr) {
    std::printf("!! the family could not be opened\n");
    KVFlat_Close();
    return 1;
  }
  std::vector<unsigned char> bytes(65536);
  unsigned length = 0;
  int err = 0;
  if (KVFlat_GetRec(handle, 0, 5, 0, bytes.data(), static_cast<unsigned>(bytes.size()), &length,
                    &err) == 1) {
    std::printf("   family record: %u bytes\n", length);
  }
  for (const char* p = members; *p != '\0';) {
    char* end = nullptr;
    const long id = std::strtol(p, &end, 10);
    if (end == p) break;
    p = end;
    if (id == 0) continue;
    for (int type_id : {kYearlyRecord, kVariablesRecord}) {
      if (KVFlat_GetRec(handle, static_cast<int32_t>(id), type_id, 0, bytes.data(),
                        static_cast<unsigned>(bytes.size()), &length, &err) != 1) {
        continue;
      }
      std::printf("   client %ld %-6s %3u bytes: %s\n", id,
                  type_id == kYearlyRecord ? "yearly" : "vars", length,
                  Entries(std::vector<unsigned char>(bytes.begin(), bytes.begin() + length)).c_str());
    }
  }
  KVFlat_ReleaseFamHandle(handle, 0, nullptr);

  // What this process did, in the family's audit section.
  KVAudit_RecordEvent(1, file_number, file_number, 0, 0, "kvwdemo reload");
  handle = KVFlat_GetFamHandle(file_number, year, 0, nullptr);
  if (handle != nullptr &&
      KVFlat_GetRec(handle, 0, 14, 0, bytes.data(), static_cast<unsigned>(bytes.size()), &length,
                    &err) == 1) {
    std::printf("   audit section: %u bytes, %u event(s), the last \"%.31s\"\n", length,
                length / 80 - 1, reinterpret_cast<const char*>(bytes.data()) + length - 32);
  }
  KVFlat_ReleaseFamHandle(handle, 0, nullptr);
  KVFlat_Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--reload") == 0) {
    int year = std::atoi(argv[4]);
    if (!SetContext(argv[2], year)) return 2;
    return Reload(argv[2], static_cast<int32_t>(std::atol(argv[3])), year);
  }
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: kvwdemo <data root folder> [lowest client number] [tax year]\n");
    return 2;
  }
  const std::string root = argv[1];
  const int32_t lowest = argc > 2 ? static_cast<int32_t>(std::atol(argv[2])) : 100;
  const int year = argc > 3 ? std::atoi(argv[3]) : 2024;
  if (lowest < 1 || lowest > 90000000) {
    std::fprintf(stderr, "the lowest client number must lie between 1 and 90,000,000\n");
    return 2;
  }
  if (!SetContext(root, year)) return 2;
  int32_t file_number = 0;
  int rc = CreateFamily(root, lowest, year, &file_number);
  if (rc != 0) {
    std::printf("\nstopped after a failure\n");
    return rc;
  }

  // The same family read back by a second process.
  kvw::platform::Env* env = kvw::platform::GetEnv();
  std::fflush(stdout);
  std::unique_ptr<kvw::platform::Process> child;
  kvw::platform::Status s = env->StartProcess(
      {env->ExecutablePath(), "--reload", root, std::to_string(file_number), std::to_string(year)},
      &child);
  if (!s.ok()) {
    std::printf("!! cannot start the second process\n");
    return 1;
  }
  rc = child->Wait();
  std::printf("\n%s\n", rc == 0 ? "done" : "stopped after a failure");
  return rc == 0 ? 0 : 1;
}
