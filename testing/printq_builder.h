// Print queues for tests, written from the stored format's description rather
// than from the reader: a stream of elements (code byte, payload,
// little-endian) cut into buffers that each start with the fixed header, and
// the family file that holds them in a member's print-queue records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CFamFile;
class CFamMemAllData;

namespace kvw::testing {

// Header fields of a queue's buffers (every buffer gets the same, with its
// own chain flag).
struct PrintQueueHeader {
  std::string name = "Tremblay Luc";
  uint32_t destination = 0;
  uint16_t headerSize = 100;
  int16_t version = 7;
  char language = 'E';
  int32_t date = 1600000000;
  char overflow = 0;
  int16_t bufferSize = 0;
  // Account block (written when the header is longer than 100 bytes).
  std::string yearEnd, federal, quebec, ontario, alberta, bc, sask, manitoba;
};

class PrintQueueBuilder {
 public:
  PrintQueueBuilder& PageStart(const std::string& form, uint8_t instance = 1, uint8_t reason = 0);
  PrintQueueBuilder& PageEnd() { return Byte(226); }
  PrintQueueBuilder& EndOfQueue() { return Byte(239); }
  PrintQueueBuilder& Integer(uint16_t keyword, int32_t value) {
    return Code(1, keyword).Le(value, 4);
  }
  PrintQueueBuilder& Amount(uint16_t keyword, int32_t cents) {
    return Code(2, keyword).Le(cents, 4);
  }
  PrintQueueBuilder& LargeAmount(uint16_t keyword, int64_t cents) {
    return Code(3, keyword).Le(cents, 8);
  }
  PrintQueueBuilder& Text(uint16_t keyword, const std::string& text);
  PrintQueueBuilder& Tick(uint16_t keyword) { return Code(6, keyword); }
  PrintQueueBuilder& Reference(uint16_t keyword, char c1, char c2) {
    return Code(7, keyword).Byte(static_cast<uint8_t>(c1)).Byte(static_cast<uint8_t>(c2));
  }
  PrintQueueBuilder& Short(uint16_t keyword, int16_t value) {
    return Code(8, keyword).Le(value, 2);
  }
  PrintQueueBuilder& Integer64(uint16_t keyword, int64_t value) {
    return Code(9, keyword).Le(value, 8);
  }
  PrintQueueBuilder& Pair(uint16_t keyword, uint16_t first, uint16_t second, uint8_t code = 11) {
    return Code(code, keyword).Le(first, 2).Le(second, 2);
  }
  PrintQueueBuilder& Long(uint16_t keyword, int32_t value) {
    return Code(21, keyword).Le(value, 4);
  }
  PrintQueueBuilder& TableStart(uint16_t table) { return Byte(14).Le(table, 2).Le(0, 2); }
  PrintQueueBuilder& TableEnd() { return Byte(15); }
  PrintQueueBuilder& Paragraph(uint16_t keyword, uint8_t base, uint16_t key, uint16_t instance) {
    return Code(18, keyword).Byte(base).Le(key, 2).Le(instance, 2);
  }
  PrintQueueBuilder& Byte(uint8_t b) {
    stream_.push_back(b);
    return *this;
  }
  PrintQueueBuilder& Le(int64_t value, int width);

  const std::vector<uint8_t>& Stream() const { return stream_; }
  size_t Size() const { return stream_.size(); }

  // The stream cut into buffers of at most `perBuffer` stream bytes each
  // (values straddle buffers where the cut falls), every buffer with the
  // header and, but for the last, the chain flag.
  std::vector<std::vector<uint8_t>> Buffers(size_t perBuffer, const PrintQueueHeader& header = {},
                                            unsigned headerLength = 100) const;
  // The stream cut at the given stream offsets.
  std::vector<std::vector<uint8_t>> BuffersAt(const std::vector<size_t>& cuts,
                                              const PrintQueueHeader& header = {},
                                              unsigned headerLength = 100) const;

 private:
  PrintQueueBuilder& Code(uint8_t code, uint16_t keyword) { return Byte(code).Le(keyword, 2); }
  std::vector<uint8_t> stream_;
};

// One buffer: the header (headerLength bytes) followed by stream bytes.
std::vector<uint8_t> PrintBuffer(const PrintQueueHeader& header, bool chain,
                                 const std::vector<uint8_t>& stream, unsigned headerLength = 100);

// A keyword area entry: keyword, text, NUL.
void AppendKeywordEntry(std::vector<uint8_t>* record, uint16_t keyword, const std::string& text);

// Stores the buffers as the member's records base + n of the plan.
bool SetPrintQueue(CFamMemAllData* member, const std::vector<std::vector<uint8_t>>& buffers,
                   int recordBase = 30, int plan = 0);
// A paragraph of the member's paragraph record 7 of the plan.
bool AddParagraph(CFamMemAllData* member, unsigned short key, unsigned short instance,
                  const std::string& text, int plan = 0);

}  // namespace kvw::testing
