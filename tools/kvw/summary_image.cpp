/*
 * Reads a summary file whole, checks its 24-byte header, and decodes single slots out of the bytes
 * held in memory. DecodeSummarySlot needs an image that ReadSummaryFile accepted, because the slot
 * size comes from there. Faults are collected as texts in the image or the slot, leaving it to the
 * caller to print or count them. SummaryRecordJson turns a decoded record into JSON and depends on
 * the tax type set in Ctx().
 */
#include "tools/kvw/summary_image.h"

#include <algorithm>
#include <cstring>

#include "foundation/context.h"
#include "foundation/encrypt.h"
#include "platform/env.h"
#include "summary/sum_file.h"

namespace kvw::tool {

bool ReadSummaryFile(const std::string& path, int taxType, int year, SummaryImage* image) {
  image->path = path;
  std::string problem;
  if (!ReadShared(path, &image->bytes, &problem)) {
    image->problems.push_back(problem);
    return false;
  }

  const std::vector<uint8_t>& b = image->bytes;
  // This test must come first: the signature and the header fields are read from fixed offsets up
  // to byte 23.
  if (b.size() < kSumHeaderSize) {
    image->problems.push_back(
        Format("the file holds %zu bytes, fewer than the 24-byte header", b.size()));
    return false;
  }
  if (std::memcmp(b.data(), "KVSF", 4) != 0) {
    image->problems.push_back("the header does not start with the signature \"KVSF\"");
    return false;
  }
  std::memcpy(&image->version, b.data() + 4, 4);
  std::memcpy(&image->year, b.data() + 8, 4);
  std::memcpy(&image->taxType, b.data() + 12, 4);
  std::memcpy(&image->slotSize, b.data() + 20, 4);
  // A wrong tax type refuses the file, while a wrong year or version further down only leaves a
  // note. Passing 0 skips the comparison.
  if (taxType != 0 && image->taxType != taxType) {
    image->problems.push_back(
        Format("the header names tax type %d; the library refuses it for tax type %d",
               image->taxType, taxType));
    return false;
  }
  // The lower bound also keeps a slot size of 0 away from the division below.
  if (image->slotSize < kSumHeaderSize || image->slotSize > kSumMaxSlotSize) {
    image->problems.push_back(Format("the header's slot size %u lies outside 24-1000",
                                     image->slotSize));
    return false;
  }
  if (year != 0 && image->year != year) {
    image->notes.push_back(Format("the header names year %d, not %d", image->year, year));
  }
  if (image->version != 1) image->notes.push_back(Format("the header's version is %d", image->version));
  // Rounds up so that a cut last slot counts, then takes off the header's slot. With 1000-byte
  // slots, 2500 bytes give 3499 / 1000 = 3, less 1 = 2 slots, the second holding 500 bytes. The
  // size is at least 24 here, so the result cannot drop below 0.
  image->slots = static_cast<uint32_t>((b.size() + image->slotSize - 1) / image->slotSize) - 1;
  image->headerSound = true;
  return true;
}

SummarySlot DecodeSummarySlot(const SummaryImage& image, uint32_t seq) {
  SummarySlot slot;
  slot.seq = seq;
  const size_t offset = size_t{seq} * image.slotSize;
  // A slot beyond the end of the file comes back with its defaults, that is, as empty.
  if (offset >= image.bytes.size()) return slot;
  // The last slot may be shorter than slotSize; reading its full size would run past the buffer.
  const size_t length = std::min<size_t>(image.slotSize, image.bytes.size() - offset);
  // The slot reader descrambles in place: it works on a copy.
  std::vector<uint8_t> copy(image.bytes.begin() + offset, image.bytes.begin() + offset + length);
  // A scrambled slot cannot be read without the key (whatever the expander
  // would make of the scrambled bytes).
  if (!HaveKey() && length > 8 && (copy[8] & 7) == 1) {
    // empty starts as true and callers test it before unchecked, so it has to be cleared here or
    // the slot would be skipped uncounted.
    slot.empty = false;
    slot.unchecked = true;
    return slot;
  }
  slot.record = std::make_unique<CSumRec>();
  int code = 0;
  const bool ok = DecodeSumSlot(copy.data(), copy.size(), slot.record.get(), &code);
  // A failed decode with code 0 means a free slot; any other code means a record that could not be
  // read.
  slot.empty = !ok && code == 0;
  if (slot.empty) {
    slot.record.reset();
    return slot;
  }
  if (!ok) {
    slot.code = code;
    slot.problems.push_back(code == 71 ? "the record cannot be descrambled (code 71)"
                                       : Format("the record cannot be unpacked (code %d)", code));
    // The record is dropped on failure, so record is non-null only together with decoded.
    slot.record.reset();
    return slot;
  }
  slot.decoded = true;
  const SumRec_t& r = *slot.record->GetSumRec();
  // From here on the record counts as decoded. The checks below add problems but still hand it to
  // the caller.
  if (r.seqNum != seq) {
    slot.problems.push_back(Format("it holds the record of sequence number %u", r.seqNum));
  }
  const unsigned textLength = SumStoredTextLength(r);
  if (textLength < 4 || textLength > 607) {
    slot.problems.push_back(
        Format("its stored text length %u lies outside 4-607: the library reads it as free",
               textLength));
  }
  if (r.clientId <= 0) slot.problems.push_back(Format("it names client %d", r.clientId));
  return slot;
}

Json SummaryRecordJson(const SumRec_t& rec) {
  Json texts = Json::object();
  // Texts are keyed by field number as a string, such as "3"; fields without capacity and empty
  // texts are left out.
  for (int n = 1; n <= kSumTextFields; ++n) {
    const SumTextField f = SumTextFieldOf(n);
    if (f.capacity == 0) continue;
    // Under tax types 2 and 4 the first field's 60 bytes take the second's place.
    if (n == 2 && (Ctx().taxType == 2 || Ctx().taxType == 4)) continue;
    std::string text = GetSumText(rec, n);
    if (!text.empty()) texts[std::to_string(n)] = text;
  }
  return Json{{"seq", Value(rec.seqNum)},
              {"clientId", Value(rec.clientId)},
              {"clientType", (rec.flags >> kSumClientTypeShift) & 7},
              {"acct", FieldText(rec.acct, sizeof rec.acct)},
              {"restricted", (rec.flags & kSumRestricted) != 0},
              {"createTime", Value(rec.createTime)},
              {"lastDate", Value(rec.lastDate)},
              {"builtFromMember", rec.builtFromMember != 0},
              {"saveLevel", Value(rec.saveLevel)},
              {"prevYrSaveLevel", Value(rec.prevYrSaveLevel)},
              {"calcSaveLevel", Value(rec.calcSaveLevel)},
              {"yearStatus", Value(rec.yearStatus)},
              {"clientStatus", Value(rec.clientStatus)},
              {"printStatus", Value(rec.printStatus)},
              {"efileCodes", Value(rec.efileCodes)},
              {"yearlyCode", Value(rec.yearlyCode)},
              {"inactivity", Value(rec.inactivity)},
              {"planBits", Value(rec.planBits)},
              {"sin", Value(rec.sin)},
              {"keyDate", Value(rec.keyDate)},
              {"texts", texts}};
}

}  // namespace kvw::tool
