// Demonstration on a data root of its own, the way the application works:
// creates the client master database in the library's own engine format and
// gives a head, a spouse and a dependant new client numbers and client
// records in it; the family file manager builds their family file from the
// database, their records go in (packed, compressed and scrambled) with the
// head's print queue, the family is committed, the head's return is locked
// for the federal jurisdiction (its print queue frozen as the snapshot), and
// the family is locked by a running user. Then the program starts itself
// again as a second user, who is refused the lock (with the holder's name
// and station), reads the snapshot's first page and the rows of its table
// through a page-reader handle, prints the family file's analysis, rolls the
// family forward into the next tax year, whose file it shows, and reads that
// year's family with the records carried over through the flat functions
// alone.
//
//   kvwdemo <data root folder> [lowest client number] [tax year]
//   kvwdemo --second <data root folder> <file number> <tax year>   (the second process)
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
#include "family/client_lock_mgr.h"
#include "family/fam_file_db.h"
#include "family/fam_file_mgr.h"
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
#include "printq/print_queue_format.h"
#include "recmgr/cbtrv.h"
#include "summary/sum_file.h"

namespace {

namespace kf = kvw::kvfile;

constexpr int kYearlyRecord = 22;
constexpr int kVariablesRecord = 2;
constexpr int kCarryForwardRecord = 23;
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
    if (!manager_.Init(root.c_str(), 1, year, 0)) {
      std::fprintf(stderr, "cannot set up the family file manager on %s\n", root.c_str());
      return false;
    }
    kvw::SetFamilyFileManager(&manager_);
    return true;
  }
  ~Database() {
    kvw::SetFamilyFileManager(nullptr);
    g_pCSumFileMgr = nullptr;
    kvw::SetClientDatabase(nullptr);
  }
  CKvDb& db() { return db_; }
  CFamFileMgr_DB& manager() { return manager_; }

 private:
  std::string path_;
  CBtrvEx file_;
  CKvDb db_;
  CSumFileMgr sums_;
  CFamFileMgr_DB manager_;
};

// A running instance of the application: its settings file, held open for
// as long as it runs, names its user and describes its station; that is how
// other users tell a live lock from one left behind.
class Instance {
 public:
  bool Start(const std::string& root, const char* user, const char* description) {
    kvw::SetUserId(user);
    std::vector<unsigned char> settings(1000, 0);
    std::memcpy(settings.data() + CClientLockMgr::kDescriptionOffset, description,
                std::min<size_t>(std::strlen(description), CClientLockMgr::kDescriptionLength));
    std::memcpy(settings.data() + CClientLockMgr::kUserIdOffset, user, std::strlen(user));
    std::string path = kvw::platform::JoinPath(kvw::platform::JoinPath(root, "T1"),
                                               std::string("KV#U") + user + ".SET");
    kvw::platform::OpenOptions o;
    o.disposition = kvw::platform::Disposition::kCreateAlways;
    std::unique_ptr<kvw::platform::File> f;
    if (!kvw::platform::GetEnv()->OpenFile(path, o, &f).ok() ||
        !f->WriteAt(0, settings.data(), settings.size()).ok()) {
      return false;
    }
    f.reset();
    o.access = kvw::platform::Access::kRead;
    o.share = kvw::platform::Share::kDenyWrite;
    o.disposition = kvw::platform::Disposition::kOpenExisting;
    return kvw::platform::GetEnv()->OpenFile(path, o, &held_).ok();
  }

 private:
  std::unique_ptr<kvw::platform::File> held_;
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

// A print queue as the return's calculation leaves it for the head: a
// stream of elements (a code byte, then its keyword and value, little-endian)
// cut into buffers that each start with the fixed header; every buffer but
// the last sets the chain flag.
class QueueWriter {
 public:
  QueueWriter& Page(const char* form) {
    Byte(kvw::pq::kPageStart);
    for (int i = 0; i < 3; ++i) Byte(static_cast<unsigned char>(form[i]));
    return Byte(1).Byte(0);  // instance 1, no reason
  }
  QueueWriter& Text(uint16_t keyword, const char* text) {
    Keyword(kvw::pq::kText, keyword);
    while (*text != '\0') Byte(static_cast<unsigned char>(*text++));
    return Byte(0);
  }
  QueueWriter& Amount(uint16_t keyword, int32_t cents) {
    return Keyword(kvw::pq::kAmount, keyword).Le(static_cast<uint32_t>(cents), 4);
  }
  QueueWriter& Table(uint16_t table) { return Byte(kvw::pq::kTableStart).Le(table, 2).Le(0, 2); }
  QueueWriter& TableEnd() { return Byte(kvw::pq::kTableEnd); }
  QueueWriter& PageEnd() { return Byte(kvw::pq::kPageEnd); }
  QueueWriter& End() { return Byte(kvw::pq::kEndOfQueue); }

