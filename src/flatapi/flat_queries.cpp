// Questions about a client that need no family kept open: a family's members
// and a member's plans, whether a plan is active, where a family file lives,
// which clients share a social insurance number and client code, the
// library's data root, year and tax type, and the year range of the data.
// None of them writes or creates a file.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "clientdb/kv_db.h"
#include "family/family_file.h"
#include "family/kv_file.h"
#include "family/kv_file_dir.h"
#include "flatapi/flat_frame.h"
#include "foundation/context.h"
#include "foundation/encrypt.h"
#include "foundation/gen_hash.h"
#include "kvwflat/kvwflat.h"
#include "member/fam_mem.h"
#include "summary/sum_file.h"
#include "summary/sum_rec.h"

namespace kvw::flat {
namespace {

constexpr int kYearly = KVFLAT_REC_YEARLY;
constexpr size_t kMembersText = 511;
constexpr size_t kPlansText = 10;
constexpr int kMaxDependants = 30;
constexpr unsigned kMaxSinMatches = 1000;
constexpr int kClientCodeField = 15;  // the text at offset 370 of the summary record
constexpr size_t kClientCodePrefix = 12;
constexpr unsigned kDerivedKeyLength = 512;

bool IsTaxType(int taxType) { return taxType >= 1 && taxType <= 4; }
bool IsPlan(int plan) { return plan >= 0 && plan <= KVFLAT_MAX_PLAN; }
// A root the context can hold: not null, under 256 characters.
bool IsRoot(const char* root) {
  return root != nullptr && strnlen(root, sizeof Ctx().dataRoot) < sizeof Ctx().dataRoot;
}

// The arguments' root and tax type become the library's, as these queries
// have always left them.
void UseRootAndType(const char* root, int taxType) {
  Context& c = Ctx();
  std::memset(c.dataRoot, 0, sizeof c.dataRoot);
  std::memcpy(c.dataRoot, root, std::strlen(root));
  c.taxType = taxType;
}

// The family file at a path, loaded; null when it cannot be.
std::unique_ptr<CFamFile> OpenFamily(const std::string& path, int year, bool requireLoad) {
  std::unique_ptr<CFamFile> family(new (std::nothrow) CFamFile(path.c_str(), year));
  if (family == nullptr) return nullptr;
  if (!family->InitializeFromFile(false) && requireLoad) return nullptr;
  return family;
}

// A plan exists when the member's yearly record for it is stored.
bool HasPlan(CFamFile* family, int32_t memberId, int plan) {
  CFamMemAllData* member = MemberOf(family, memberId);
  return member != nullptr && IsPlan(plan) && member->AccessRec(kYearly, plan);
}

void Append(std::string* text, int32_t id) {
  char number[16];
  std::snprintf(number, sizeof number, "%d", static_cast<int>(id));
  text->append(number);
}

}  // namespace
}  // namespace kvw::flat

namespace flat = kvw::flat;
using kvw::Ctx;

KVW_C_API int KVWFlat_GetFamilyInfo(const char* root, int, int32_t fileNumber, int32_t memberId,
                                    int taxType, int taxYear, char* members, char* plans) {
  if (members != nullptr) members[0] = '\0';
  if (plans != nullptr) plans[0] = '\0';
  if (members == nullptr || plans == nullptr || !flat::IsRoot(root) || !flat::IsTaxType(taxType)) {
    return -1;
  }
  std::string path;
  if (!kvw::KvFamilyFilePath(root, taxType, taxYear, fileNumber, &path)) return -1;
  flat::UseRootAndType(root, taxType);
  std::unique_ptr<CFamFile> family = flat::OpenFamily(path, taxYear, true);
  if (family == nullptr) return -1;

  family->SetIncludeInactiveInGet(true);
  family->SortFamilyMembers(CFam::kOrderBySpouse);
  CFamMem* head = nullptr;
  CFamMem* spouse = nullptr;
  std::vector<CFamMem*> dependants;
  for (unsigned i = 0; i < CFam::kCapacity; ++i) {
    CFamMem* m = family->GetMember(i);
    if (m == nullptr) continue;
    switch (m->GetClientType()) {
      case 1:
        if (head == nullptr) head = m;
        break;
      case 2:
        if (spouse == nullptr) spouse = m;
        break;
      case 3:
      case 4:
        if (dependants.size() < flat::kMaxDependants) dependants.push_back(m);
        break;
      default:
        break;
    }
  }
  std::string text;
  if (head != nullptr) {
    flat::Append(&text, head->GetClientId());
    text.push_back(' ');
    flat::Append(&text, spouse != nullptr ? spouse->GetClientId() : 0);
    for (CFamMem* d : dependants) {
      text.push_back(' ');
      flat::Append(&text, d->GetClientId());
    }
  }
  if (text.size() + 1 <= flat::kMembersText) std::memcpy(members, text.c_str(), text.size() + 1);

  std::string planText;
  for (int plan = 0; plan <= KVFLAT_MAX_PLAN; ++plan) {
    if (flat::HasPlan(family.get(), memberId, plan)) planText.push_back("PABCDEF"[plan]);
  }
  if (planText.empty()) return -1;
  static_assert(KVFLAT_MAX_PLAN + 2 <= flat::kPlansText);
  std::memcpy(plans, planText.c_str(), planText.size() + 1);
  return 0;
}

KVW_C_API bool KVWFlat_IsActivePlan(int32_t fileNumber, int32_t memberId, int plan, int taxYear) {
  if (!flat::IsPlan(plan)) return false;
  char path[256];
  if (!CFamFile::BuildFamilyFilePath(path, sizeof path, fileNumber, taxYear)) return false;
  // The load's result is not looked at: a family that did not load has no members.
  std::unique_ptr<CFamFile> family = flat::OpenFamily(path, taxYear, false);
  return family != nullptr && flat::HasPlan(family.get(), memberId, plan);
}

