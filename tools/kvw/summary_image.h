// A summary file as kvw reads it: opened shared (as the library opens it),
// never created or grown, read whole; each slot decoded with the library's
// slot reader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "summary/sum_rec.h"
#include "tools/kvw/kvw_tool.h"

namespace kvw::tool {

struct SummaryImage {
  std::string path;
  std::vector<uint8_t> bytes;
  bool headerSound = false;  // a header the library accepts
  int32_t version = 0;
  int32_t year = 0;
  int32_t taxType = 0;
  uint32_t slotSize = 0;
  uint32_t slots = 0;  // slots after the header, the last one possibly cut by the end of the file
  std::vector<std::string> problems;
  std::vector<std::string> notes;
};

// Reads the file and checks its header against the tax type and year it
// should have (0: do not compare). False when it cannot be read or its header
// is refused.
bool ReadSummaryFile(const std::string& path, int taxType, int year, SummaryImage* image);

struct SummarySlot {
  uint32_t seq = 0;
  bool empty = true;     // all zeros
  bool decoded = false;  // holds a record that unpacked
  int code = 0;          // unpacking code when it did not
  bool unchecked = false;  // scrambled, and no key to descramble it with
  std::unique_ptr<CSumRec> record;
  std::vector<std::string> problems;
};
// Decodes slot seq (1..slots) and checks what the library checks of a record:
// its sequence number is its slot and its stored text length is one it reads.
SummarySlot DecodeSummarySlot(const SummaryImage& image, uint32_t seq);

// A summary record as JSON (identifiers, statuses and every non-empty text).
Json SummaryRecordJson(const SumRec_t& rec);

}  // namespace kvw::tool