  std::vector<std::vector<unsigned char>> Buffers(size_t per_buffer, const char* name,
                                                  int32_t date) const {
    std::vector<std::vector<unsigned char>> out;
    for (size_t from = 0; from < stream_.size(); from += per_buffer) {
      const size_t to = std::min(stream_.size(), from + per_buffer);
      std::vector<unsigned char> b(kvw::pq::kFixedHeader, 0);
      std::memcpy(b.data() + kvw::pq::kName, name,
                  std::min<size_t>(std::strlen(name), kvw::pq::kNameWidth));
      Put(&b, kvw::pq::kHeaderSize, kvw::pq::kFixedHeader, 2);
      Put(&b, kvw::pq::kVersion, 7, 2);
      b[kvw::pq::kLanguage] = 'F';
      Put(&b, kvw::pq::kDate, static_cast<uint32_t>(date), 4);
      b[kvw::pq::kChainFlag] = to < stream_.size() ? 1 : 0;
      b.insert(b.end(), stream_.begin() + static_cast<std::ptrdiff_t>(from),
               stream_.begin() + static_cast<std::ptrdiff_t>(to));
      out.push_back(std::move(b));
    }
    return out;
  }

 private:
  QueueWriter& Byte(unsigned char b) {
    stream_.push_back(b);
    return *this;
  }
  QueueWriter& Le(uint32_t value, int width) {
    for (int i = 0; i < width; ++i) Byte(static_cast<unsigned char>(value >> (8 * i)));
    return *this;
  }
  QueueWriter& Keyword(unsigned char code, uint16_t keyword) { return Byte(code).Le(keyword, 2); }
  static void Put(std::vector<unsigned char>* b, size_t at, uint32_t value, int width) {
    for (int i = 0; i < width; ++i) {
      (*b)[at + static_cast<size_t>(i)] = static_cast<unsigned char>(value >> (8 * i));
    }
  }

