// The system values a page-reader handle serves beside the printed ones: the
// member's account code, family file name, status and dates, and the dates
// the member's keyword 12502 entries carry.
#pragma once

#include <cstdint>

class CFamFile;
class CFamMemAllData;
class PrintRecMgr;

namespace kvw::pq {

// The status shown for a year status word: "Efile acknowledged", "Printed",
// "No return needed" (individual returns only) or "WIP".
const char* StatusText(uint32_t yearStatus, int taxType);

// The text of item 1..15 into text (64 bytes) for an output of `length`
// bytes (the items with a length condition stay empty below it); false for
// any other item.
bool SystemDataText(int item, int length, CFamMemAllData* member, CFamFile* family,
                    PrintRecMgr* manager, char* text);

}  // namespace kvw::pq
