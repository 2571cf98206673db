// Member section numbers of a family file: which slot each record type takes,
// and how member number, plan and slot combine into a section number (and back).
// One read-only instance exists from load on; g_pCSectionMap points to it.
#pragma once

#include <cstdint>

#include "foundation/export.h"

class KVW_API CClientSectionMap {
 public:
  static constexpr int kRecordTypes = 60;  // record types 1..59; index 0 is unused
  static constexpr int kHighestPlan = 6;

  constexpr CClientSectionMap() : m_slot{} {
    for (int type = 1; type < kRecordTypes; ++type) m_slot[type] = SlotOf(type);
  }

  // member * 1000 + plan * 50 + slot + 10, or -1 for a member outside 1..29, an
  // undefined record type or a plan outside 0..GetHighestPlan().
  int GetSection(int32_t member, int recordType, int plan) const;
  int GetHighestPlan() const;
  // The numbers a member's sections can take (member 1..30); false and
  // *first = -1 otherwise.
  bool GetMemberSectionRange(int member, int* first, int* last) const;
  // Enumerate the defined record types: master and yearly first, then the rest
  // in increasing order; 0 ends. *position is an opaque cookie.
  int GetFirstDefinedRecord(int* position) const;
  int GetNextDefinedRecord(int* position) const;
  // Decodes a section number; name (when given) receives at most 6 characters
  // and a zero byte in a 7-byte buffer, "???" when the section has no name.
  bool IdentifySection(int section, int* member, int* plan, int* recordType, char* name) const;

 private:
  static constexpr int32_t SlotOf(int type) {
    switch (type) {
      case 1:
        return 1;
      case 2:
        return 22;
      case 7:
        return 4;
      case 8:
        return 2;
      case 9:
        return 19;
      case 10:
        return 20;
      case 11:
        return 5;
      case 12:
        return 18;
      case 13:
        return 21;
      case 15:
        return 23;
      case 16:
        return 44;
      case 18:
        return 45;
      case 19:
        return 47;
      case 20:
        return 48;
      case 21:
        return 49;
      case 22:
        return 3;
      case 23:
        return 6;
      case 24:
        return 17;
      case 26:
        return 46;
      default:
        break;
    }
    if (type >= 30 && type <= 39) return type - 23;  // print, print1 .. print9
    if (type >= 40 && type <= 59) return type - 16;  // snapf.., snapq..
    return 0;
  }

  int32_t m_slot[kRecordTypes];
};

// The process-wide section map, there from load.
extern KVW_API CClientSectionMap* g_pCSectionMap;
