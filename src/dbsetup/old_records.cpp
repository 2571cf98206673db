/*
 * Turns raw records of an old file layout into the current form: it builds the old files' names,
 * moves texts from the DOS to the Windows code page and picks fields out by byte offset.
 * ClientFieldsFromOld fills a fresh KvDbRec_t, and ApplyOldClientFields then lays those fields
 * over another record. It copies names and account bytes as they stand, so ConvertOldClientTexts
 * must run first if they are to be Windows text. YearCodesFrom gathers codes from a yearly record,
 * which SetMemberTypeAndInactivity packs into the client record. The functions share no state.
 */
#include "dbsetup/old_records.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "member/keyword_area.h"
#include "platform/codepage.h"
#include "platform/path.h"
#include "summary/status_bits.h"

namespace kvw::dbsetup {
namespace {

// Neither this nor U16 checks bounds, so callers test the record's size first. memcpy is used
// because the offsets need not be aligned for an int32_t.
int32_t I32(std::span<const uint8_t> r, size_t at) {
  int32_t v;
  std::memcpy(&v, r.data() + at, sizeof v);
  return v;
}
uint16_t U16(std::span<const uint8_t> r, size_t at) {
  return static_cast<uint16_t>(r[at] | (r[at + 1] << 8));
}
void PutU16(std::vector<uint8_t>& r, size_t at, uint16_t v) {
  r[at] = static_cast<uint8_t>(v);
  r[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Up to `width` characters of a field, stopping at a NUL ("%.*s").
std::string FieldText(std::span<const uint8_t> r, size_t at, size_t width) {
  std::string s;
  for (size_t i = 0; i < width && r[at + i] != 0; ++i) s.push_back(static_cast<char>(r[at + i]));
  return s;
}

// The number a text starts with, as atoi reads it; 0 past 9 digits' range.
int32_t NumberOf(const std::string& text) {
  // strtoll clamps longer digit runs to the limits of long long, so they too fall outside the
  // int32_t range and give 0.
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  return v > INT32_MAX || v < INT32_MIN ? 0 : static_cast<int32_t>(v);
}

void ToWindows(uint8_t* p, size_t n) {
  platform::DosToWindowsCodePage(reinterpret_cast<char*>(p), n);
}

constexpr size_t kAcctAt = 4;
constexpr size_t kNameAt = 8;
// Spans both the surname at 8 and the given name at 38, ending where the spouse link starts at 68.
constexpr size_t kNameWidth = 60;
constexpr size_t kGivenAt = 38;
constexpr size_t kSpouseLinkAt = 68;
constexpr size_t kDependantLinkAt = 72;
constexpr size_t kCreateTimeAt = 76;
constexpr size_t kAux16At = 80;
constexpr size_t kSinAt = 82;
constexpr size_t kBirthAt = 94;
constexpr size_t kCode701At = 104;
constexpr size_t kClientStatusAt = 112;
constexpr size_t kMemberTypeAt = 132;
constexpr size_t kInactivityAt = 134;
constexpr uint16_t kInactivityKept = 0xC000;  // bits 14-15
constexpr uint16_t kInactivityLow = 0x0FFF;   // code and year
// The year is counted from 1980 and sits above the six code bits: (22 << 6) | 10 = 0x58A.
constexpr uint16_t kInactive2002 = 0x58A;     // code 10, year 2002
constexpr int kClientTypeShift = 12;
constexpr uint16_t kClientTypeMask = 0x7000;

bool IsEntityType(int taxType) { return taxType == 2 || taxType == 4; }

}  // namespace

// Type 1 puts no number in the name but an underscore before the year, so its 2002 print file is
// "kv&PD_02", while type 4 gives "kv5013&PD02". Client files carry no year.
std::string OldFilePath(const std::string& root, int taxType, OldFile file, int year) {
  const int number = taxType == 4 ? 5013 : taxType;
  std::string name = "kv" + (number == 1 ? std::string() : std::to_string(number)) + "&";
  name += file == OldFile::kPrint                              ? "PD"
          : file == OldFile::kClient || file == OldFile::kYear ? "DB"
                                                               : "WD";
  if (file == OldFile::kYear || file == OldFile::kPrint || file == OldFile::kYearParagraph) {
    char yy[8];
    // Adding 100 before the second remainder keeps a negative year within 00 to 99, so two digits
    // are enough.
    std::snprintf(yy, sizeof yy, number == 1 ? "_%.2d" : "%.2d", ((year % 100) + 100) % 100);
    name += yy;
  }
  return platform::JoinPath(root, name);
}

// Converts in place and must run only once per area, as a second pass would take Windows bytes for
// DOS ones. On false, the entries already walked stay converted.
bool ConvertKeywordTexts(std::span<uint8_t> area) {
  bool ended = true;
  kwarea::ForEachEntry(area, 0, kwarea::Stop::kShortTail, [&](const kwarea::Entry& e) {
    uint8_t* text = area.data() + e.text;
    // Each part of the value on its own, so that the separators stay.
    size_t from = 0;
    // Runs one step past the text so that the last part, which no separator follows, is converted
    // too. The length test comes first, so that extra byte is not read.
    for (size_t i = 0; i <= e.text_len; ++i) {
      if (i == e.text_len || text[i] == kwarea::kPartSeparator) {
        ToWindows(text + from, i - from);
        from = i + 1;
      }
    }
    ended = e.terminated;
    return ended;
  });
  // A well-formed area ends with the NUL of its last entry, also where that
  // entry is too short for the walk to read.
  return ended && (area.empty() || area.back() == 0);
}

bool ConvertOldClientTexts(std::vector<uint8_t>& record) {
  if (record.size() < kOldClientFixed) return false;
  ToWindows(record.data() + kNameAt, kNameWidth);
  ToWindows(record.data() + kAcctAt, 4);
  return ConvertKeywordTexts(std::span<uint8_t>(record).subspan(kOldClientFixed));
}

// For a person whose head is 10, no links give 1, a spouse link alone gives 2, a dependant link of
// 10 gives 3 and another dependant link gives 4. Entities must leave before the links are read,
// because their record holds a date in the spouse link's place.
unsigned OldClientType(std::span<const uint8_t> record, int taxType, int32_t head) {
  if (IsEntityType(taxType) || record.size() < kOldClientFixed) return 1;
  const int32_t spouse = I32(record, kSpouseLinkAt), dependant = I32(record, kDependantLinkAt);
  if (spouse == 0 && dependant == 0) return 1;
  if (dependant == 0) return 2;
  return dependant == head ? 3 : 4;
}

// The output is zeroed before the size test, so a false return leaves an empty record, not the
// caller's old contents.
bool ClientFieldsFromOld(std::span<const uint8_t> r, int taxType, int32_t number, int32_t head,
                         KvDbRec_t* out) {
  *out = KvDbRec_t{};
  if (r.size() < kOldClientFixed) return false;
  out->clientId = number;
  std::memcpy(out->acct, r.data() + kAcctAt, sizeof out->acct);
  out->fileId = head;
  out->createTime = I32(r, kCreateTimeAt);
  out->aux16 = U16(r, kAux16At);
  const unsigned type = OldClientType(r, taxType, head);
  out->yearInfo = static_cast<uint16_t>((type << kClientTypeShift) & kClientTypeMask);
  if (IsEntityType(taxType)) {
    std::memcpy(out->name.entityName, r.data() + kNameAt, sizeof out->name.entityName);
    out->keyDate = I32(r, kSpouseLinkAt);
    out->sin = NumberOf(FieldText(r, kSinAt, 9));
  } else {
    std::memcpy(out->name.person.surname, r.data() + kNameAt, sizeof out->name.person.surname);
    std::memcpy(out->name.person.givenName, r.data() + kGivenAt, sizeof out->name.person.givenName);
    // Skips the separators at offsets 3 and 7: "123-456-789" becomes 123456789.
    out->sin = NumberOf(FieldText(r, kSinAt, 3) + FieldText(r, kSinAt + 4, 3) +
                        FieldText(r, kSinAt + 8, 3));
    // Puts year, month and day together from a day-first text, so "31/12/1960" becomes 19601231
    // and dates compare as plain numbers.
    out->keyDate = NumberOf(FieldText(r, kBirthAt + 6, 4) + FieldText(r, kBirthAt + 3, 2) +
                            FieldText(r, kBirthAt, 2));
  }
  return true;
}

void ApplyOldClientFields(const KvDbRec_t& from, KvDbRec_t* to) {
  to->clientId = from.clientId;
  std::memcpy(to->acct, from.acct, sizeof to->acct);
  std::memcpy(&to->name, &from.name, sizeof to->name);
  to->fileId = from.fileId;
  to->sin = from.sin;
  to->keyDate = from.keyDate;
  to->createTime = from.createTime;
  to->aux16 = from.aux16;
  // Replaces only the client type in bits 12-14 and keeps the target's other bits: 0x1005 with a
  // type of 3 becomes 0x3005.
  to->yearInfo =
      static_cast<uint16_t>((to->yearInfo & ~kClientTypeMask) | (from.yearInfo & kClientTypeMask));
}

// The order of entries matters: a 12101 year counts only after a 12100 entry with value 4, and the
// first year that fits wins. For 701 the last entry wins. A record with nothing past its fixed
// part gives the default codes.
YearCodes YearCodesFrom(std::span<const uint8_t> plan0) {
  YearCodes codes;
  if (plan0.size() <= kOldYearFixed) return codes;
  const auto area = plan0.subspan(kOldYearFixed);
  kwarea::ForEachEntry(area, 0, kwarea::Stop::kShortTail, [&](const kwarea::Entry& e) {
    const std::string value(kwarea::ValueOf(area, e));
    if (e.keyword == 701) {
      codes.code701 = NumberOf(value);
    } else if (e.keyword == 12100) {
      if (NumberOf(value) == 4) codes.flag = true;
    } else if (e.keyword == 12101 && codes.flag && codes.year == 0 && value.size() >= 7) {
      // The year stands from the 7th character on; it must fit the word's 6 bits.
      const int32_t year = NumberOf(value.substr(6));
      // Accepts 1981 to 2043, stored as 1 to 63, which leaves 0 free to mean that no year was
      // found.
      if (year > 1980 && year - 1980 < 64) codes.year = year - 1980;
    }
    return true;
  });
  return codes;
}

void SetMemberTypeAndInactivity(std::vector<uint8_t>& r, unsigned clientType, int year,
                                const YearCodes* codes, const KvDbRec_t* existing) {
  if (r.size() < kOldClientFixed) return;
  r[kMemberTypeAt] = static_cast<uint8_t>(clientType);
  // Bits 0-13 start from zero, so an old code or year does not survive.
  uint16_t word = U16(r, kInactivityAt) & kInactivityKept;
  if (year > 2000) {
    const YearCodes none;
    const YearCodes& c = codes != nullptr ? *codes : none;
    if (c.code701 != 0) {
      // Exactly the field's two characters: "7 " for one digit, "12" for two.
      char text[16];
      std::snprintf(text, sizeof text, "%d ", c.code701);
      std::memcpy(r.data() + kCode701At, text, 2);
    }
    // The flag becomes code 1 and the year goes above the six code bits: with 2002 that is 1 | (22
    // << 6) = 0x581.
    word = static_cast<uint16_t>(word | (c.flag ? 1u : 0u) | (static_cast<unsigned>(c.year) << 6));
  }
  // For 2002 without a code, the existing record takes precedence; the client's own status bit is
  // consulted only when there is none.
  if (year == 2002 && (word & 0x3F) == 0) {
    uint32_t status;
    std::memcpy(&status, r.data() + kClientStatusAt, sizeof status);
    if (existing != nullptr) {
      // Bits 3-14 of statusFlags hold code and year in the same layout, so shifting by 3 lines
      // them up with the word.
      word = static_cast<uint16_t>((word & kInactivityKept) |
                                   ((existing->statusFlags >> 3) & kInactivityLow));
      if (((existing->statusFlags >> 3) & 0x3F) != 0) SetStatusBit(0, &status);
      std::memcpy(r.data() + kClientStatusAt, &status, sizeof status);
    } else if (GetStatusBit(0, status) != 0) {
      word = static_cast<uint16_t>((word & ~kInactivityLow) | kInactive2002);
    }
  }
  PutU16(r, kInactivityAt, word);
}

bool HasYearlyData(std::span<const uint8_t> record) {
  return record.size() > kOldYearFixed && I32(record, 14) != 0;
}

// Plans 7 and 8 have a first number of their own; the others share 22 and stay distinct by
// carrying planPrime as the second.
PlanTarget TargetOfPlan(int planPrime) {
  if (planPrime == 7) return {23, 0, true, true};
  if (planPrime == 8) return {24, 0, false, false};
  return {22, planPrime, false, false};
}

// A page that is too short counts as the last one, so the chain byte is not read from it.
bool PageEndsChain(std::span<const uint8_t> page) {
  return page.size() < kOldPageMin || page[kOldPageChainAt] == 0;
}

// Both size tests come before the first write, so a false return leaves the paragraphs as they
// were. A text of 10 bytes adds 104 + 10 + 2 = 116 bytes, the last two being zeros.
bool AppendParagraph(std::span<const uint8_t> record, std::vector<uint8_t>* paragraphs) {
  if (record.size() < kOldParagraphFixed) return false;
  const size_t textLength = U16(record, 102);
  if (record.size() < kOldParagraphFixed + textLength) return false;
  const size_t at = paragraphs->size();
  paragraphs->insert(paragraphs->end(), record.begin(),
                     record.begin() + static_cast<std::ptrdiff_t>(104 + textLength));
  paragraphs->push_back(0);
  paragraphs->push_back(0);
  // Taken only after the appends, since growing the vector may move its storage; the start is kept
  // as an offset for that reason.
  uint8_t* p = paragraphs->data() + at;
  ToWindows(p + 22, 60);  // the title
  ToWindows(p + 104, textLength);
  return true;
}

}  // namespace kvw::dbsetup
