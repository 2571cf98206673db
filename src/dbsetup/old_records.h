// The records of the old per-year databases (tax years 1994-2004) and what the
// conversion run makes of them: client records, a member's permanent record
// with its member type and inactivity word, and paragraph records. Old texts
// are in the DOS code page and become Windows text here. Every function takes
// arbitrary bytes: lengths are checked before any field is read.
//
// Layouts. A client record of the old client database has the permanent
// record's layout (150 fixed bytes, then a keyword area). A yearly record has
// a 20-byte fixed part (its key at 0, a save level at 10, a word at 14 that is
// non-zero when the member has data of that plan), then a keyword area. A
// print page has its chain byte at 98. A paragraph record is one stored
// paragraph image (106 bytes, the text, two zero bytes) whose first four bytes
// are the number it is filed under and whose next four hold its type and
// instance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "clientdb/kvdb_rec.h"

namespace kvw::dbsetup {

inline constexpr size_t kOldClientFixed = 150;
inline constexpr size_t kOldClientMax = 16150;
inline constexpr size_t kOldYearFixed = 20;
inline constexpr size_t kOldPageMin = 99;
inline constexpr size_t kOldPageChainAt = 98;
inline constexpr size_t kOldParagraphFixed = 106;
// Keys of the year, print and paragraph files: plan h' x 10,000,000 + the
// client number, print pages add i x 100,000,000.
inline constexpr int32_t kOldPlanKeyStep = 10000000;
inline constexpr int32_t kOldPageKeyStep = 100000000;
inline constexpr int kOldPlans = 10;
inline constexpr int kOldPages = 10;

// The old files of a tax type, all directly in the data root.
enum class OldFile {
  kClient,         // "kv&DB", "kv2&DB", ...: every year's clients
  kYear,           // "kv&DB_yy", "kv2&DByy", ...
  kPrint,          // "kv&PD_yy", "kv2&PDyy", ...
  kParagraph,      // "kv&WD", "kv2&WD", ...: every year's
  kYearParagraph,  // "kv&WD_yy", "kv2&WDyy", ...
};
// Its path for tax type 1-4 (4 is named 5013) and year (yy = year mod 100;
// not used for the files of every year).
std::string OldFilePath(const std::string& root, int taxType, OldFile file, int year);

// Converts each keyword text of the area to the Windows code page; the byte
// 0xF1, which separates the parts of a value, stays. False (the area
// converted up to there) when a text has no NUL before the area's end.
bool ConvertKeywordTexts(std::span<uint8_t> area);

// A client record read whole: the name (60 bytes at 8), the account code
// and the keyword texts to the Windows code page. False for a record under
// 150 bytes or with an unended keyword area.
bool ConvertOldClientTexts(std::vector<uint8_t>& record);

// The member's client type in the old record of family head `head`: always
// 1 for tax types 2 and 4; else 1 without links, 2 with a spouse link only,
// 3 when its dependant link is the head, 4 otherwise.
unsigned OldClientType(std::span<const uint8_t> record, int taxType, int32_t head);

// The client record fields of an old record (of at least 150 bytes): client
// number, account code, family file number `head`, creation time, aux16,
// client type, names, SIN or business number and the date key. The rest of
// *out is zeroed. False for a shorter record.
bool ClientFieldsFromOld(std::span<const uint8_t> record, int taxType, int32_t number, int32_t head,
                         KvDbRec_t* out);
// Puts the fields ClientFieldsFromOld sets into a client record the database
// made, keeping its sequence number, active years and status flags.
void ApplyOldClientFields(const KvDbRec_t& from, KvDbRec_t* to);

// What a member's plan-0 yearly record says of its inactivity.
struct YearCodes {
  int code701 = 0;    // keyword 701 as a number
  bool flag = false;  // keyword 12100 is 4
  int year = 0;       // from keyword 12101: its year minus 1980, 1-63, else 0
};
YearCodes YearCodesFrom(std::span<const uint8_t> plan0);

// Fills in the old record (of at least 150 bytes) before it becomes the
// member's permanent record: the member type, and the inactivity word from
// the year's codes (years after 2000; codes null when there is no plan-0
// record). For 2002 with no code, `existing` is the client record the new
// client database holds, or null.
void SetMemberTypeAndInactivity(std::vector<uint8_t>& record, unsigned clientType, int year,
                                const YearCodes* codes, const KvDbRec_t* existing);

// A yearly record that shows data of its plan: longer than 20 bytes with a
// non-zero word at 14.
bool HasYearlyData(std::span<const uint8_t> record);

// Where the year files' plan h' goes in the family file.
struct PlanTarget {
  int recordType;        // 22 yearly, 23 carry-forward, 24 stub
  int plan;              // plan of the member record
  bool nextYearFile;     // read from the next year's database
  bool convertKeywords;  // keyword texts go to the Windows code page
};
PlanTarget TargetOfPlan(int planPrime);

// A print page after which the chain of pages ends: under 99 bytes, or a zero
// chain byte.
bool PageEndsChain(std::span<const uint8_t> page);

// Appends one old paragraph record to a paragraph record's bytes, its title
// and text in the Windows code page and its two closing bytes zero. False
// (nothing appended) for a record that does not hold its whole paragraph.
bool AppendParagraph(std::span<const uint8_t> record, std::vector<uint8_t>* paragraphs);

}  // namespace kvw::dbsetup