KVW_C_API int KVWFlat_IsActivePlan2(const char* root, const char* keyText, int32_t fileNumber,
                                    int32_t memberId, int taxType, int plan, int taxYear) {
  if (keyText == nullptr || !flat::IsRoot(root) || !flat::IsTaxType(taxType)) return -1;
  unsigned char key[flat::kDerivedKeyLength];
  if (GenHash(reinterpret_cast<const unsigned char*>(keyText),
              static_cast<unsigned>(std::strlen(keyText) + 1), key, sizeof key) == 0) {
    return -1;
  }
  auto derived = std::unique_ptr<Encrypt>(new (std::nothrow) Encrypt());
  if (derived == nullptr || !derived->SetKey(key, sizeof key)) return -1;
  std::string path;
  if (!kvw::KvFamilyFilePath(root, taxType, taxYear, fileNumber, &path)) return -1;
  flat::UseRootAndType(root, taxType);

  // The family is read with the key of the caller's text; afterwards the
  // process keeps the scrambler it had, so a wrong text cannot make it write
  // records no other process reads.
  Encrypt* previous = g_pCEncrypt;
  g_pCEncrypt = derived.get();
  int result = -1;
  {
    std::unique_ptr<CFamFile> family = flat::OpenFamily(path, taxYear, true);
    if (family != nullptr) result = flat::HasPlan(family.get(), memberId, plan) ? 1 : 0;
  }
  if (previous != nullptr) {
    g_pCEncrypt = previous;
  } else {
    flat::AdoptScrambler(derived.release());
  }
  return result;
}

KVW_C_API bool KVWFlat_GetFilePath(char* path, int pathLength, int32_t clientId, int taxYear) {
  if (path == nullptr || pathLength <= 0) return false;
  path[0] = '\0';
  int32_t fileNumber = clientId;
  if (g_pCKvDb != nullptr) {
    int32_t fileId = 0;
    int status = 0;
    if (g_pCKvDb->GetFileId(clientId, &fileId, &status)) fileNumber = fileId;
  }
  const int year = taxYear != 0 ? taxYear : Ctx().taxYear;
  std::string name;
  if (!kvw::KvFamilyFilePath(Ctx().dataRoot, Ctx().taxType, year, fileNumber, &name)) return false;
  if (name.size() + 1 > static_cast<size_t>(pathLength)) return false;
  std::memcpy(path, name.c_str(), name.size() + 1);
  return true;
}

KVW_C_API bool KVWFlat_GetDatabaseParams(char* root, int rootLength, int* taxYear, int* taxType) {
  if (taxYear != nullptr) *taxYear = Ctx().taxYear;
  if (taxType != nullptr) *taxType = Ctx().taxType;
  const size_t length = std::strlen(Ctx().dataRoot);
  if (root != nullptr && rootLength > 0 && length + 1 < static_cast<size_t>(rootLength)) {
    std::memcpy(root, Ctx().dataRoot, length + 1);
    return true;
  }
  if (root != nullptr && rootLength > 0) root[0] = '\0';
  return false;
}

KVW_C_API int KVWFlat_FindClientIDsMatchingSinAndClientcode(int32_t sin, const char* clientCode,
                                                            int32_t* ids, int capacity,
                                                            int* count) {
  if (count != nullptr) *count = 0;
  if (sin <= 0 || ids == nullptr || capacity <= 0 || count == nullptr) {
    return KVFLAT_SEARCH_BAD_ARGUMENT;
  }
  if (g_pCKvDb == nullptr) return KVFLAT_SEARCH_NO_DATABASE;
  std::vector<int32_t> found;
  try {
    found.assign(flat::kMaxSinMatches + 1, 0);  // the database ends its list with a 0 entry
  } catch (const std::exception&) {
    return KVFLAT_SEARCH_FAILED;
  }
  unsigned n = 0;
  if (!g_pCKvDb->FindSinDuplicates(sin, found.data(), static_cast<unsigned>(found.size()), &n)) {
    return KVFLAT_SEARCH_FAILED;
  }
  const bool anyCode = clientCode == nullptr || clientCode[0] == '\0';
  bool exactSeen = false;
  int listed = 0;
  for (unsigned i = 0; i < n; ++i) {
    const int32_t id = found[i];
    if (!anyCode) {
      SumRec_t rec{};
      if (GetBestSumRec(id, &rec) != 0) continue;
      const std::string code = kvw::GetSumText(rec, flat::kClientCodeField);
      const bool exact = code == clientCode;
      if (exact && !exactSeen) {
        // The first exact match stands alone, however full the list was.
        exactSeen = true;
        ids[0] = id;
        listed = 1;
        *count = listed;
        continue;
      }
      const bool take =
          exactSeen ? exact : std::strncmp(code.c_str(), clientCode, flat::kClientCodePrefix) == 0;
      if (!take) continue;
    }
    if (listed >= capacity) return KVFLAT_SEARCH_FULL;
    ids[listed++] = id;
    *count = listed;
  }
  return 0;
}

KVW_C_API bool GetYearRange(int* firstYear, int* lastYear) {
  if (firstYear == nullptr || lastYear == nullptr || g_pCKVFileDir == nullptr) return false;
  return g_pCKVFileDir->GetYearRange(firstYear, lastYear);
}

KVW_C_API bool IsInactive(const void* summaryRecord) {
  if (summaryRecord == nullptr) return false;
  uint32_t status = 0;
  std::memcpy(&status, static_cast<const unsigned char*>(summaryRecord) + 38, sizeof status);
  return (status & 0xC0000000u) != 0;
}
