/*
 * Builds print-queue test data in two stages and loads it into a member. The builder's calls
 * append encoded elements to one growing byte stream. That stream is then sliced at chosen
 * offsets, and each slice gets its own copy of the header, so an element may begin in one buffer
 * and end in the next. The free functions at the end store finished buffers as member records and
 * add paragraphs.
 */
#include "testing/printq_builder.h"

#include <algorithm>
#include <cstring>

#include "member/fam_mem.h"
#include "member/mem_rec.h"
#include "member/mem_rec_para.h"

namespace kvw::testing {
namespace {

// Overwrites bytes in place and never grows the vector, so the caller must have sized it to at
// least at + width.
void PutLe(std::vector<uint8_t>* b, size_t at, int64_t value, int width) {
  for (int i = 0; i < width; ++i)
    (*b)[at + i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
}

// Text longer than the field is cut without a terminating NUL; shorter text leaves the rest of the
// field as it was.
void PutText(std::vector<uint8_t>* b, size_t at, size_t width, const std::string& text) {
  std::memcpy(b->data() + at, text.data(), std::min(width, text.size()));
}

}  // namespace

// The cast to unsigned makes negative values come out as two's complement: Le(-2, 2) appends FE
// FF.
PrintQueueBuilder& PrintQueueBuilder::Le(int64_t value, int width) {
  for (int i = 0; i < width; ++i)
    stream_.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i)));
  return *this;
}

PrintQueueBuilder& PrintQueueBuilder::PageStart(const std::string& form, uint8_t instance,
                                                uint8_t reason) {
  Byte(228);
  // The form always takes three bytes: "T1" gives 'T', '1', 0, and a longer name is cut.
  for (size_t i = 0; i < 3; ++i) Byte(i < form.size() ? static_cast<uint8_t>(form[i]) : 0);
  return Byte(instance).Byte(reason);
}

PrintQueueBuilder& PrintQueueBuilder::Text(uint16_t keyword, const std::string& text) {
  Code(4, keyword);
  for (char c : text) Byte(static_cast<uint8_t>(c));
  return Byte(0);
}

// Offsets of the fixed header, as the format lays them out.
std::vector<uint8_t> PrintBuffer(const PrintQueueHeader& h, bool chain,
                                 const std::vector<uint8_t>& stream, unsigned headerLength) {
  // At least 100 bytes are allocated so that the fixed writes below fit even when a shorter header
  // is asked for; the later resize cuts it back.
  std::vector<uint8_t> b(std::max(headerLength, 100u), 0);
  PutText(&b, 8, 58, h.name);
  PutLe(&b, 66, h.destination, 4);
  PutLe(&b, 72, h.headerSize, 2);
  PutLe(&b, 76, h.version, 2);
  b[89] = static_cast<uint8_t>(h.language);
  PutLe(&b, 90, h.date, 4);
  b[95] = static_cast<uint8_t>(h.overflow);
  PutLe(&b, 96, h.bufferSize, 2);
  b[98] = chain ? 1 : 0;
  // The last account field ends at 210 + 16 = 226, so a header of 150 bytes keeps zeros from
  // offset 100 on.
  if (b.size() >= 226) {
    PutText(&b, 100, 11, h.yearEnd);
    PutText(&b, 111, 16, h.federal);
    PutText(&b, 127, 18, h.quebec);
    PutText(&b, 146, 16, h.ontario);
    PutText(&b, 162, 16, h.alberta);
    PutText(&b, 178, 16, h.bc);
    PutText(&b, 194, 16, h.sask);
    PutText(&b, 210, 16, h.manitoba);
  }
  b.resize(headerLength);
  b.insert(b.end(), stream.begin(), stream.end());
  return b;
}

// Cuts must be in ascending order, as each part starts where the previous one ended. With 10
// stream bytes, cuts {4, 8} give parts of 4, 4 and 2 bytes with chain flags 1, 1, 0. An empty
// stream without cuts still gives one buffer, holding just the header.
std::vector<std::vector<uint8_t>> PrintQueueBuilder::BuffersAt(const std::vector<size_t>& cuts,
                                                               const PrintQueueHeader& header,
                                                               unsigned headerLength) const {
  std::vector<std::vector<uint8_t>> out;
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(stream_.size());
  for (size_t i = 0; i < ends.size(); ++i) {
    // A cut beyond the stream is pulled back to its end.
    const size_t to = std::min(ends[i], stream_.size());
    std::vector<uint8_t> part(stream_.begin() + static_cast<std::ptrdiff_t>(from),
                              stream_.begin() + static_cast<std::ptrdiff_t>(to));
    out.push_back(PrintBuffer(header, i + 1 < ends.size(), part, headerLength));
    from = to;
  }
  return out;
}

std::vector<std::vector<uint8_t>> PrintQueueBuilder::Buffers(size_t perBuffer,
                                                             const PrintQueueHeader& header,
                                                             unsigned headerLength) const {
  std::vector<size_t> cuts;
  // perBuffer must be above zero for the loop to advance. The strict comparison avoids an empty
  // last buffer: 8 bytes at 4 per buffer are cut only at 4.
  for (size_t at = perBuffer; at < stream_.size(); at += perBuffer) cuts.push_back(at);
  return BuffersAt(cuts, header, headerLength);
}

void AppendKeywordEntry(std::vector<uint8_t>* record, uint16_t keyword, const std::string& text) {
  record->push_back(static_cast<uint8_t>(keyword));
  record->push_back(static_cast<uint8_t>(keyword >> 8));
  record->insert(record->end(), text.begin(), text.end());
  record->push_back(0);
}

// Stops at the first record that is missing or refuses its data; records set before that keep
// their new content.
bool SetPrintQueue(CFamMemAllData* member, const std::vector<std::vector<uint8_t>>& buffers,
                   int recordBase, int plan) {
  for (size_t n = 0; n < buffers.size(); ++n) {
    CMemRec* rec = member->GetRec(recordBase + static_cast<int>(n), plan);
    if (rec == nullptr ||
        !rec->Set(buffers[n].data(), static_cast<unsigned>(buffers[n].size()), true)) {
      return false;
    }
  }
  return true;
}

bool AddParagraph(CFamMemAllData* member, unsigned short key, unsigned short instance,
                  const std::string& text, int plan) {
  CMemRecParaMgr* paragraphs = member->GetMemRecParaMgr(7, plan);
  if (paragraphs == nullptr) return false;
  auto* para = new CPara(key, instance);
  // The paragraph is deleted here only if setting its text or adding it fails; once added, the
  // pointer is left with the manager.
  if (!para->SetText(text.c_str(), static_cast<unsigned>(text.size()), 0, 0) ||
      !paragraphs->AddParaClass(para, nullptr)) {
    delete para;
    return false;
  }
  return true;
}

}  // namespace kvw::testing
