// The conversion run of the old per-year databases (tax years 1994-2004) into
// family files: the client master database is made (or taken as it is), then
// year by year the library is initialised for the year, every family of the
// old client database (or one family) is read from the six old files and
// committed as its family file with client records, and each member is
// listed in the log, on the standard output and to the progress callback.
//
// Progress events (the callback's answer -1 cancels the run after the current
// family; no family or year starts after it):
//   1 "%d %d %s/T%d/%d %s" a year starts: old client records, year, root, tax
//     number, year, the years done so far ("1999_2000_");
//   2 "" after each plan of a family's member;
//   3 the listing line of one member;
//   4 "%d %s" the master database could not be made; 5 "%d %s" not opened;
//   6 "%d %d %s" a year is skipped: error, year, root;
//   7 "%d %d %d" a family failed: error, head, year.
//
// *error: 0 when all went well, -1 after a cancel, else the first failure:
// the master database's status, a skipped year's error, or a family's. A
// year is skipped when KVFlat_Init fails (kRunErrInit) or an old file other
// than an absent one (12) cannot be opened: the status plus 1,000 (client
// database, also when absent), 2,000 (year), 3,000 (next year's), 4,000
// (print), 5,000 (paragraphs), 6,000 (year paragraphs).
//
// A family file of the year that the run did not make is left untouched and
// listed "Exists"; a family file the run made but could not finish (a crash
// in the middle) is recognised by its marker file ("<family file>.cnv") and
// made again. A failed family loses the file the run made for it.
#pragma once

#include <cstdint>

#include "foundation/export.h"
#include "kvwflat/kvwflat.h"

namespace kvw::dbsetup {

// Errors of a family, beside the record manager's statuses (4: the head's
// record cannot be read; 20: no client database) and the family file's.
inline constexpr int kRunErrBadArgument = -2;  // null or over-long root, bad tax type
inline constexpr int kRunErrRecordCut = 22;    // an old record longer than its buffer
inline constexpr int kRunErrShortClient = 28;  // a client record under 150 bytes
inline constexpr int kRunErrKeywords = 29;     // a keyword area without its last NUL
inline constexpr int kRunErrNoSection = 31;    // records of plans 7-9 with no section
inline constexpr int kRunErrMember = 32;       // a member refused, or past the 29th
inline constexpr int kRunErrNotHead = 33;      // single-family mode: not a family head
inline constexpr int kRunErrParagraph = 34;    // a paragraph record cut short
inline constexpr int kRunErrMarker = 35;       // the unfinished-work marker cannot be written
inline constexpr int kRunErrFailedWithoutCode = 99;
inline constexpr int kRunErrInit = 8000;  // KVFlat_Init failed for the year

inline constexpr int kFirstOldYear = 1994;
inline constexpr int kLastOldYear = 2004;

}  // namespace kvw::dbsetup

// Runs the conversion for the years firstYear..lastYear within 1994-2004:
// every family (clientId -1) or the family of head clientId. init's root and
// tax type are used (init itself is not changed); returns 1 when *error ends
// 0, else 0 (also for a null init or error).
KVW_API int KVW_CALL KvxFlatCtrl(const FlatInit_t* init, int lastYear, int firstYear,
                                 int32_t clientId, int* error);
