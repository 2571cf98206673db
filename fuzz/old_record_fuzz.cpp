// Arbitrary old database records through the conversion run's record
// building: client record fields and texts, the permanent record's member type
// and inactivity word from a plan-0 record, keyword texts of yearly records,
// paragraph records and print-page chains. Nothing may read outside a record,
// and no record may change its length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "clientdb/kvdb_rec.h"
#include "dbsetup/old_records.h"

namespace {

// The input split into three records at the lengths its first bytes give.
std::vector<uint8_t> Take(const uint8_t*& data, size_t& size, size_t want) {
  const size_t n = want < size ? want : size;
  std::vector<uint8_t> out(data, data + n);
  data += n;
  size -= n;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvw::dbsetup;
  if (size < 5) return 0;
  const int taxType = 1 + data[0] % 4;
  const int year = 1994 + data[1] % 12;
  const size_t clientLength = static_cast<size_t>(data[2]) * 4;
  const size_t yearLength = static_cast<size_t>(data[3]) * 2;
  const bool existing = (data[4] & 1) != 0;
  data += 5;
  size -= 5;
  std::vector<uint8_t> client = Take(data, size, clientLength);
  std::vector<uint8_t> plan0 = Take(data, size, yearLength);
  const std::vector<uint8_t> paragraph(data, data + size);

  KvDbRec_t fields;
  const unsigned type = OldClientType(client, taxType, 77);
  if (type < 1 || type > 4) std::abort();
  if (ClientFieldsFromOld(client, taxType, 78, 77, &fields) != (client.size() >= kOldClientFixed)) {
    std::abort();
  }
  const size_t before = client.size();
  ConvertOldClientTexts(client);
  const YearCodes codes = YearCodesFrom(plan0);
  if (codes.year < 0 || codes.year > 63) std::abort();
  KvDbRec_t held{};
  std::memcpy(&held, &fields, sizeof held);
  SetMemberTypeAndInactivity(client, type, year, plan0.empty() ? nullptr : &codes,
                             existing ? &held : nullptr);
  if (client.size() != before) std::abort();

  HasYearlyData(plan0);
  PageEndsChain(plan0);
  if (plan0.size() > kOldYearFixed) {
    ConvertKeywordTexts(std::span<uint8_t>(plan0).subspan(kOldYearFixed));
  }
  std::vector<uint8_t> paragraphs(3, 0);
  if (AppendParagraph(paragraph, &paragraphs)) {
    const size_t textLength = paragraph[102] | (paragraph[103] << 8);
    if (paragraphs.size() != 3 + kOldParagraphFixed + textLength) std::abort();
  } else if (paragraphs.size() != 3) {
    std::abort();
  }
  return 0;
}
