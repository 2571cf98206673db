// PrintKwSource reads a member's keyword data for the page reader: the
// permanent record's fixed fields and the keyword entries of the permanent and
// the yearly record, found by keyword and instance, or by a qualified query
// that names a group, a sub-group and a target with their instances.
#pragma once

#include <cstdint>
#include <vector>

#include "kvwflat/kvwflat.h"

class CFamMemAllData;
class CMemRec;
class CMemRecPerm;

// A qualified query (PrintKwQuery_t, declared in the public header): seven
// signed 32-bit fields.
static_assert(sizeof(PrintKwQuery_t) == 28);

// Search positions handed to callers: an entry of the permanent record is
// positive, one of the yearly record its position negated, 0 "start".
class PrintKwSource {
 public:
  // The member's permanent record and its yearly record for the queue
  // selector (record 22 of the selector's plan; selector 8 the stub record
  // 24; the snapshot selectors 40 and 50 plan 0), loaded on first use.
  PrintKwSource(CFamMemAllData* member, int selector, int taxType);
  // Records held elsewhere (not owned); either may be null.
  PrintKwSource(CMemRecPerm* permanent, CMemRec* yearly);

  PrintKwSource(const PrintKwSource&) = delete;
  PrintKwSource& operator=(const PrintKwSource&) = delete;

  // k = keyword + 100000 * instance. Every call first empties out; length
  // counts the NUL, and at most length - 1 characters are delivered.
  bool GetKeywordDataFirst(int k, char* out, int length, int* position);
  bool GetKeywordDataNext(int k, char* out, int length, int* position);
  bool GetKeywordData(const PrintKwQuery_t* query, char* out, int length);
  bool GetQKeywordDataFirst(const PrintKwQuery_t* query, char* out, int length, int* position);
  bool GetQKeywordDataNext(const PrintKwQuery_t* query, char* out, int length, int* position);

  // Whether the text holds, after its first blank, the whole number n.
  static bool HasInstance(const char* text, int n);

 private:
  struct Flags {
    bool inGroup = false;
    bool inSubGroup = false;
    bool inTarget = false;
  };
  // One record's entries, each read whole.
  struct Walk {
    CMemRec* record = nullptr;
    std::vector<char> text;  // room for the longest entry
    int position = 0;
    short keyword = 0;
    bool First();
    bool Next();
  };

  bool Load();
  bool PlainFrom(Walk& walk, int keyword, int instance, int start, char* out, int length,
                 int* position, bool negate);
  bool QualifiedFrom(Walk& walk, const PrintKwQuery_t& q, Flags* flags, int start, char* out,
                     int length, int* position, bool negate);
  // Whether the entry matches the query, moving the flags.
  static bool Step(const PrintKwQuery_t& q, int keyword, const char* text, Flags* flags);
  bool Fixed(int code, char* out, int length);
  static void Deliver(const char* text, bool cutAtBlank, char* out, int length);

  CFamMemAllData* member_ = nullptr;
  int selector_ = 0;
  int taxType_ = 1;
  CMemRecPerm* permanent_ = nullptr;
  CMemRec* yearly_ = nullptr;
  bool loaded_ = false;
  Walk permWalk_;
  Walk yearWalk_;
};