  std::vector<unsigned char> stream_;
};

// The keywords of the demonstration's pages.
constexpr int kNameField = 100;
constexpr int kIncomeField = 150;
constexpr int kDependantField = 200;
constexpr int kCreditField = 201;

// The head's return as printed: the first page with a table of dependants
// (table 3, one row per dependant), a second page with the totals.
std::vector<std::vector<unsigned char>> HeadPrintQueue(int32_t date) {
  QueueWriter q;
  q.Page("T1A").Text(kNameField, "TREMBLAY MARIE").Amount(kIncomeField, 6125000);
  q.Table(3).Text(kDependantField, "CHLOE").Amount(kCreditField, 245000);
  q.Text(kDependantField, "LEO").Amount(kCreditField, 120050).TableEnd().PageEnd();
  q.Page("T1B").Text(kNameField, "TREMBLAY MARIE").Amount(kIncomeField, 6125000);
  q.Amount(kCreditField, 365050).PageEnd().End();
  return q.Buffers(48, "TREMBLAY MARIE", date);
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

// Reads a family through the flat functions alone, as a companion program
// that knows nothing but kvwflat.h: its members, their records, and the
// audit event this reading leaves. The managers in place stay in use.
int ShowThroughFlatFunctions(const std::string& root, const char* user, int32_t file_number,
                             int year) {
  static const char kText[] = "kvwdemo family key";
  unsigned char key[512];
  GenHash(reinterpret_cast<const unsigned char*>(kText), sizeof kText, key, sizeof key);
  FlatInit_t init{};
  init.rootPath = root.c_str();
  init.taxType = 1;
  init.taxYear = year;
  init.key = key;
  init.keyLen = sizeof key;
  init.userId = user;
  init.auditEvents = 1;
  if (KVFlat_InitEx(&init) != 1) {
    std::printf("!! the library could not be initialised\n");
    return 1;
  }
  char members[511];
  char plans[10];
  KVWFlat_GetFamilyInfo(root.c_str(), 0, file_number, file_number, 1, year, members, plans);
  std::printf("\n== family %d of %d read through the flat functions\n", file_number, year);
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
  for (const char* p = members; *p != '\0';) {
    char* end = nullptr;
    const long id = std::strtol(p, &end, 10);
    if (end == p) break;
    p = end;
    if (id == 0) continue;
    for (int type_id : {kYearlyRecord, kVariablesRecord, kCarryForwardRecord}) {
      if (KVFlat_GetRec(handle, static_cast<int32_t>(id), type_id, 0, bytes.data(),
                        static_cast<unsigned>(bytes.size()), &length, &err) != 1) {
        continue;
      }
      const char* name = type_id == kYearlyRecord      ? "yearly"
                         : type_id == kVariablesRecord ? "vars"
                                                       : "carryf";
      // The variables are a text of their own; the other records keyword entries.
      const std::string shown =
          type_id == kVariablesRecord
              ? std::string(reinterpret_cast<const char*>(bytes.data()),
                            strnlen(reinterpret_cast<const char*>(bytes.data()), length))
              : Entries(std::vector<unsigned char>(bytes.begin(), bytes.begin() + length));
      std::printf("   client %ld %-6s %3u bytes: %s\n", id, name, length, shown.c_str());
    }
  }
  KVFlat_ReleaseFamHandle(handle, 0, nullptr);

  // The reading itself goes into the family's audit section (of the year the
  // library was initialised for).
  KVAudit_RecordEvent(1, file_number, file_number, 0, 0, "kvwdemo reading");
  handle = KVFlat_GetFamHandle(file_number, year, 0, nullptr);
  if (handle != nullptr && KVFlat_GetRec(handle, 0, 14, 0, bytes.data(),
                                         static_cast<unsigned>(bytes.size()), &length, &err) == 1) {
    std::printf("   audit section: %u bytes, %u event(s), the last \"%.31s\"\n", length,
                length / 80 - 1, reinterpret_cast<const char*>(bytes.data()) + length - 32);
  }
  KVFlat_ReleaseFamHandle(handle, 0, nullptr);
  KVFlat_Close();
  return 0;
}

// Makes the family's clients in the database; the family file manager builds
// their family file from it, and the members' records go in. Its file number
// (the head's client number) goes to *file_number.
int CreateFamily(Database& database, const std::string& root, int32_t lowest, int year,
                 int32_t* file_number) {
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
  for (int y : {year, year + 1}) {
    char folder[256];
    if (!CFamFile::BuildFamilyFilePath(folder, sizeof folder, *file_number, y) ||
        !kvw::platform::GetEnv()->CreateDirs(kvw::platform::DirName(folder)).ok()) {
      std::fprintf(stderr, "cannot create the year folder of %d\n", y);
      return 1;
    }
  }
  std::printf("data root   %s\nfamily file %s\n", root.c_str(), path);

  // No family file yet: the manager builds it from the database.
  int err = 0;
  CFamFileDB* family =
      database.manager().GetFamFileForClient(*file_number, year, 1, false, true, &err);
  if (family == nullptr) {
    std::printf("!! the manager built no family: code %d\n", err);
    return 1;
  }
  std::printf("built from the client database: %u members\n", family->GetMemberCount(true));
  FamPos_t pos;
  for (CFamMem* m = family->GetFirst(0, &pos); m != nullptr; m = family->GetNext(&pos)) {
    auto* member = static_cast<CFamMemAllData*>(m);
    size_t i = 0;
    while (i < clients.size() && clients[i]->GetClientId() != m->GetClientId()) ++i;
    if (i == clients.size()) return 1;
    const Person& p = people[i];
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
    if (p.type == 1) {
      // The member's variables (the print-queue lock keeps its times beside them).
      if (KVFlat_SetVarValue(family, m->GetClientId(), "PROVINCE", "QC") != 1 ||
          KVFlat_SetVarValue(family, m->GetClientId(), "LANGUAGE", "F") != 1) {
        return 1;
      }
      // What this year carries into the next.
      std::vector<unsigned char> carry = Record({{500, "RRSP room 14200.00"}});
      member->GetRec(kCarryForwardRecord, 0)
          ->Set(carry.data(), static_cast<unsigned>(carry.size()), true);
      // The return as printed, in the print-queue records 30.. of plan 0.
      const auto queue = HeadPrintQueue(static_cast<int32_t>(kvw::platform::GetEnv()->NowUnix()));
      for (size_t n = 0; n < queue.size(); ++n) {
        CMemRec* buffer = member->GetRec(kvw::pq::kPrintRecordBase + static_cast<int>(n), 0);
        if (buffer == nullptr ||
            !buffer->Set(queue[n].data(), static_cast<unsigned>(queue[n].size()), true)) {
          return 1;
        }
      }
      std::printf("   print queue of the head: %u buffers\n", static_cast<unsigned>(queue.size()));
    }
    std::printf("   member %d: %-24s %s %s\n", m->GetMemberNumber(), kRoles[p.type], p.given,
                p.surname);
  }
  bool ok = family->Commit(&err);
  if (!ok) {
    family->ReleaseFile();
    std::printf("!! commit failed: code 0x%X\n", err);
    return 1;
  }
  std::printf("committed\n");
  // The return is filed: its print queue is frozen as the federal snapshot.
  ok = KVFlat_LockPrintQForJur(family, *file_number, 1, 1, &err) == 1;
  if (ok) {
    char when[128] = "", province[8] = "";
    KVFlat_GetVarValue(family, *file_number, "LOCK1", when, sizeof when);
    KVFlat_GetVarValue(family, *file_number, "PROVINCE", province, sizeof province);
    int buffers = 0;
    while (buffers < 10 &&
           KVFlat_AccessRec(family, *file_number, kvw::pq::kSnapFedRecordBase + buffers, 0) == 1) {
      ++buffers;
    }
    std::printf("print queue locked for the federal return at %s: snapshot records 40-%d\n",
                when, 40 + buffers - 1);
    std::printf("   the head's variables: LOCK1=%s, PROVINCE=%s\n", when, province);
  } else {
    std::printf("!! the print queue could not be locked: code %d\n", err);
  }
  family->ReleaseFile();
  if (!ok) return 1;
  return ShowSections(path, "the family file after the commit") ? 0 : 1;
}

// The frozen federal return as a companion program reads it: a page-reader
// handle on the snapshot (selector 40), its first page, the rows of its
// table of dependants, and the family file's analysis.
bool ShowLockedReturn(int32_t file_number, int year) {
  PQPageRdr* h = KVWFlat_GetPQPageRdrHandle();
  int error = 0;
  if (!KVWFlat_PQPageRdr_StartClientEx(h, file_number, file_number, 40, year, &error) ||
      !KVWFlat_PQPageRdr_SeekPageFirst(h, "T1A", 0, nullptr, &error)) {
    std::printf("!! the federal snapshot could not be read: code %d\n", error);
    KVWFlat_ReleasePQPageRdrHandle(h);
    return false;
  }
  char name[64] = "", income[32] = "", code[4] = "";
  KVWFlat_PQPageRdr_GetField(h, -1, code, sizeof code, false);
  KVWFlat_PQPageRdr_GetField(h, kNameField, name, sizeof name, false);
  KVWFlat_PQPageRdr_GetField(h, kIncomeField, income, sizeof income, false);
  std::printf("\n== the federal snapshot of %d, read through a page reader\n", year);
  std::printf("   page %s: %s, income %s\n", code, name, income);
  const int columns[] = {kDependantField, kCreditField};
  if (KVWFlat_PQPageRdr_SeekPageFirst(h, "T1A:T3", 0, nullptr, &error)) {
    for (bool row = KVWFlat_PQPageRdr_SeekRowFirst(h, columns, 2, 0); row;
         row = KVWFlat_PQPageRdr_SeekRowNext(h, 0)) {
      char dependant[64] = "", credit[32] = "";
      KVWFlat_PQPageRdr_GetField(h, kDependantField, dependant, sizeof dependant, false);
      KVWFlat_PQPageRdr_GetField(h, kCreditField, credit, sizeof credit, false);
      std::printf("   row: dependant %-8s credit %s\n", dependant, credit);
    }
  }
  KVWFlat_ReleasePQPageRdrHandle(h);

  std::vector<KVFlatAnalysisEntry_t> entries(100);
  int count = 0, version = 0, date = 0;
  if (KVFlat_AnalyseFile(file_number, year, nullptr, entries.data(), &count,
                         static_cast<int>(entries.size()), 0, &version, &date) != 0) {
    std::printf("!! the family file could not be analysed\n");
    return false;
  }
  int problems = 0;
  std::printf("\n== analysis of the family file of %d (print queue version %d)\n", year, version);
  std::printf("   section  member  name     offset  length  data  size  status\n");
  for (int i = 0; i < count; ++i) {
    const KVFlatAnalysisEntry_t& e = entries[static_cast<size_t>(i)];
    if (e.status != 0) ++problems;
    std::printf("   %7d  %6d  %-6.15s  %6d  %6d  %4d  %4s  %d\n", e.section, e.member, e.name,
                e.offset, e.length, e.dataLength,
                e.sizeCheck > 0 ? "ok" : e.sizeCheck < 0 ? "BAD" : "-", e.status);
  }
  std::printf("   %d sections, %d with problems\n", count, problems);
  return true;
}

// The second user: refused the lock while the first one works on the
// family, rolls it forward into the next year. Everything it prints it read
// from the files.
int SecondUser(const std::string& root, int32_t file_number, int year) {
  std::printf("\n== process %d, user JB\n", kvw::platform::GetEnv()->ProcessId());
  Database database;
  if (!database.Open(root, year, false)) return 1;
  Instance instance;
  if (!instance.Start(root, "JB", "Back office")) return 1;
  CClientLockMgr locks;
  tagClientLock_t lock;
  char holder[5], info[32];
  if (locks.Lock(&lock, file_number, holder, info)) {
    std::printf("!! the lock on family %d was granted while another user holds it\n",
                file_number);
    return 1;
  }
  std::printf("lock on family %d refused: held by %s at \"%s\"\n", file_number, holder, info);
  if (!ShowLockedReturn(file_number, year)) return 1;

  char path[256];
  if (!CFamFile::BuildFamilyFilePath(path, sizeof path, file_number, year + 1)) return 1;
  int err = 0;
  CFamFileDB* next =
      database.manager().GetFamFileForClient(file_number, year + 1, 1, true, false, &err);
  if (next == nullptr) {
    std::printf("!! the family could not be rolled into %d: code %d\n", year + 1, err);
    return 1;
  }
  next->ReleaseFile();
  std::printf("rolled family %d forward into %d\n", file_number, year + 1);
  if (!ShowSections(path, "the next year's family file")) return 1;
  return ShowThroughFlatFunctions(root, "JB", file_number, year + 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--second") == 0) {
    int year = std::atoi(argv[4]);
    if (!SetContext(argv[2], year)) return 2;
    return SecondUser(argv[2], static_cast<int32_t>(std::atol(argv[3])), year);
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
  if (year < 1997 || year > 2025) {
    std::fprintf(stderr, "the tax year must lie between 1997 and 2025\n");
    return 2;
  }
  if (!SetContext(root, year)) return 2;
  std::printf("== process %d, user MT\n", kvw::platform::GetEnv()->ProcessId());
  Database database;
  if (!database.Open(root, year, true)) return 1;
  Instance instance;
  if (!instance.Start(root, "MT", "Reception, station 2")) {
    std::fprintf(stderr, "cannot write the settings file of user MT\n");
    return 1;
  }
  int32_t file_number = 0;
  int rc = CreateFamily(database, root, lowest, year, &file_number);
  if (rc != 0) {
    std::printf("\nstopped after a failure\n");
    return rc;
  }
  CClientLockMgr locks;
  tagClientLock_t lock;
  char holder[5], info[32];
  if (!locks.Lock(&lock, file_number, holder, info)) {
    std::printf("!! the family could not be locked (held by \"%s\")\n", holder);
    return 1;
  }
  std::printf("locked family %d for user %.4s\n", lock.clientId, lock.user);

  // Another user on the same data root, in a process of its own.
  kvw::platform::Env* env = kvw::platform::GetEnv();
  std::fflush(stdout);
  std::unique_ptr<kvw::platform::Process> child;
  kvw::platform::Status s = env->StartProcess(
      {env->ExecutablePath(), "--second", root, std::to_string(file_number), std::to_string(year)},
      &child);
  if (!s.ok()) {
    std::printf("!! cannot start the second process\n");
    return 1;
  }
  rc = child->Wait();
  locks.UnLock(&lock);
  std::printf("\n== process %d, user MT: unlocked family %d\n%s\n", env->ProcessId(), file_number,
              rc == 0 ? "done" : "stopped after a failure");
  return rc == 0 ? 0 : 1;
}
