// Demonstration of a family file on a data root of its own: creates a family
// with a head, a spouse and a dependant, writes their records (packed,
// compressed and scrambled), commits, shows the family file's sections, then
// starts itself again as a second process that loads the family from the file
// and prints its members and their records.
//
//   kvwdemo <data root folder> [file number] [tax year]
//   kvwdemo --reload <data root folder> <file number> <tax year>   (the second process)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clientdb/kvdb_rec.h"
#include "family/family_file.h"
#include "family/kv_file.h"
#include "family/kv_file_format.h"
#include "family/section_map.h"
#include "foundation/context.h"
#include "foundation/date_text.h"
#include "foundation/encrypt.h"
#include "foundation/gen_hash.h"
#include "member/fam_mem.h"
#include "member/mem_rec.h"
#include "platform/env.h"
#include "platform/path.h"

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

KvDbRec_t Client(int32_t id, unsigned type, int32_t file, int year, const char* surname,
                 const char* given, int32_t birth) {
  KvDbRec_t r{};
  r.clientId = id;
  std::memcpy(r.acct, "DEMO", 4);
  // Fixed-width fields, not terminated when full.
  std::memcpy(r.name.person.surname, surname,
              std::min(std::strlen(surname), sizeof r.name.person.surname));
  std::memcpy(r.name.person.givenName, given,
              std::min(std::strlen(given), sizeof r.name.person.givenName));
  r.fileId = file;
  r.sin = 46454286 + id;
  r.keyDate = birth;
  r.sumRecSeqNum = static_cast<uint32_t>(id);
  r.createTime = 1700000000;
  r.aux16 = 1;
  r.yearInfo = static_cast<uint16_t>(type << 12);
  CKvDbRec rec(&r);
  rec.SetActive(true, year, true);
  return *rec.GetKvDbRec();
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

int CreateFamily(const std::string& root, int32_t file_number, int year) {
  char path[256];
  if (!CFamFile::BuildFamilyFilePath(path, sizeof path, file_number, year)) return 1;
  // The application keeps one folder per tax year; the demo makes its own.
  if (!kvw::platform::GetEnv()->CreateDirs(kvw::platform::DirName(path)).ok()) {
    std::fprintf(stderr, "cannot create the folders of %s\n", path);
    return 1;
  }
  std::printf("data root   %s\nfamily file %s\n", root.c_str(), path);

  CFamFile family(file_number, year, 0, true);
  struct Person {
    unsigned type;
    const char* surname;
    const char* given;
    int32_t birth;
    std::vector<unsigned char> yearly;
  } people[] = {
      {1, "TREMBLAY", "MARIE", 19780412, Record({{300, "employment income 61250.00"}})},
      {2, "TREMBLAY", "LUC", 19760903, Record({{300, "employment income 48900.00"}})},
      {3, "TREMBLAY", "CHLOE", 20120117, Record({{400, "tuition 0.00"}})},
  };
  for (int i = 0; i < 3; ++i) {
    const Person& p = people[i];
    auto member = std::make_unique<CFamMemAllData>(&family, 0);
    KvDbRec_t rec = Client(file_number + i, p.type, file_number, year, p.surname, p.given, p.birth);
    CKvDbRec client(&rec);
    member->Init(&client, year);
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

// The second process: everything it prints it read from the file.
int Reload(int32_t file_number, int year) {
  CFamFile family(file_number, year, 0, false);
  if (!family.InitializeFromFile(false)) {
    std::printf("!! the family could not be loaded\n");
    return 1;
  }
  std::printf("\n== process %d loaded family %d of %d: %u members\n",
              kvw::platform::GetEnv()->ProcessId(), family.GetFileId(), family.GetTaxYear(),
              family.GetMemberCount(true));
  FamPos_t pos;
  for (CFamMem* m = family.GetFirst(0, &pos); m != nullptr; m = family.GetNext(&pos)) {
    const KvDbRec_t* rec = m->GetCKvDbRec()->GetKvDbRec();
    unsigned type = m->GetClientType();
    std::printf("   member %d  client %d  %-24s %.9s %.10s, born %d\n", m->GetMemberNumber(),
                m->GetClientId(), kRoles[type <= 4 ? type : 0], rec->name.person.givenName,
                rec->name.person.surname, rec->keyDate);
    auto* all = static_cast<CFamMemAllData*>(m);
    for (int type_id : {kYearlyRecord, kVariablesRecord}) {
      if (!all->AccessRec(type_id, 0)) continue;
      std::vector<unsigned char> bytes(4096);
      unsigned length = 0;
      if (!family.GetClientRec(m->GetClientId(), type_id, 0, bytes.data(),
                               static_cast<unsigned>(bytes.size()), &length)) {
        continue;
      }
      bytes.resize(length);
      char name[7];
      int mem = 0, plan = 0, rt = 0;
      int section = all->GetRecordSection(type_id, 0);
      g_pCSectionMap->IdentifySection(section, &mem, &plan, &rt, name);
      std::printf("      section %d %-6s %3u bytes: %s\n", section, name, length,
                  Entries(bytes).c_str());
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--reload") == 0) {
    int year = std::atoi(argv[4]);
    if (!SetContext(argv[2], year)) return 2;
    return Reload(static_cast<int32_t>(std::atol(argv[3])), year);
  }
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: kvwdemo <data root folder> [file number] [tax year]\n");
    return 2;
  }
  const std::string root = argv[1];
  const int32_t file_number = argc > 2 ? static_cast<int32_t>(std::atol(argv[2])) : 100;
  const int year = argc > 3 ? std::atoi(argv[3]) : 2024;
  if (!SetContext(root, year)) return 2;
  int rc = CreateFamily(root, file_number, year);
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
