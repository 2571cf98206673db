// Conversion of external record-manager files into files of the own engine:
// every record is copied into a new engine file with the same keys, which
// then takes the old file's place. The copy holds the source open exclusively
// from the first read to the swap, so no other process writes to it in
// between; the new file is synced, closed and counted again before one rename
// puts it over the old one, so a crash at any point leaves the database under
// its name, old or new, and a run again finishes the work.
//
// Results: 0, or the first failing record-manager status, or a system error
// code (the operating system's number, or 1000 + the platform's code when it
// has none). Besides the record manager's own statuses:
//   12  the source is missing;          30  the source is no record-manager file;
//   22  a record longer than 1,024 bytes;
//   28  a record not of the file's record length;
//   43  a record whose sequence number is 0 or less, above 300,000 in a
//       client master database, or one the copy already wrote;
//   59  the e-file backup ("%s_btrv") exists and is not a copy of the source;
//   85  another process has the source open (or converts it).
// Progress goes to the progress callback every 4,096 records and at the end
// as event kConvertProgressEvent with the text "%d %d %s" (records copied,
// records in the source, source path); an answer of -1 cancels the
// conversion, which removes its new file and leaves the old one in place.
#pragma once

#include "foundation/export.h"
#include "kvwflat/kvwflat.h"

namespace kvw::recmgr {

inline constexpr int kConvertProgressEvent = 8;
inline constexpr int kConvertProgressEvery = 4096;

// Results of the conversion's own.
inline constexpr int kConvertNothingToDo = -1;     // ConvertAll: no file needed converting
inline constexpr int kConvertBadArgument = -2;     // null, empty or over-long path; bad tax type
inline constexpr int kConvertCountMismatch = -3;   // the new file does not hold every record
inline constexpr int kConvertCancelled = -4;       // the progress callback answered -1
inline constexpr int kConvertTargetNotEmpty = -5;  // the copy's target already holds records

// Longest path the conversions take: the derived names ("_btrv.tmp",
// "_TEMP.lck") must still fit the record manager's 256-byte key buffer.
inline constexpr unsigned kConvertMaxPath = 240;

}  // namespace kvw::recmgr

// Copies every record of the record-manager file source into the empty engine
// file target, slot by sequence number; *count (when given) receives the
// number of records written. Nothing is renamed or removed.
KVW_API int ConvertBtrieveToFtrieve(const char* source, const char* target, int* count);
// Converts a client master database in place (no backup is kept). 0 with
// nothing done when the file is already in the engine's format.
KVW_API int ConvertBtrieveToFtrieve(const char* path, int* count);
// Converts an e-file database in place, keeping a copy of the old file under
// the name followed by "_btrv". 0 with nothing done when already converted.
KVW_API int KVW_CALL ConvertEfileBtrieveToFtrieve(const char* path, int* count);
// Converts every year's e-file database "<root>/<year>/KV<t>EI<yy>" still in
// the record manager's format (t: 1, 2, 3 or 5013; tax type 0 means 1), over
// the family file directory's year range, else 1990-2025. Stops at the first
// failing year and returns its result; -1 when no file needed converting.
KVW_API int KVW_CALL ConvertAllEfileBtrieveToFtrieve(const char* root, int taxType);
