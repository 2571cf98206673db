/*
 * Combines a member, record type and plan into one section number and decodes such numbers again,
 * through the slot table the constructor fills. GetSection spaces members 1000 apart and plans 50
 * apart; IdentifySection undoes this by division and remainder, then searches the table for the
 * slot. Numbers up to 1010 take a separate path to fixed names. The methods change no shared
 * state: an enumeration's progress lives in the caller's cookie.
 */
#include "family/section_map.h"

#include <algorithm>
#include <cstring>

namespace {

// Names reported by IdentifySection, by record type; null where a type has none.
const char* RecordTypeName(int type) {
  // Indexed by record type, so the order of the entries matters. Type 26 has a slot but no name
  // here; type 25 has a name but no slot.
  static const char* const kNames[CClientSectionMap::kRecordTypes] = {
      nullptr,  "master", "vars",   nullptr,  nullptr,  nullptr,  nullptr,  "parayr", "parama",
      "wres",   "wdiag",  "efilef", "efileq", "wstat",  nullptr,  "barcod", "albxml", nullptr,
      "mrqxml", "craxml", "craefl", "cranoa", "yearly", "carryf", "stub",   "bankru", nullptr,
      nullptr,  nullptr,  nullptr,  "print",  "print1", "print2", "print3", "print4", "print5",
      "print6", "print7", "print8", "print9", "snapf",  "snapf1", "snapf2", "snapf3", "snapf4",
      "snapf5", "snapf6", "snapf7", "snapf8", "snapf9", "snapq",  "snapq1", "snapq2", "snapq3",
      "snapq4", "snapq5", "snapq6", "snapq7", "snapq8", "snapq9",
  };
  return type >= 0 && type < CClientSectionMap::kRecordTypes ? kNames[type] : nullptr;
}

const char* FamilySectionName(int section) {
  switch (section) {
    case 4:
      return "ver";
    case 5:
      return "family";
    case 6:
      return "pend";
    case 14:
      return "audit";
    default:
      return nullptr;
  }
}

constexpr int kMasterType = 1;
constexpr int kYearlyType = 22;

}  // namespace

int CClientSectionMap::GetSection(int32_t member, int recordType, int plan) const {
  if (member < 1 || member > 29) return -1;
  // The range test must come first, as it guards the index into m_slot.
  if (recordType < 1 || recordType >= kRecordTypes || m_slot[recordType] == 0) return -1;
  if (plan < 0 || plan > GetHighestPlan()) return -1;
  // Slots end at 49, below the plan step of 50, so valid combinations never share a number. Member
  // 2, type 30 (slot 7), plan 3: 2000 + 150 + 7 + 10 = 2167.
  return member * 1000 + plan * 50 + m_slot[recordType] + 10;
}

int CClientSectionMap::GetHighestPlan() const { return kHighestPlan; }

bool CClientSectionMap::GetMemberSectionRange(int member, int* first, int* last) const {
  // Member 30 has a range although GetSection stops at 29. On failure *last keeps its old value.
  if (member < 1 || member > 30) {
    if (first != nullptr) *first = -1;
    return false;
  }
  if (first != nullptr) *first = member * 1000 + 10;
  if (last != nullptr) *last = member * 1000 + 1009;
  return true;
}

int CClientSectionMap::GetFirstDefinedRecord(int* position) const {
  if (position == nullptr) return 0;
  *position = 0;
  return GetNextDefinedRecord(position);
}

int CClientSectionMap::GetNextDefinedRecord(int* position) const {
  if (position == nullptr) return 0;
  // The cookie is 0 before master, 1 before yearly and after that the next type to test; 61 marks
  // the end, where further calls keep returning 0.
  if (*position <= 0) {
    *position = 1;
    return kMasterType;
  }
  if (*position == 1) {
    *position = 2;
    return kYearlyType;
  }
  for (int type = *position; type < kRecordTypes; ++type) {
    if (m_slot[type] >= 1 && type != kMasterType && type != kYearlyType) {
      *position = type + 1;
      return type;
    }
  }
  *position = kRecordTypes + 1;
  return 0;
}

bool CClientSectionMap::IdentifySection(int section, int* member, int* plan, int* recordType,
                                        char* name) const {
  int m = 0, p = 0, type = 0;
  const char* found_name = nullptr;
  bool found = false;
  if (section <= 1010) {
    found_name = FamilySectionName(section);
  } else {
    m = section / 1000;
    int r = section % 1000;
    // For 2167 the remainder 167 gives plan 157 / 50 = 3 and slot 157 % 50 = 7. A remainder below
    // 10, as in 2005, gives a negative slot that matches no type.
    p = (r - 10) / 50;
    int slot = (r - 10) % 50;
    // Every record type with this slot is reported, the last one winning; a
    // slot of 0 thus matches the undefined types (the highest is 29, and the
    // name is the last one any of them carries).
    for (int t = 1; t < kRecordTypes; ++t) {
      if (m_slot[t] != slot) continue;
      found = true;
      type = t;
      if (const char* n = RecordTypeName(t)) found_name = n;
    }
  }
  if (member != nullptr) *member = m;
  if (plan != nullptr) *plan = p;
  if (recordType != nullptr) *recordType = type;
  if (name != nullptr) {
    std::memset(name, 0, 7);
    const char* text = found_name != nullptr ? found_name : "???";
    std::memcpy(name, text, std::min<size_t>(std::strlen(text), 6));
  }
  return found;
}

namespace {
// Constant-initialised, so it exists before any other static object of the
// library runs and is never destroyed in an order that matters.
constinit CClientSectionMap g_sectionMap;
}  // namespace

// Initialised with a constant address, so it can be used while other static objects are still
// being constructed.
constinit CClientSectionMap* g_pCSectionMap = &g_sectionMap;
